// Module behaviour as data: a script, read from YAML, that says how the module
// model answers each command line, what it sends of its own accord, and how
// its replies are paced. The built-in profiles are such scripts; so is any
// file given with --module-script. The format is described in README.md
// ("Module scripts").
//
// A script is checked whole when it is read: a mistake is one ScriptError
// whose message starts with "FILE:LINE:COLUMN: ", and a script that loads is
// consistent (every rule has one matcher, every regex compiles, every $N in a
// template names a capture the rule has).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device/time.h"
#include "module/pattern.h"
#include "module/printable.h"  // messages quote user text through it

namespace module {

// A script that cannot be used; what() is one line naming file, line and column.
class ScriptError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A profile argument that does not fit the profile's parameter.
class ScriptArgumentError : public ScriptError {
 public:
  enum class Kind : std::uint8_t { Missing, Unexpected, Invalid };
  ScriptArgumentError(Kind k, const std::string& what) : ScriptError(what), kind(k) {}
  Kind kind;
};

using Lines = std::vector<std::string>;  // each sent as "\r\n<line>\r\n"

// Longest time a script may name: one day of virtual time.
inline constexpr std::uint64_t kMaxScriptMilliseconds = 86'400'000;
// pause_after_bytes: middle: the pause falls at half the reply's length.
inline constexpr std::size_t kPauseInTheMiddle = SIZE_MAX;

// How a reply's bytes go out; unset values come from the script's `replies`.
struct Pacing {
  std::optional<device::Picoseconds> delay;       // from the command's CR to the first byte
  std::optional<std::size_t> pause_after_bytes;   // one idle pause after this many bytes
  std::optional<device::Picoseconds> pause;       // ... this long
  std::optional<std::uint32_t> bytes_per_second;  // spacing of every byte (960/s is back to back)
};

enum class Action : std::uint8_t { None, TcpOpen, TcpSend, TcpClose, Silence };
std::string_view to_string(Action action);

struct Rule {
  enum class Kind : std::uint8_t { Match, Prefix, Regex };
  std::string where;  // "FILE:LINE:COLUMN" of the rule
  Kind kind = Kind::Match;
  std::string pattern;
  bool ignore_case = false;
  bool invert = false;                        // takes the commands the pattern does not take
  std::shared_ptr<const Pattern> regex;       // Kind::Regex only
  Lines reply;
  Lines failure_reply{"ERROR"};  // instead of `reply` when the action fails
  Pacing pacing;
  std::optional<std::uint32_t> times;  // applies this often, then the next matching rule does
  Action action = Action::None;
  std::string address, port, payload;  // templates: tcp-open's destination, tcp-send's hex text
  std::string set, when, unless;       // flags: set when applied; applies only while set / not set
};

struct Unsolicited {
  std::optional<device::Picoseconds> at;          // virtual time after power-up
  std::optional<std::uint32_t> after_commands;    // ... or once this many commands have been taken
  Lines lines;
  Action action = Action::None;  // TcpClose or Silence
};

struct Script {
  std::string name;  // the profile text or the file it came from
  // Settings; unset means the default written after each. A script laid over
  // another (overlay) replaces those it sets.
  std::optional<bool> echo;                   // true: echo from power-up until ATE0
  std::optional<Lines> default_reply;         // to a command no rule takes: ERROR
  std::optional<Unsolicited> banner;          // none
  std::optional<std::uint32_t> silence_after; // commands answered before falling silent: all
  Pacing replies;                             // pacing of every reply: none
  std::optional<Lines> extra_lines;           // before the last line of every reply: none
  std::optional<std::string> insert_in_middle;  // bytes put in the middle of every reply: none
  std::vector<Rule> commands;                 // the first rule that takes a command answers it
  std::vector<Unsolicited> unsolicited;
};

// What a profile or script file declares about itself (profiles only use it).
struct ScriptHeader {
  std::string description;
  std::string extends;        // profiles to load first ("default", "a+b:1"), or empty
  std::string extends_where;  // "FILE:LINE:COLUMN" of `extends`
  std::string parameter;      // "MS", "N", ... or empty
  bool parameter_optional = false;
};

// Reads a script from `text`; `source` names it in messages. `argument` is the
// value given after "NAME:" for a profile with a parameter. Throws ScriptError.
Script parse_script(std::string_view text, const std::string& source, ScriptHeader* header = nullptr,
                    const std::optional<std::string>& argument = std::nullopt);
// Reads the file at `path` (at most 1 MiB).
std::string read_script_file(const std::string& path);
// Lays `top` over `base`: settings `top` sets replace those of `base`, its
// rules are tried before those of `base`, its unsolicited lines are added.
void overlay(Script& base, Script top);

// A rule that takes `command`, with its captures ($0 the whole command).
struct RuleMatch {
  const Rule* rule = nullptr;
  std::vector<std::string> captures;
};
// Whether `rule` takes `command` (flags and `times` aside).
std::optional<RuleMatch> match_rule(const Rule& rule, const std::string& command);
// `text` with $0-$9 replaced by captures, ${sent} by `sent` and $$ by '$'.
std::string expand(std::string_view text, const std::vector<std::string>& captures, std::size_t sent = 0);

}  // namespace module
