/*
 * Turns board-sim's command line into Options with CLI11 and builds its help and version texts.
 * declare binds each flag either straight into Options or as raw text into Typed. parse_options
 * then checks and decodes the Typed values, throwing UsageError on the first bad one. Help,
 * version and profile listing return before any of those checks. Expectation steps are rebuilt
 * from the raw arguments so that their order across different options is kept. An unknown option
 * is reported with the nearest declared name, found by edit distance.
 */
#include "sim/cli/options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include <unicorn/unicorn.h>

#include "board_sim_commit.h"

#include "module/lines/line.h"
#include "module/profile.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

// An option's text with its escapes decoded; a bad escape is a usage error.
std::string option_escapes(const std::string& text, const std::string& option) {
  // Rethrows EscapeError as UsageError, so a bad escape is reported like any other argument error.
  try {
    return decode_escapes(text, option);
  } catch (const EscapeError& e) {
    throw UsageError(e.what());
  }
}

// Option values as typed, checked and decoded once the whole line is read.
struct Typed {
  // Raw option text, checked only after the whole line has been parsed.
  std::string console_input, until, max_time, server, timing, gdb, vcd_timescale, console_line, module_line;
  // Each vector gathers every occurrence of its option, in order.
  std::vector<std::string> expect_console, expect_module, expect_server, fail_console;
  std::vector<std::string> expect_console_regex, expect_module_regex, expect_server_regex, fail_console_regex;
  bool no_progress = false, no_fast_forward = false;
};

constexpr std::size_t kHelpWidth = 80;   // the help is wrapped to a terminal's width
constexpr std::size_t kHelpColumn = 26;  // where descriptions start

// The option groups, in the order --help shows them.
constexpr const char* kGroups[] = {"Running", "Lines and peers", "Checks", "Outputs", "Timing", "Debugging"};

// `text` wrapped at word boundaries to kHelpWidth, the first line after
// `first` (padded to `indent`), the others indented by `indent`.
std::string wrapped(std::string first, std::string_view text, std::size_t indent) {
  std::string out;
  // A name that leaves no blank before the indent gets a line of its own. For example, "  --until
  // idle|expect|SECONDS" is 30 characters against an indent of 26, so its description starts on
  // the next line.
  if (first.size() + 1 > indent && !text.empty()) {
    out += first + "\n";
    first.clear();
  }
  std::string line = first;
  line.resize(indent, ' ');
  bool empty = true;
  while (!text.empty()) {
    const auto space = text.find(' ');
    const std::string_view word = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    // A line is broken only when it already holds a word, so a single word wider than kHelpWidth
    // stays whole on its own line.
    if (!empty && line.size() + 1 + word.size() > kHelpWidth) {
      out += line + "\n";
      line.assign(indent, ' ');
      empty = true;
    }
    if (!empty) line += ' ';
    line += word;
    empty = false;
  }
  // Emits the last line if it has words, or if nothing has been output yet.
  if (!empty || out.empty()) out += line + "\n";
  return out;
}

std::string help_footer() {
  std::string text = "\n" + wrapped("", "Module profiles (--module): one, or several joined with '+' (e.g. "
                                        "no-echo+late:20), applied from left to right, so where two set the same "
                                        "behaviour the later one wins (--list-profiles A+B shows the result):", 0);
  std::vector<module::ProfileInfo> profiles;
  // The profile files are read when the help is built; if they cannot be read, the help says so
  // instead of failing.
  try {
    profiles = module::profile_list();
  } catch (const module::ScriptError& e) {
    text += "  (the profile files cannot be read: " + std::string(e.what()) + ")\n";
  }
  for (const auto& p : profiles) text += wrapped("  " + p.syntax, p.description, 20);
  const char* paragraphs[] = {
      "Console input: --console-input TEXT is typed once the console port is open (escapes \\r \\n \\t "
      "\\\\ \\xHH). Without it, a terminal on stdin is the console (raw mode; Ctrl-] ends the run), and any "
      "other stdin (a pipe, a file) is typed as its bytes arrive; its end means no more input (until then the run "
      "does not end as idle). Console bytes on a terminal are shown decoded from GBK unless --raw-console; stdout "
      "that is not a terminal carries them byte for byte.",
      "Lines to the outside: with --console pty or tcp:PORT the console is on that line (stdin is not read, stdout "
      "stays empty); with --module-line pty, tcp:PORT or serial:DEVICE a line takes the module model's place. While "
      "a line is there virtual time keeps pace with the wall clock and the run does not end as idle: it ends at "
      "--until or --max-time, by a signal, or once every expectation is met (--until expect).",
      "Times: a plain decimal number of seconds (0.5, 2e-3) on the command line; in a scenario also with a unit "
      "(500ms, 2s, 100us, 10ns).",
      "Signals: SIGINT, SIGTERM and SIGHUP end the run at the next slice boundary as \"interrupted\"; transcript, "
      "VCD, report and JUnit file are written up to that point. A second signal ends board-sim at once.",
      "Exit status: 0 the run ended as asked, 1 --max-time came first or the firmware waits for an interrupt that "
      "nothing is left to raise (\"waiting\"), 2 bad arguments, image or scenario, or an output that could not be "
      "written, 3 the firmware faulted, 4 an expectation was not met or a fail text was seen, 128+N interrupted by "
      "signal N (SIGHUP 129, SIGINT 130, SIGTERM 143)."};
  for (const char* paragraph : paragraphs) text += "\n" + wrapped("", paragraph, 0);
  return text;
}

// Every flag of board-sim, each in its help group. Values land in `o` (those
// used as given) and `t` (those checked after parsing); a flag given twice
// takes its last value.
void declare(CLI::App& app, Options& o, Typed& t) {
  // Every option takes its last value unless it sets its own policy, as repeatable does with
  // TakeAll.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.set_help_flag("-h,--help", "this help, and exit")->group(kGroups[0]);
  const char* group = kGroups[0];
  // Both lambdas capture `group` by reference, so each option lands in the group current when it
  // is declared.
  auto option = [&](const char* name, auto& value, const char* type, const char* what) {
    return app.add_option(name, value, what)->type_name(type)->group(group);
  };
  auto flag = [&](const char* name, bool& value, const char* what) { return app.add_flag(name, value, what)->group(group); };
  // Each occurrence takes exactly one value, so that a positional image after it stays the image.
  auto repeatable = [&](const char* name, std::vector<std::string>& texts, const char* type, const char* what) {
    option(name, texts, type, what)
        ->expected(1)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };

  option("FIRMWARE", o.firmware, "",
         "the image: the ELF file, the flat binary (loaded at 0x08000000) or the Intel HEX file, told apart by "
         "their content (default: the target preset's ELF file)");
  option("--console-input", t.console_input, "TEXT", "bytes typed on the console at 9600 8N1 once its port is open");
  option("--until", t.until, "idle|expect|SECONDS",
         "end when the firmware has gone idle (default), as soon as every expectation is met (else at idle), or at "
         "that virtual time");
  option("--max-time", t.max_time, "SECONDS", "bound of any run in virtual time (default 600)");
  flag("--raw-console", o.raw_console, "console bytes to a terminal as sent (no GBK decoding)");
  flag("--no-progress", t.no_progress, "no progress line on stderr");
  flag("--version", o.version, "the version, the build's commit and the engine's version, and exit");

  group = kGroups[1];
  option("--module", o.module_profile, "PROFILE", "the GPRS module model's profile (default: default; see below)");
  option("--module-script", o.module_script, "FILE", "the module's behaviour from a YAML script instead of a profile");
  option("--list-profiles", o.list_profiles_of, "[PROFILE]",
         "list the module profiles with their files, or show what PROFILE (a+b layered) sets, and exit")
      ->expected(0, 1);
  option("--console", t.console_line, "stdio|pty|tcp:[127.0.0.1:]PORT",
         "the console on stdin and stdout (default), on a new pseudo-terminal, or on a loopback TCP port (one "
         "client at a time, raw bytes; 0 picks a free port); its place is printed on stderr");
  option("--module-line", t.module_line, "model|pty|tcp:[127.0.0.1:]PORT|serial:DEVICE",
         "USART2 to the module model (default), or to a line to the outside: a pseudo-terminal, a loopback TCP "
         "port, or a terminal device set to the rate the firmware programs (8N1, no flow control)");
  option("--server", t.server, "HOST:PORT", "loopback endpoint the module connects to (default 127.0.0.1:52130)");
  flag("--serve", o.serve, "also run a TCP sink there (port 0: an ephemeral port, then used)");

  group = kGroups[2];
  repeatable("--expect-console", t.expect_console, "TEXT", "text the console must show (repeatable, in order)");
  repeatable("--expect-module", t.expect_module, "TEXT", "text the firmware must send to the module (in order)");
  repeatable("--expect-server", t.expect_server, "TEXT", "text the TCP server must receive (in order)");
  repeatable("--fail-console", t.fail_console, "TEXT", "the run fails as soon as the console shows TEXT");
  repeatable("--expect-console-regex", t.expect_console_regex, "RE", "like --expect-console, an RE2 expression");
  repeatable("--expect-module-regex", t.expect_module_regex, "RE", "like --expect-module, an RE2 expression");
  repeatable("--expect-server-regex", t.expect_server_regex, "RE", "like --expect-server, an RE2 expression");
  repeatable("--fail-console-regex", t.fail_console_regex, "RE", "like --fail-console, an RE2 expression");
  option("--scenario", o.scenario, "FILE",
         "timed steps from a YAML file: type, delay, wait, expect, fail-on (texts, {regex: RE} or {line: TEXT})");

  group = kGroups[3];
  option("--transcript", o.transcript, "FILE", "every byte on both lines with virtual time and direction");
  option("--vcd", o.vcd, "FILE", "the UART pins PA9, PA10, PA2, PA3 and each line's bytes as a VCD waveform");
  option("--vcd-timescale", t.vcd_timescale, "1ns|10ns|100ns|1us",
         "the VCD's time step (default 1us: edges within 0.5 us, 0.5% of a bit at 9600 baud)");
  option("--gtkw", o.gtkw, "FILE", "a GTKWave save file for the VCD: the wires and their bytes, the whole run");
  option("--pulseview", o.pulseview, "FILE",
         "a PulseView session set-up for the VCD: a 9600-baud UART decoder on each port, ASCII");
  option("--report", o.report, "FILE", "JSON summary of the run");
  option("--junit", o.junit, "FILE", "JUnit XML: one test case per check, the run's end, the console as system-out");
  option("--trace", o.trace, "FILE", "every peripheral register access and exception entry/return");
  option("--coverage", o.coverage, "FILE", "an lcov tracefile of the run: lines, functions and branches of the image");
  option("--profile", o.profile, "FILE", "a callgrind profile of the run: instructions and cycles, with calls");
  option("--profile-folded", o.profile_folded, "FILE", "the run's cycles as folded stacks, for flame graphs");

  group = kGroups[4];
  option("--timing", t.timing, "cycles|instructions",
         "charge each instruction its Cortex-M3 cycles with flash wait states (default), or one cycle");
  flag("--no-fast-forward", t.no_fast_forward,
       "run every pass of a poll loop instead of applying provable passes at once (same outputs)");

  group = kGroups[5];
  option("--gdb", t.gdb, "PORT", "wait for gdb on 127.0.0.1:PORT (0: a free port, printed on stderr), halted at reset");
  flag("--guard", o.guard, "fault at a RAM write outside the image's objects and stack, or SP below it");
}

// The help: usage, the groups of options, the footer; every line at most kHelpWidth columns.
std::string help_text(const CLI::App& app) {
  std::string text =
      "Runs the firmware image on the simulated board. stdout carries the bytes the\n"
      "firmware sends on its console; everything else goes to stderr.\n"
      "\nUsage: board-sim [OPTIONS] [--] [FIRMWARE]\n";
  // Options appear group by group in kGroups order, and within a group in the order get_options
  // returns them.
  for (const char* group : kGroups) {
    text += std::string("\n") + group + ":\n";
    for (const CLI::Option* opt : app.get_options()) {
      if (opt->get_group() != group) continue;
      // Takes all of an option's names joined, so "-h,--help" shows both.
      std::string name = opt->get_name(false, true);
      if (const std::string& type = opt->get_type_name(); !type.empty()) name += " " + type;
      text += wrapped("  " + name, opt->get_description(), kHelpColumn);
    }
  }
  return text + help_footer();
}

// The edit distance of two option names.
std::size_t distance(std::string_view a, std::string_view b) {
  // Levenshtein distance kept in a single row; `diagonal` holds the previous row's value at j-1.
  // For example, "--untl" against "--until" is 1.
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

// "unknown option --x", with the nearest option when one is close.
std::string unknown_option(const CLI::App& app, const std::string& given) {
  // Drops any "=value" so that only the name is compared.
  const std::string name = given.substr(0, given.find('='));
  std::string best;
  std::size_t best_distance = SIZE_MAX;
  for (const CLI::Option* opt : app.get_options()) {
    for (const std::string& candidate : opt->get_lnames()) {
      const std::string full = "--" + candidate;
      // A cut-short name counts as close as a typo.
      const std::size_t d = full.rfind(name, 0) == 0 && name.size() > 3 ? 1 : distance(name, full);
      // Strict < keeps the first closest name on a tie.
      if (d < best_distance) best_distance = d, best = full;
    }
  }
  std::string message = "unknown option " + given;
  // The allowed distance grows with the name: max(2, size / 4), so "--expect-consol" (15
  // characters) allows 3.
  if (best_distance <= std::max<std::size_t>(2, name.size() / 4)) message += " (did you mean " + best + "?)";
  return message;
}

lines::LineAddress parse_line(const std::string& option, const std::string& text) {
  try {
    return lines::parse_line_address(text);
  } catch (const lines::LineError& e) {
    // The line parser's message, prefixed with the option that gave the text.
    throw UsageError(option + ": " + e.what());
  }
}

void check_server(Options& o, const std::string& text) {
  o.server = text;
  o.server_given = true;
  // The host ends at the last colon. The text after it is not checked here.
  const auto colon = o.server.rfind(':');
  if (colon == std::string::npos) throw UsageError("--server: expected HOST:PORT, got '" + o.server + "'");
  const std::string host = o.server.substr(0, colon);
  if (!is_loopback_host(host))
    throw UsageError("--server: '" + host + "' is not a loopback address (127.0.0.0/8); only loopback is used");
  if (host == "localhost") o.server = "127.0.0.1" + o.server.substr(colon);
}

// The program name, a description and every flag.
struct App {
  // CLI11 holds references into options and typed, so a copy of an App would still write into the
  // original's members.
  CLI::App app{"Runs the firmware image on the simulated board.", "board-sim"};
  Options options;
  Typed typed;
  App() { declare(app, options, typed); }
};

}  // namespace

std::string usage_text() {
  // A fresh App exists here only to read its declared options.
  App a;
  return help_text(a.app);
}

std::string version_text() {
#ifdef BOARD_SIM_VERSION
  std::string text = "board-sim " BOARD_SIM_VERSION;
#else
  std::string text = "board-sim (development build)";
#endif
#ifdef BOARD_SIM_COMMIT
  text += " (commit " BOARD_SIM_COMMIT ")";
#endif
  unsigned major = 0, minor = 0;
  // Major and minor come back through the pointers; the patch number is taken from bits 8 to 15 of
  // the return value.
  const unsigned version = uc_version(&major, &minor);
  text += "\nUnicorn engine " + std::to_string(major) + "." + std::to_string(minor) + "." +
          std::to_string((version >> 8) & 0xFF) + "\n";
  return text;
}

device::Picoseconds parse_seconds(const std::string& text, const std::string& option) {
  // Digits with an optional fraction and exponent, nothing else: no sign, no
  // blanks, no hex, no inf or nan.
  auto digit = [&](std::size_t i) { return i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); };
  std::size_t i = 0, mantissa_digits = 0;
  for (; digit(i); ++i) ++mantissa_digits;
  if (i < text.size() && text[i] == '.')
    for (++i; digit(i); ++i) ++mantissa_digits;
  bool plain = mantissa_digits > 0;
  if (plain && i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    if (++i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    plain = digit(i);
    while (digit(i)) ++i;
  }
  // Accepts "0.5", ".5", "5." and "2e-3", and rejects "e5", "-1", " 1" and "1s".
  plain = plain && i == text.size();

  double value = 0;
  // from_chars runs only on text that matched the grammar. Otherwise value stays 0 and fails the
  // check below.
  if (plain) std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string bad = option + ": '" + text + "' is not a number of seconds";
  if (!plain || !std::isfinite(value) || value <= 0 || value > 1e6)
    throw UsageError(bad + " (a plain decimal, 0 < s <= 1000000)");
  // Seconds are rounded to picoseconds: "2e-3" gives 2'000'000'000. "1e-13" rounds to 0 and is
  // rejected below.
  const auto ps = static_cast<device::Picoseconds>(std::llround(value * 1e12));
  if (ps == 0) throw UsageError(bad + " of at least 1 ps");
  return ps;
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr addr{};
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  return (ntohl(addr.s_addr) >> 24) == 127;
}

Options parse_options(const std::vector<std::string>& args, const std::string& default_firmware) {
  App a;
  Options& o = a.options;
  // Set before parsing, so a positional image given on the line replaces the default.
  o.firmware = default_firmware;
  try {
    a.app.parse(std::vector<std::string>(args.rbegin(), args.rend()));  // CLI11 takes them last first
  } catch (const CLI::CallForHelp&) {
    o.help = true;
    return o;
  } catch (const CLI::ExtrasError&) {
    // Anything left over is an unknown option, or a second image (after "--", even one that starts with '-').
    const auto options_end = std::find(args.begin(), args.end(), "--");
    for (const std::string& extra : a.app.remaining()) {
      if (extra == "--") continue;
      if (extra.size() > 1 && extra[0] == '-' && std::find(args.begin(), options_end, extra) != options_end)
        throw UsageError(unknown_option(a.app, extra));
      throw UsageError("more than one firmware image given ('" + extra + "')");
    }
    throw UsageError("unexpected arguments");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  // Counted rather than read, so a --list-profiles with no value still lists.
  if (a.app.count("--list-profiles")) o.list_profiles = true;
  // These return before validation, so they work even when other options are malformed.
  if (o.help || o.version || o.list_profiles) return o;

  // A file option given with an empty name would silently write or read nothing.
  for (const char* option : {"--transcript", "--vcd", "--report", "--junit", "--gtkw", "--pulseview", "--trace",
                             "--coverage", "--profile", "--profile-folded", "--scenario", "--module-script"})
    if (a.app.count(option) && a.app.get_option(option)->as<std::string>().empty())
      throw UsageError(std::string(option) + ": the file name is empty");
  if (a.app.count("--console-input")) o.console_input = option_escapes(a.typed.console_input, "--console-input");
  if (a.app.count("--server")) check_server(o, a.typed.server);
  if (a.app.count("--console")) {
    o.console_line = a.typed.console_line;
    // "stdio" needs no parsing; any other value must be a line address other than a serial device.
    if (o.console_line != "stdio") {
      const auto line = parse_line("--console", o.console_line);
      if (line.kind == lines::LineAddress::Kind::Serial)
        throw UsageError("--console: '" + o.console_line + "' is not a console: expected stdio, pty or tcp:[127.0.0.1:]PORT");
    }
  }
  if (a.app.count("--module-line")) {
    o.module_line = a.typed.module_line;
    if (o.module_line != "model") parse_line("--module-line", o.module_line);
  }
  if (a.app.count("--until")) {
    // "expect" also sets until_idle: the run still ends at idle if the expectations never
    // complete.
    o.until_expect = a.typed.until == "expect";
    o.until_idle = a.typed.until == "idle" || o.until_expect;
    try {
      if (!o.until_idle) o.until_time = parse_seconds(a.typed.until, "--until");
    } catch (const UsageError& e) {
      // The same message, naming the words --until takes besides a time.
      std::string message = e.what();
      const std::string plain = "is not a number of seconds";
      if (const auto at = message.find(plain); at != std::string::npos)
        message.replace(at, plain.size(), "is neither idle, expect nor a number of seconds");
      throw UsageError(message);
    }
  }
  // The checks are steps of their own, in the order they were given.
  const struct {
    const char* option;
    const std::vector<std::string>* texts;
    Step::Kind kind;
    Stream stream;
    Match match;
  } checks[] = {
      {"--expect-console", &a.typed.expect_console, Step::Kind::Expect, Stream::Console, Match::Text},
      {"--expect-module", &a.typed.expect_module, Step::Kind::Expect, Stream::Module, Match::Text},
      {"--expect-server", &a.typed.expect_server, Step::Kind::Expect, Stream::Server, Match::Text},
      {"--fail-console", &a.typed.fail_console, Step::Kind::FailOn, Stream::Console, Match::Text},
      {"--expect-console-regex", &a.typed.expect_console_regex, Step::Kind::Expect, Stream::Console, Match::Regex},
      {"--expect-module-regex", &a.typed.expect_module_regex, Step::Kind::Expect, Stream::Module, Match::Regex},
      {"--expect-server-regex", &a.typed.expect_server_regex, Step::Kind::Expect, Stream::Server, Match::Regex},
      {"--fail-console-regex", &a.typed.fail_console_regex, Step::Kind::FailOn, Stream::Console, Match::Regex}};
  std::size_t taken[std::size(checks)] = {};
  // Walks the raw arguments up to "--" and gives the k-th occurrence of each option its k-th typed
  // value. Steps therefore follow command-line order across options: "--expect-console A
  // --fail-console B --expect-console C" gives the steps A, B, C.
  for (auto arg = args.begin(); arg != args.end() && *arg != "--"; ++arg) {
    for (std::size_t k = 0; k < std::size(checks); ++k) {
      const std::string option = checks[k].option;
      // Matches the exact name or "name=", so "--expect-console-regex" is never taken for
      // "--expect-console".
      if (*arg != option && arg->rfind(option + "=", 0) != 0) continue;
      if (taken[k] == checks[k].texts->size()) break;  // a value that happens to look like the option
      Step step;
      step.kind = checks[k].kind;
      step.stream = checks[k].stream;
      step.match = checks[k].match;
      // A regular expression keeps its backslashes: RE2 reads \r, \n, \t and \xHH itself.
      const std::string& typed = (*checks[k].texts)[taken[k]++];
      step.text = step.match == Match::Regex ? typed : option_escapes(typed, option);
      step.origin = option;
      // pattern_error returns an empty string for a usable pattern, otherwise its message.
      if (const std::string error = pattern_error(step.match, step.text); !error.empty())
        throw UsageError(option + ": " + error);
      o.checks.push_back(std::move(step));
      // In the two-argument form, steps over the value so it is not matched as an option itself;
      // the "=" form needs no skip.
      if (*arg == option && std::next(arg) != args.end()) ++arg;  // its value
      break;
    }
  }
  if (a.app.count("--timing")) {
    if (a.typed.timing == "cycles") o.timing = Timing::Cycles;
    else if (a.typed.timing == "instructions") o.timing = Timing::Instructions;
    else throw UsageError("--timing: '" + a.typed.timing + "' is neither cycles nor instructions");
  }
  o.fast_forward = !a.typed.no_fast_forward;
  o.progress = !a.typed.no_progress;
  if (a.app.count("--vcd-timescale")) {
    static constexpr struct {
      const char* name;
      device::Picoseconds tick;
    } kTicks[] = {{"1ns", 1'000}, {"10ns", 10'000}, {"100ns", 100'000}, {"1us", 1'000'000}};
    const auto* tick = std::find_if(std::begin(kTicks), std::end(kTicks),
                                    [&](const auto& k) { return a.typed.vcd_timescale == k.name; });
    if (tick == std::end(kTicks))
      throw UsageError("--vcd-timescale: '" + a.typed.vcd_timescale + "' is none of 1ns, 10ns, 100ns, 1us");
    o.vcd_tick = tick->tick;
  }
  // Checked after every option is read, so the order of --vcd and --gtkw on the line does not
  // matter.
  if ((!o.gtkw.empty() || !o.pulseview.empty()) && o.vcd.empty())
    throw UsageError(std::string(o.gtkw.empty() ? "--pulseview" : "--gtkw") + ": a set-up for the VCD file: give --vcd FILE too");
  if (a.app.count("--max-time")) o.max_time = parse_seconds(a.typed.max_time, "--max-time");
  if (a.app.count("--gdb")) {
    const std::string& v = a.typed.gdb;
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
    // from_chars rejects a sign, blanks and trailing text, so "+1", "80x" and "70000" all fail.
    if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || port > 65535)
      throw UsageError("--gdb: '" + v + "' is not a port number (0 to 65535)");
    o.gdb_port = static_cast<std::uint16_t>(port);
    // Re-execution replays the run's inputs, not these observers' streams: they would not stay exact.
    if (!o.checks.empty() || !o.scenario.empty() || !o.trace.empty())
      throw UsageError("--gdb: expectations, --scenario and --trace are not available with the debugger");
    if (!o.coverage.empty() || !o.profile.empty() || !o.profile_folded.empty())
      throw UsageError("--gdb: --coverage, --profile and --profile-folded are not available with the debugger");
  }
  return o;
}

}  // namespace sim
