// Regular expressions that match in time linear in the text, whatever the
// pattern (RE2): a pattern from a script or a command line cannot hang a run.
// The syntax is RE2's (as Perl's and ECMAScript's, without back-references
// and look-around); each byte of pattern and text is one character, so bytes
// that are not UTF-8 match too.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace module {

// A pattern that does not compile; what() is RE2's reason ("missing ): AT(+").
class PatternError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Pattern {
 public:
  // Throws PatternError.
  explicit Pattern(std::string_view pattern, bool ignore_case = false);
  ~Pattern();
  Pattern(Pattern&&) noexcept;
  Pattern& operator=(Pattern&&) noexcept;

  const std::string& text() const { return text_; }
  std::size_t groups() const;  // capturing groups

  // True if the pattern matches all of `text`; `captures` then holds the
  // whole text and each group's text (empty for a group that took no part).
  bool full_match(std::string_view text, std::vector<std::string>* captures = nullptr) const;
  // Where the pattern first matches inside `text`: offset and length.
  struct Found {
    std::size_t offset = 0, length = 0;
  };
  std::optional<Found> search(std::string_view text) const;

 private:
  std::string text_;
  std::unique_ptr<re2::RE2> re_;
};

}  // namespace module
