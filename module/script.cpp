/*
 * Turns one YAML script into a checked Script and answers commands with it at run time.
 * parse_script loads the first YAML document and hands it to Reader, whose script() checks every
 * key and value. Reader throws a ScriptError at the first mistake, naming the file, line and
 * column. A profile's parameter value is written into the document before the settings are read,
 * so it is checked like the key it sets. overlay merges one Script over another, and match_rule
 * and expand pick a rule for a command and fill in its $N and ${sent} placeholders.
 */
#include "module/script.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <initializer_list>
#include <iterator>
#include <set>
#include <system_error>
#include <utility>

#include "module/pattern.h"
#include "module/yaml_input.h"

namespace module {
namespace {

// Default limits of the YAML reader, used both to read the file and to parse its text.
constexpr YamlLimits kScriptLimits{};  // 1 MiB of text
// Checked before compiling, so an overlong regex is refused without being built.
constexpr std::size_t kMaxPatternLength = 512;
// Counts are stored in 32 bits, and this upper bound keeps the casts below from truncating.
constexpr std::uint64_t kMaxCount = UINT32_MAX;
constexpr std::uint64_t kMaxBytesPerSecond = 1'000'000;

// Settings that a profile's parameter may set, by path.
constexpr std::string_view kParameterTargets[] = {"replies.delay_ms", "replies.pause_ms", "replies.pause_after_bytes",
                                                  "replies.bytes_per_second", "banner.at_ms", "silence_after"};

// A comma-separated list for messages: {"a", "b"} gives "a, b".
std::string join(std::initializer_list<std::string_view> words) {
  std::string out;
  for (const auto w : words) out += (out.empty() ? "" : ", ") + std::string(w);
  return out;
}

// Compares byte by byte with toupper. The lengths must match, so a shorter string never counts as
// equal.
bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
         });
}

// Reads one file's YAML into a Script, failing at the first mistake.
class Reader {
 public:
  explicit Reader(std::string source) : source_(std::move(source)) {}

  // Every parse error passes through here, so each message starts with the source and, where
  // known, the line and column.
  [[noreturn]] void fail(const YAML::Mark& mark, const std::string& message) const {
    throw ScriptError(where(mark) + ": " + message);
  }
  [[noreturn]] void fail(const YAML::Node& node, const std::string& message) const { fail(node.Mark(), message); }

  std::string where(const YAML::Mark& mark) const {
    if (mark.is_null()) return source_;
    // Marks count from zero, so a key on the third line at the fifth column reads "late.yaml:3:5".
    return source_ + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1);
  }

  // Every key of `map` is text, known, and given once.
  void check_keys(const YAML::Node& map, std::initializer_list<std::string_view> known, std::string_view what) const {
    if (!map.IsMap()) fail(map, std::string(what) + " must be a mapping of keys to values");
    std::set<std::string> seen;
    for (const auto& item : map) {
      const YAML::Node& key = item.first;
      // A key that is itself a list or a mapping is refused before its text is looked at.
      if (!key.IsScalar()) fail(key, "a key must be plain text");
      const std::string& name = key.Scalar();
      if (std::find(known.begin(), known.end(), name) == known.end()) {
        fail(key, "unknown key '" + printable(name) + "' in " + std::string(what) + " (known: " + join(known) + ")");
      }
      // The same key twice is an error, whichever value would otherwise have been used.
      if (!seen.insert(name).second) fail(key, "'" + name + "' is given twice");
    }
  }

  const std::string& scalar(const YAML::Node& node, std::string_view key) const {
    if (!node.IsScalar()) fail(node, "'" + std::string(key) + "' needs a single value");
    return node.Scalar();
  }

  std::uint64_t number(const YAML::Node& node, std::string_view key, std::uint64_t min, std::uint64_t max,
                       std::string_view what) const {
    const std::string& text = scalar(node, key);
    std::uint64_t value = 0;
    // from_chars on an unsigned value takes digits only, so "-1", "+5" and " 5" fail. "5ms" fails
    // the end check, and "007" reads as 7. A value too large for 64 bits sets ec.
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value < min || value > max) {
      fail(node, "'" + std::string(key) + "': '" + printable(text) + "' is not " + std::string(what) + " (" +
                     std::to_string(min) + " to " + std::to_string(max) + ")");
    }
    return value;
  }

  device::Picoseconds milliseconds(const YAML::Node& node, std::string_view key) const {
    // Bounded by kMaxScriptMilliseconds before conversion to picoseconds.
    return device::milliseconds(number(node, key, 0, kMaxScriptMilliseconds, "a number of milliseconds"));
  }

  bool boolean(const YAML::Node& node, std::string_view key) const {
    const std::string& text = scalar(node, key);
    // Only these exact lower-case words count: "True", "yes" and "1" are refused.
    if (text == "true") return true;
    if (text == "false") return false;
    fail(node, "'" + std::string(key) + "' is true or false, not '" + printable(text) + "'");
  }

  std::string text(const YAML::Node& node, std::string_view key) const {
    // A key with no value, or ~, is reported as missing rather than read as empty text.
    if (node.IsNull()) fail(node, "'" + std::string(key) + "' needs a value");
    return scalar(node, key);
  }

  // One line of text, or a list of them.
  Lines lines(const YAML::Node& node, std::string_view key) const {
    auto one = [&](const YAML::Node& line) {
      // An unquoted line such as +CME ERROR: 10 is parsed as a one-entry mapping, hence this hint.
      if (line.IsMap()) fail(line, "a line of '" + std::string(key) + "' reads as a key and a value: quote a line "
                                   "that contains ': ' (for example '+CME ERROR: 10')");
      if (!line.IsScalar()) fail(line, "a line of '" + std::string(key) + "' must be text");
      if (line.Scalar().find_first_of("\r\n") != std::string::npos)
        fail(line, "a line of '" + std::string(key) + "' may not contain CR or LF: each line is framed as \\r\\n<line>\\r\\n");
      return line.Scalar();
    };
    // A list gives one line per entry and [] gives none. A single scalar gives one line.
    if (node.IsSequence()) {
      Lines out;
      for (const auto& line : node) out.push_back(one(line));
      return out;
    }
    if (node.IsNull()) fail(node, "'" + std::string(key) + "' needs a line or a list of lines ([] for none)");
    return {one(node)};
  }

  Action action(const YAML::Node& node, std::initializer_list<Action> allowed) const {
    const std::string& name = scalar(node, "action");
    // None is not offered, so "none" is an unknown action. `allowed` then limits which known
    // actions fit this place.
    for (const Action a : {Action::TcpOpen, Action::TcpSend, Action::TcpClose, Action::Silence}) {
      if (name != to_string(a)) continue;
      if (std::find(allowed.begin(), allowed.end(), a) == allowed.end())
        fail(node, "action '" + name + "' is not possible here");
      return a;
    }
    fail(node, "unknown action '" + printable(name) + "' (known: tcp-open, tcp-send, tcp-close, silence)");
  }

  std::string flag(const YAML::Node& node, std::string_view key) const {
    const std::string& name = scalar(node, key);
    // Flag names tie rules together through set, when and unless. Empty names and names with
    // spaces or punctuation other than '_' and '-' are refused.
    const bool ok = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
    if (!ok) fail(node, "'" + std::string(key) + "': a flag name is letters, digits, '_' and '-'");
    return name;
  }

  // `$N` in `text` names a capture the rule has; ${sent} only where allowed.
  void check_template(const YAML::Node& node, std::string_view text, std::size_t captures, bool sent_allowed) const {
    // Scans with the same rules as expand: "$$" is a dollar sign, "${sent}" is the sent byte
    // count, and "$N" is a single-digit capture.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '$') continue;
      const std::string_view rest = text.substr(i + 1);
      if (rest.starts_with("$")) {
        ++i;
      } else if (rest.starts_with("{sent}")) {
        if (!sent_allowed) fail(node, "${sent} is the byte count of a tcp-send: this rule has no tcp-send");
        i += 6;
      } else if (!rest.empty() && std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
        // Only one digit is read, so "$12" is capture 1 followed by '2', and $9 is the highest
        // that can be named.
        const std::size_t n = static_cast<std::size_t>(rest[0] - '0');
        // captures counts $1 onward. $0, the whole command, always passes.
        if (n > captures) {
          fail(node, "'$" + std::to_string(n) + "' names a capture this rule does not have (it has $0" +
                         (captures > 0 ? " to $" + std::to_string(captures) : std::string()) + ")");
        }
        ++i;
      } else {
        // A lone '$', including one at the end of the text, is refused here.
        fail(node, "'$' is followed by a digit (a capture), '{sent}' or '$' (a dollar sign)");
      }
    }
  }

  void pacing(const YAML::Node& map, Pacing& p) const {
    // Each key sets its field only when present. Otherwise the Pacing keeps the value it already
    // had.
    if (const auto n = map["delay_ms"]) p.delay = milliseconds(n, "delay_ms");
    const auto after = map["pause_after_bytes"];
    const auto pause = map["pause_ms"];
    // pause_after_bytes and pause_ms come as a pair, and either alone is an error.
    if (after && !pause) fail(after, "'pause_after_bytes' needs 'pause_ms' beside it");
    if (pause && !after) fail(pause, "'pause_ms' needs 'pause_after_bytes' beside it");
    if (after) {
      if (after.IsScalar() && after.Scalar() == "middle") {
        // "middle" stores the kPauseInTheMiddle marker instead of a count. Any other text must be
        // a count of 1 or more.
        p.pause_after_bytes = kPauseInTheMiddle;
      } else {
        p.pause_after_bytes = number(after, "pause_after_bytes", 1, kMaxCount, "a number of bytes or 'middle'");
      }
      p.pause = milliseconds(pause, "pause_ms");
    }
    if (const auto n = map["bytes_per_second"])
      p.bytes_per_second = static_cast<std::uint32_t>(number(n, "bytes_per_second", 1, kMaxBytesPerSecond, "a rate"));
  }

  Rule rule(const YAML::Node& node, bool ignore_case_default) const {
    check_keys(node,
               {"match", "prefix", "regex", "ignore_case", "invert", "reply", "failure_reply", "delay_ms", "pause_after_bytes",
                "pause_ms", "bytes_per_second", "times", "action", "address", "port", "payload", "set", "when",
                "unless"},
               "a rule of 'commands'");
    Rule r;
    // The rule's position in the file, kept for later messages about the rule.
    r.where = where(node.Mark());
    int matchers = 0;
    YAML::Node pattern_node;
    // Each matcher key present overwrites kind and pattern, and the count below then insists on
    // exactly one.
    for (const auto& [key, kind] : {std::pair{"match", Rule::Kind::Match}, std::pair{"prefix", Rule::Kind::Prefix},
                                    std::pair{"regex", Rule::Kind::Regex}}) {
      if (const auto n = node[key]) {
        ++matchers;
        r.kind = kind;
        r.pattern = text(n, key);
        pattern_node = n;
      }
    }
    if (matchers != 1) fail(node, "a rule has exactly one of 'match', 'prefix' and 'regex'");
    // The script's top-level ignore_case is each rule's default, and the rule's own key overrides
    // it. A regex is compiled with the result.
    r.ignore_case = ignore_case_default;
    if (const auto n = node["ignore_case"]) r.ignore_case = boolean(n, "ignore_case");

    std::size_t captures = 0;
    // A prefix rule has one capture, the rest of the command: prefix "AT+CSQ=" on "AT+CSQ=5" gives
    // $1 = "5".
    if (r.kind == Rule::Kind::Prefix) captures = 1;  // $1: the text after the prefix
    if (r.kind == Rule::Kind::Regex) {
      if (r.pattern.size() > kMaxPatternLength)
        fail(pattern_node, "the regex is longer than " + std::to_string(kMaxPatternLength) + " characters");
      try {
        r.regex = std::make_shared<const Pattern>(r.pattern, r.ignore_case);
      } catch (const PatternError& e) {
        fail(pattern_node, "'regex': '" + printable(r.pattern) + "' is not a regular expression (" +
                               printable(e.what()) + ")");
      }
      // A regex allows as many captures as it has groups: "(a)(b)" allows $1 and $2.
      captures = r.regex->groups();
    }
    if (const auto n = node["invert"]) r.invert = boolean(n, "invert");
    // An inverted rule matches only commands the pattern refuses, so only $0 may be used.
    if (r.invert) captures = 0;  // what does not match has no parts: $0 only

    if (const auto n = node["action"]) {
      r.action = action(n, {Action::TcpOpen, Action::TcpSend, Action::TcpClose, Action::Silence});
    }
    // address and port belong to tcp-open, and payload belongs to tcp-send. Each is required with
    // its action, refused elsewhere, and may not use ${sent}.
    auto template_of = [&](const char* key, bool wanted) {
      const auto n = node[key];
      if (n && !wanted) fail(n, "'" + std::string(key) + "' belongs to " +
                                    (std::string_view(key) == "payload" ? "action tcp-send" : "action tcp-open"));
      if (!n && wanted) fail(node, "action " + std::string(to_string(r.action)) + " needs '" + key + "'");
      if (!n) return std::string();
      std::string value = text(n, key);
      check_template(n, value, captures, false);
      return value;
    };
    r.address = template_of("address", r.action == Action::TcpOpen);
    r.port = template_of("port", r.action == Action::TcpOpen);
    r.payload = template_of("payload", r.action == Action::TcpSend);

    // Only these three actions can fail, so silence and a rule with no action cannot take
    // failure_reply.
    const bool can_fail = r.action == Action::TcpOpen || r.action == Action::TcpSend || r.action == Action::TcpClose;
    if (const auto n = node["reply"]) r.reply = lines(n, "reply");
    else fail(node, "a rule needs 'reply' (a list of lines; [] for no reply)");
    // Each reply line is checked against its own YAML node, so a message points at the bad line.
    // ${sent} is allowed only in a tcp-send rule's reply.
    for (std::size_t i = 0; i < r.reply.size(); ++i)
      check_template(node["reply"].IsSequence() ? node["reply"][i] : node["reply"], r.reply[i], captures,
                     r.action == Action::TcpSend);
    if (const auto n = node["failure_reply"]) {
      if (!can_fail) fail(n, "'failure_reply' belongs to a rule whose action can fail (tcp-open, tcp-send, tcp-close)");
      r.failure_reply = lines(n, "failure_reply");
      for (std::size_t i = 0; i < r.failure_reply.size(); ++i)
        check_template(n.IsSequence() ? n[i] : n, r.failure_reply[i], captures, false);
    }
    // Rule-level pacing, read with the same rules as the script's replies section.
    pacing(node, r.pacing);
    if (const auto n = node["times"]) r.times = static_cast<std::uint32_t>(number(n, "times", 1, kMaxCount, "a count"));
    if (const auto n = node["set"]) r.set = flag(n, "set");
    if (const auto n = node["when"]) r.when = flag(n, "when");
    if (const auto n = node["unless"]) r.unless = flag(n, "unless");
    return r;
  }

  Unsolicited unsolicited(const YAML::Node& node) const {
    check_keys(node, {"at_ms", "after_commands", "lines", "action"}, "an entry of 'unsolicited'");
    Unsolicited u;
    const auto at = node["at_ms"];
    const auto after = node["after_commands"];
    // !at == !after holds when both or neither are present, so exactly one of the two is required.
    if (!at == !after) fail(node, "an unsolicited entry has exactly one of 'at_ms' and 'after_commands'");
    if (at) u.at = milliseconds(at, "at_ms");
    if (after) u.after_commands = static_cast<std::uint32_t>(number(after, "after_commands", 1, kMaxCount, "a count"));
    if (const auto n = node["lines"]) u.lines = lines(n, "lines");
    // Only tcp-close and silence may happen without a command.
    if (const auto n = node["action"]) u.action = action(n, {Action::TcpClose, Action::Silence});
    // An entry with neither lines nor an action would do nothing, so it is refused.
    if (u.lines.empty() && u.action == Action::None) fail(node, "an unsolicited entry needs 'lines' or an 'action'");
    return u;
  }

  Unsolicited banner(const YAML::Node& node) const {
    Unsolicited b;
    // A banner starts at time 0 unless at_ms says otherwise.
    b.at = 0;
    // A plain line or a list is the whole banner, while a mapping can also set at_ms.
    if (!node.IsMap()) {
      b.lines = lines(node, "banner");
      return b;
    }
    check_keys(node, {"at_ms", "lines"}, "'banner'");
    if (const auto n = node["at_ms"]) b.at = milliseconds(n, "at_ms");
    if (const auto n = node["lines"]) b.lines = lines(n, "lines");
    else fail(node, "'banner' needs 'lines'");
    return b;
  }

  void replies(const YAML::Node& node, Script& s) const {
    check_keys(node, {"delay_ms", "pause_after_bytes", "pause_ms", "bytes_per_second", "extra_lines", "insert_in_middle"},
               "'replies'");
    pacing(node, s.replies);
    if (const auto n = node["extra_lines"]) s.extra_lines = lines(n, "extra_lines");
    if (const auto n = node["insert_in_middle"]) {
      // Taken verbatim, without the CR/LF check that lines() applies.
      if (!n.IsScalar()) fail(n, "'insert_in_middle' needs text");
      s.insert_in_middle = n.Scalar();
    }
  }

  // Applies the profile argument (or the parameter's default) to the document.
  void parameter(YAML::Node& root, ScriptHeader& header, const std::optional<std::string>& argument) const {
    // The value is applied by writing it into the YAML tree, so the key it sets is later read and
    // checked like any other.
    const YAML::Node decl = root["parameter"];
    if (!decl) {
      // A script without a parameter refuses any argument, even an empty one.
      if (argument) throw ScriptArgumentError(ScriptArgumentError::Kind::Unexpected, "takes no argument");
      return;
    }
    check_keys(decl, {"name", "kind", "sets", "default"}, "'parameter'");
    for (const char* key : {"name", "kind", "sets"})
      if (!decl[key]) fail(decl, "'parameter' needs '" + std::string(key) + "'");
    header.parameter = text(decl["name"], "name");
    const std::string kind = text(decl["kind"], "kind");
    if (kind != "milliseconds" && kind != "count") fail(decl["kind"], "'kind' is milliseconds or count");
    const std::string sets = text(decl["sets"], "sets");
    if (std::find(std::begin(kParameterTargets), std::end(kParameterTargets), sets) == std::end(kParameterTargets)) {
      fail(decl["sets"], "a parameter sets one of: replies.delay_ms, replies.pause_ms, replies.pause_after_bytes, "
                         "replies.bytes_per_second, banner.at_ms, silence_after");
    }
    std::string value;
    if (const auto d = decl["default"]) {
      // A default makes the argument optional, and a given argument still replaces it.
      header.parameter_optional = true;
      value = text(d, "default");
    }
    if (argument) {
      value = *argument;
    } else if (!header.parameter_optional) {
      throw ScriptArgumentError(ScriptArgumentError::Kind::Missing,
                                where(decl.Mark()) + ": parameter '" + header.parameter + "' has no default");
    }
    const bool ms = kind == "milliseconds";
    const std::uint64_t limit = ms ? kMaxScriptMilliseconds : kMaxCount;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    // Only 0 up to the kind's limit is checked here. The key it sets is checked again later and
    // may be stricter, for example bytes_per_second refuses 0.
    if (value.empty() || ec != std::errc{} || end != value.data() + value.size() || n > limit) {
      const std::string why = "'" + printable(value) + "' is not " +
                              (ms ? "a number of milliseconds" : "a number of commands") + " (0 to " +
                              std::to_string(limit) + ")";
      // With no argument the bad value came from 'default', so it is reported as the file's error
      // at that key. Otherwise it is an Invalid argument error.
      if (!argument) fail(decl["default"], "'default': " + why);  // the file's own mistake
      throw ScriptArgumentError(ScriptArgumentError::Kind::Invalid, why);
    }
    // "replies.delay_ms" splits at the dot into a mapping and a key inside it, while
    // "silence_after" is set at the top level.
    const auto dot = sets.find('.');
    try {
      if (dot == std::string::npos) {
        root[sets] = value;
      } else {
        YAML::Node parent = root[sets.substr(0, dot)];
        // A missing or null parent is created as a mapping, so a parameter can set replies.* in a
        // file that has no replies section.
        if (!parent.IsDefined() || parent.IsNull()) parent = YAML::Node(YAML::NodeType::Map);
        if (!parent.IsMap()) fail(parent, "'" + sets.substr(0, dot) + "' must be a mapping for the parameter to set");
        parent[sets.substr(dot + 1)] = value;
        // Assigned back so that a newly created parent mapping is attached to the root.
        root[sets.substr(0, dot)] = parent;
      }
    } catch (const YAML::Exception& e) {
      fail(decl, "cannot set '" + sets + "': " + e.msg);
    }
  }

  Script script(YAML::Node root, ScriptHeader& header, const std::optional<std::string>& argument) const {
    // An empty file, or one holding only null, is an error rather than an empty script.
    if (!root || root.IsNull()) fail(YAML::Mark::null_mark(), "the script is empty");
    check_keys(root,
               {"description", "extends", "parameter", "echo", "ignore_case", "default", "banner", "silence_after",
                "replies", "commands", "unsolicited"},
               "the script");
    // These header fields are read before the parameter is applied, so a header is filled even
    // when the argument is then refused.
    if (const auto n = root["description"]) header.description = text(n, "description");
    if (const auto n = root["extends"]) {
      header.extends = text(n, "extends");
      header.extends_where = where(n.Mark());
    }
    parameter(root, header, argument);

    Script s;
    if (const auto n = root["echo"]) s.echo = boolean(n, "echo");
    bool ignore_case = false;
    if (const auto n = root["ignore_case"]) ignore_case = boolean(n, "ignore_case");
    if (const auto n = root["default"]) s.default_reply = lines(n, "default");
    if (const auto n = root["banner"]) s.banner = banner(n);
    if (const auto n = root["silence_after"])
      s.silence_after = static_cast<std::uint32_t>(number(n, "silence_after", 0, kMaxCount, "a count"));
    if (const auto n = root["replies"]) replies(n, s);
    if (const auto n = root["commands"]) {
      if (!n.IsSequence()) fail(n, "'commands' is a list of rules");
      // Rules keep their file order, and each gets the script-level ignore_case as its default.
      for (const auto& r : n) s.commands.push_back(rule(r, ignore_case));
    }
    if (const auto n = root["unsolicited"]) {
      if (!n.IsSequence()) fail(n, "'unsolicited' is a list of entries");
      for (const auto& u : n) s.unsolicited.push_back(unsolicited(u));
    }
    return s;
  }

 private:
  std::string source_;
};

}  // namespace

std::string_view to_string(Action action) {
  switch (action) {
    case Action::TcpOpen: return "tcp-open";
    case Action::TcpSend: return "tcp-send";
    case Action::TcpClose: return "tcp-close";
    case Action::Silence: return "silence";
    case Action::None: break;
  }
  // Action::None, or any value the switch does not name, reads as "none".
  return "none";
}

Script parse_script(std::string_view text, const std::string& source, ScriptHeader* header,
                    const std::optional<std::string>& argument) {
  const Reader reader(source);
  YAML::Node root;
  try {
    const auto documents = load_yaml_documents(text, source, kScriptLimits);
    // Only the first YAML document is used. With none, root stays empty and script() reports an
    // empty script.
    if (!documents.empty()) root = documents.front();
  } catch (const YamlInputError& e) {
    throw ScriptError(e.what());
  }
  // With a null header the fields are written into this throwaway.
  ScriptHeader ignored;
  Script s = reader.script(root, header != nullptr ? *header : ignored, argument);
  // The script is named after its source, such as the file path.
  s.name = source;
  return s;
}

std::string read_script_file(const std::string& path) {
  try {
    return read_yaml_file(path, kScriptLimits);
  } catch (const YamlInputError& e) {
    throw ScriptError(e.what());
  }
}

// Each setting from top replaces base's only when top has it. The pause is copied together with
// pause_after_bytes, so the pair always comes from one script.
void overlay(Script& base, Script top) {
  if (top.echo) base.echo = top.echo;
  if (top.default_reply) base.default_reply = std::move(top.default_reply);
  if (top.banner) base.banner = std::move(top.banner);
  if (top.silence_after) base.silence_after = top.silence_after;
  if (top.replies.delay) base.replies.delay = top.replies.delay;
  if (top.replies.pause_after_bytes) {
    base.replies.pause_after_bytes = top.replies.pause_after_bytes;
    base.replies.pause = top.replies.pause;
  }
  if (top.replies.bytes_per_second) base.replies.bytes_per_second = top.replies.bytes_per_second;
  if (top.extra_lines) base.extra_lines = std::move(top.extra_lines);
  if (top.insert_in_middle) base.insert_in_middle = std::move(top.insert_in_middle);
  // top's rules are placed before base's, so the later script's rules come first in the list.
  top.commands.insert(top.commands.end(), std::make_move_iterator(base.commands.begin()),
                      std::make_move_iterator(base.commands.end()));
  base.commands = std::move(top.commands);
  // Unsolicited entries accumulate: base's stay, and top's follow.
  base.unsolicited.insert(base.unsolicited.end(), std::make_move_iterator(top.unsolicited.begin()),
                          std::make_move_iterator(top.unsolicited.end()));
}

namespace {

// Whether the rule's pattern takes `command`; `captures` gets $1.. of a prefix or regex.
bool pattern_takes(const Rule& rule, const std::string& command, std::vector<std::string>& captures) {
  switch (rule.kind) {
    case Rule::Kind::Match:
      return rule.ignore_case ? equal_ignoring_case(command, rule.pattern) : command == rule.pattern;
    case Rule::Kind::Prefix: {
      // A command shorter than the pattern gives a shorter head, which then fails the comparison.
      const std::string_view head = std::string_view(command).substr(0, rule.pattern.size());
      if (!(rule.ignore_case ? equal_ignoring_case(head, rule.pattern) : head == rule.pattern)) return false;
      // The rest of the command becomes $1: prefix "AT+" on "AT+CSQ" gives "CSQ".
      captures.push_back(command.substr(head.size()));
      return true;
    }
    case Rule::Kind::Regex: {
      std::vector<std::string> groups;
      if (!rule.regex->full_match(command, &groups)) return false;
      // groups[0] is the whole match, which is already $0, so only the groups after it are
      // appended.
      captures.insert(captures.end(), groups.begin() + 1, groups.end());
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<RuleMatch> match_rule(const Rule& rule, const std::string& command) {
  // captures[0] is always the whole command.
  RuleMatch m{&rule, {command}};
  // The rule takes the command when the pattern result differs from invert: a match for a normal
  // rule, a refusal for an inverted one.
  if (pattern_takes(rule, command, m.captures) == rule.invert) return std::nullopt;
  // An inverted rule keeps only $0, the one capture check_template allowed for it.
  if (rule.invert) m.captures.resize(1);
  return m;
}

std::string expand(std::string_view text, const std::vector<std::string>& captures, std::size_t sent) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const std::string_view rest = text.substr(i + 1);
    // A '$' at the very end of the text is copied as it is.
    if (text[i] != '$' || rest.empty()) {
      out.push_back(text[i]);
    } else if (rest[0] == '$') {
      out.push_back('$');
      ++i;
    } else if (rest.starts_with("{sent}")) {
      out += std::to_string(sent);
      i += 6;
    } else if (std::isdigit(static_cast<unsigned char>(rest[0])) != 0) {
      const auto n = static_cast<std::size_t>(rest[0] - '0');
      // A capture number the match lacks expands to nothing.
      if (n < captures.size()) out += captures[n];
      ++i;
    } else {
      // Any other character after '$' keeps the '$', and that character is copied on the next
      // pass.
      out.push_back('$');
    }
  }
  return out;
}

}  // namespace module
