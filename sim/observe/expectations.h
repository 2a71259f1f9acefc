// Incremental text matching on the byte streams of a run: what the console
// shows, what the firmware sends to the module, what the TCP server receives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/time.h"

namespace re2 {
class RE2;
}

namespace sim {

enum class Stream : std::uint8_t { Console, Module, Server };
const char* to_string(Stream stream);  // "console", "module", "server"
inline constexpr Stream kStreams[] = {Stream::Console, Stream::Module, Stream::Server};

// How a check's text is matched: as bytes, as a regular expression (RE2's
// syntax, matched in linear time), or as a whole line (the bytes between two
// line ends, "\n" or "\r\n", so "OK" does not match "NOT OK").
enum class Match : std::uint8_t { Text, Regex, Line };
const char* to_string(Match match);  // "text", "regex", "line"
// Why `text` cannot be used as `match` (a regex that does not compile, or
// that matches the empty text); empty if it can.
std::string pattern_error(Match match, const std::string& text);

// One stream's texts. Ordered texts are found one after another: each is
// looked for from the end of the previous ordered match on, and bytes that came
// since then count even if the text was added later (a scenario step that
// waits after a delay still sees what arrived during it). Refused texts are
// looked for from the moment they are added, anywhere. Each byte carries the
// virtual time at which it arrived; a match takes the time of its last byte.
class StreamMatcher {
 public:
  using Id = std::size_t;  // chosen by the caller
  struct Hit {
    Id id = 0;
    device::Picoseconds time = 0;
    bool refused = false;  // a refused text was seen
  };
  // How far back an ordered text added late may be found: bytes since the
  // previous ordered match beyond this many are forgotten.
  static constexpr std::size_t kWindow = 1 << 20;
  // A regular expression is looked for in at most this many last bytes, so
  // that each byte costs a bounded search.
  static constexpr std::size_t kRegexReach = 4096;

  // Adds an ordered text (not empty; a pattern without pattern_error()); it
  // may be found at once in the bytes since the previous match: then the hit
  // is returned.
  std::optional<Hit> expect(Id id, std::string text, Match match = Match::Text);
  void refuse(Id id, std::string text, Match match = Match::Text);
  // Stops looking for `id` (a wait that timed out, say).
  void drop(Id id);
  // The hits this byte completes, ordered texts first.
  std::vector<Hit> feed(std::uint8_t byte, device::Picoseconds time);

 private:
  struct Text {
    Id id;
    std::string text;
    std::uint64_t from;  // absolute position the match may start at
    Match match = Match::Text;
    std::shared_ptr<const re2::RE2> regex;  // Regex only
  };
  Text make(Id id, std::string text, Match match, std::uint64_t from) const;
  // True if `t` has a match that starts at or after `from` (absolute) and
  // ends exactly at window position `end` (exclusive).
  bool ends_at(const Text& t, std::uint64_t from, std::size_t end) const;
  void trim();

  std::deque<Text> ordered_;
  std::vector<Text> refused_;
  std::string window_;                     // bytes from window_start_ on
  std::deque<device::Picoseconds> times_;  // their arrival times
  std::uint64_t window_start_ = 0, total_ = 0, cursor_ = 0;
  std::size_t longest_refused_ = 0;
};

}  // namespace sim
