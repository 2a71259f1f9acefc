#include "sim/observe/expectations.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>

namespace sim {

const char* to_string(Stream stream) {
  switch (stream) {
    case Stream::Console: return "console";
    case Stream::Module: return "module";
    case Stream::Server: return "server";
  }
  return "?";
}

const char* to_string(Match match) {
  switch (match) {
    case Match::Text: return "text";
    case Match::Regex: return "regex";
    case Match::Line: return "line";
  }
  return "?";
}

namespace {

std::shared_ptr<const re2::RE2> compile(const std::string& pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  options.set_dot_nl(false);
  // Bytes, not UTF-8: streams carry any bytes (the console's GBK notice).
  options.set_encoding(RE2::Options::EncodingLatin1);
  return std::make_shared<const re2::RE2>(pattern, options);
}

bool is_line_end(char c) { return c == '\n' || c == '\r'; }

}  // namespace

std::string pattern_error(Match match, const std::string& text) {
  if (text.empty()) return "the text is empty";
  if (match == Match::Line) {
    if (text.find_first_of("\r\n") != std::string::npos) return "a line holds no line end";
    return {};
  }
  if (match != Match::Regex) return {};
  const auto re = compile(text);
  if (!re->ok()) return "not a regular expression: " + re->error();
  if (RE2::PartialMatch("", *re)) return "the regular expression matches the empty text";
  return {};
}

StreamMatcher::Text StreamMatcher::make(Id id, std::string text, Match match, std::uint64_t from) const {
  Text t{id, std::move(text), from, match, nullptr};
  if (match == Match::Regex) t.regex = compile(t.text);
  return t;
}

bool StreamMatcher::ends_at(const Text& t, std::uint64_t from, std::size_t end) const {
  const std::uint64_t abs_end = window_start_ + end;
  switch (t.match) {
    case Match::Text: {
      const std::string& text = t.text;
      return end >= text.size() && abs_end - text.size() >= from &&
             window_.compare(end - text.size(), text.size(), text) == 0;
    }
    case Match::Line: {
      // A line ends at "\n" (after an optional "\r") and starts after a line
      // end or at the stream's first byte.
      if (end == 0 || window_[end - 1] != '\n') return false;
      std::size_t stop = end - 1;
      if (stop > 0 && window_[stop - 1] == '\r') --stop;
      if (stop < t.text.size()) return false;
      const std::size_t start = stop - t.text.size();
      if (window_start_ + start < from || window_.compare(start, t.text.size(), t.text) != 0) return false;
      return start > 0 ? is_line_end(window_[start - 1]) : window_start_ == 0;
    }
    case Match::Regex: {
      std::uint64_t begin = std::max<std::uint64_t>({from, window_start_, abs_end - std::min<std::uint64_t>(abs_end, kRegexReach)});
      if (begin >= abs_end) return false;
      const std::string_view subject(window_.data() + (begin - window_start_), static_cast<std::size_t>(abs_end - begin));
      return RE2::PartialMatch(subject, *t.regex);
    }
  }
  return false;
}

std::optional<StreamMatcher::Hit> StreamMatcher::expect(Id id, std::string text, Match match) {
  ordered_.push_back(make(id, std::move(text), match, cursor_));
  if (ordered_.size() > 1) return std::nullopt;
  // Alone in the queue: the bytes since the previous match may already hold it.
  const auto& head = ordered_.front();
  // A regex not found in all of those bytes is not found in any prefix of them.
  if (match == Match::Regex && !ends_at(head, cursor_, window_.size())) return std::nullopt;
  const std::uint64_t shortest = match == Match::Text ? head.text.size() : 1;
  const std::uint64_t first = std::max(cursor_, window_start_) + shortest;
  for (std::uint64_t end = first; end <= total_; ++end) {
    if (!ends_at(head, cursor_, static_cast<std::size_t>(end - window_start_))) continue;
    const Hit hit{id, times_[static_cast<std::size_t>(end - window_start_ - 1)], false};
    cursor_ = end;
    ordered_.pop_front();
    trim();
    return hit;
  }
  return std::nullopt;
}

void StreamMatcher::refuse(Id id, std::string text, Match match) {
  // Enough bytes kept to find it: the text, a line with its line ends, or a regex's reach.
  const std::size_t reach = match == Match::Regex ? kRegexReach : text.size() + 2;
  longest_refused_ = std::max(longest_refused_, reach);
  refused_.push_back(make(id, std::move(text), match, total_));
}

void StreamMatcher::drop(Id id) {
  std::erase_if(ordered_, [id](const Text& t) { return t.id == id; });
  std::erase_if(refused_, [id](const Text& t) { return t.id == id; });
}

std::vector<StreamMatcher::Hit> StreamMatcher::feed(std::uint8_t byte, device::Picoseconds time) {
  window_ += static_cast<char>(byte);
  times_.push_back(time);
  ++total_;
  std::vector<Hit> hits;
  if (!ordered_.empty() && ends_at(ordered_.front(), cursor_, window_.size())) {
    hits.push_back({ordered_.front().id, time, false});
    ordered_.pop_front();
    cursor_ = total_;
  }
  for (Text& t : refused_) {
    if (!ends_at(t, t.from, window_.size())) continue;
    hits.push_back({t.id, time, true});
    t.from = total_;  // a regex would match the same bytes again at the next one
  }
  trim();
  return hits;
}

void StreamMatcher::trim() {
  // Keep the bytes since the cursor (bounded by kWindow) and enough for the longest refused text.
  std::uint64_t keep_from = std::min(cursor_, total_ - std::min<std::uint64_t>(total_, longest_refused_));
  if (keep_from > 0) --keep_from;  // the byte before: whether a line starts at the cursor
  keep_from = std::max(keep_from, total_ - std::min<std::uint64_t>(total_, kWindow));
  if (keep_from <= window_start_) return;
  const auto drop = static_cast<std::size_t>(keep_from - window_start_);
  // Erase in chunks so that a long run does not shift the window byte by byte.
  if (drop < 4096 && drop < window_.size() / 2) return;
  window_.erase(0, drop);
  times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(drop));
  window_start_ = keep_from;
}

}  // namespace sim
