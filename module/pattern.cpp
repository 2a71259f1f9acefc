#include "module/pattern.h"

#include <re2/re2.h>

namespace module {

Pattern::Pattern(std::string_view pattern, bool ignore_case) : text_(pattern) {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_case_sensitive(!ignore_case);
  options.set_log_errors(false);  // the error is reported by the caller, once
  // RE2's default budget (8 MiB a pattern) lets 20 bytes of text such as
  // "(a{1000}){500}" take megabytes each, and a script holds many patterns.
  // 256 KiB keeps every pattern a command line needs; past it the pattern is
  // refused as too large.
  options.set_max_mem(256 << 10);
  re_ = std::make_unique<re2::RE2>(re2::StringPiece(text_.data(), text_.size()), options);
  if (!re_->ok()) throw PatternError(re_->error());
}

Pattern::~Pattern() = default;
Pattern::Pattern(Pattern&&) noexcept = default;
Pattern& Pattern::operator=(Pattern&&) noexcept = default;

std::size_t Pattern::groups() const { return static_cast<std::size_t>(re_->NumberOfCapturingGroups()); }

bool Pattern::full_match(std::string_view text, std::vector<std::string>* captures) const {
  const std::size_t count = captures ? groups() + 1 : 0;
  std::vector<re2::StringPiece> found(count);
  const re2::StringPiece piece(text.data(), text.size());
  if (!re_->Match(piece, 0, piece.size(), RE2::ANCHOR_BOTH, found.data(), static_cast<int>(count))) return false;
  if (captures) {
    captures->clear();
    for (const auto& group : found) captures->emplace_back(group.data() ? std::string(group.data(), group.size()) : "");
  }
  return true;
}

std::optional<Pattern::Found> Pattern::search(std::string_view text) const {
  re2::StringPiece match;
  const re2::StringPiece piece(text.data(), text.size());
  if (!re_->Match(piece, 0, piece.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return Found{static_cast<std::size_t>(match.data() - piece.data()), match.size()};
}

}  // namespace module
