#include "sim/cli/options.h"

#include <arpa/inet.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "module/profile.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

// An option's text with its escapes decoded; a bad escape is a usage error.
std::string option_escapes(const std::string& text, const std::string& option) {
  try {
    return decode_escapes(text, option);
  } catch (const EscapeError& e) {
    throw UsageError(e.what());
  }
}

// Option values as typed, checked and decoded once the whole line is read.
struct Typed {
  std::string console_input, until, max_time, server, timing, gdb;
  std::vector<std::string> expect_console, expect_module, expect_server, fail_console;
  bool no_progress = false, no_fast_forward = false;
};

std::string help_footer() {
  std::string text =
      "\nModule profiles (--module): one, or several joined with '+' (e.g. no-echo+late:20), applied\n"
      "from left to right, so where two set the same behaviour the later one wins:\n";
  constexpr std::size_t kIndent = 20, kWidth = 96;
  std::vector<module::ProfileInfo> profiles;
  try {
    profiles = module::profile_list();
  } catch (const module::ScriptError& e) {
    text += "  (the profile files cannot be read: " + std::string(e.what()) + ")\n";
  }
  for (const auto& p : profiles) {
    std::string line = "  " + std::string(p.syntax);
    line.resize(std::max(line.size() + 2, kIndent), ' ');
    // The description, wrapped at word boundaries under its first line.
    std::string_view rest = p.description;
    while (!rest.empty()) {
      std::size_t take = rest.size();
      if (line.size() + take > kWidth) {
        const auto space = rest.rfind(' ', kWidth - line.size());
        take = space == std::string_view::npos || space == 0 ? rest.size() : space;
      }
      text += line + std::string(rest.substr(0, take)) + "\n";
      rest.remove_prefix(std::min(rest.size(), take + 1));
      line.assign(kIndent, ' ');
    }
  }
  text +=
      "\nConsole input: --console-input TEXT is typed once the console port is open (escapes \\r \\n\n"
      "\\t \\\\ \\xHH). Without it, a terminal on stdin is the console (raw mode; Ctrl-] ends the run),\n"
      "and any other stdin (a pipe, a file) is typed as its bytes arrive; its end means no more input\n"
      "(until then the run does not end as idle).\n"
      "Console bytes on a terminal are shown decoded from GBK unless --raw-console; stdout that is\n"
      "not a terminal carries them byte for byte.\n"
      "\nSignals: SIGINT, SIGTERM and SIGHUP end the run at the next slice boundary as \"interrupted\";\n"
      "transcript, VCD and report are written up to that point. A second signal ends board-sim at once.\n"
      "\nExit status: 0 the run ended as asked, 1 --max-time came first or the firmware waits for an\n"
      "interrupt that nothing is left to raise (\"waiting\"), 2 bad arguments, image or scenario, or an\n"
      "output that could not be written, 3 the firmware faulted, 4 an expectation was not met or a fail\n"
      "text was seen, 128+N interrupted by signal N (SIGHUP 129, SIGINT 130, SIGTERM 143).\n";
  return text;
}

// Every flag of board-sim. Values land in `o` (those used as given) and `t`
// (those checked after parsing); a flag given twice takes its last value.
void declare(CLI::App& app, Options& o, Typed& t) {
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.get_formatter()->column_width(26);
  app.footer(help_footer());
  app.add_option("FIRMWARE", o.firmware, "the ELF image (default: the target preset's build)")->type_name("");

  app.add_option("--console-input", t.console_input, "bytes typed on the console at 9600 8N1 once its port is open")
      ->type_name("TEXT");
  app.add_option("--module", o.module_profile, "the GPRS module model's profile (default: default)")
      ->type_name("PROFILE");
  app.add_option("--module-script", o.module_script, "the module's behaviour from a YAML script instead of a profile")
      ->type_name("FILE");
  app.add_flag("--list-profiles", o.list_profiles, "list the module profiles, each with its script file, and exit");
  app.add_option("--server", t.server, "loopback endpoint the module connects to (default 127.0.0.1:52130)")
      ->type_name("HOST:PORT");
  app.add_flag("--serve", o.serve, "also run a TCP sink there (port 0: an ephemeral port, then used)");
  app.add_option("--until", t.until,
                 "end when the firmware has gone idle (default), as soon as every expectation is met "
                 "(else at idle), or at that virtual time")
      ->type_name("idle|expect|SECONDS");
  app.add_option("--max-time", t.max_time, "bound of any run in virtual time (default 600)")->type_name("SECONDS");
  app.add_option("--transcript", o.transcript, "every byte on both lines with virtual time and direction")
      ->type_name("FILE");
  app.add_option("--vcd", o.vcd, "the UART pins PA9, PA10, PA2, PA3 as a VCD waveform")->type_name("FILE");
  app.add_option("--report", o.report, "JSON summary of the run")->type_name("FILE");
  app.add_flag("--guard", o.guard, "fault at a RAM write outside the image's objects and stack, or SP below it");
  app.add_flag("--raw-console", o.raw_console, "console bytes to a terminal as sent (no GBK decoding)");
  app.add_flag("--no-progress", t.no_progress, "no progress line on stderr");
  app.add_flag("--version", o.version, "print the version and exit");
  auto repeatable = [&](const char* name, std::vector<std::string>& texts, const char* what) {
    app.add_option(name, texts, what)->type_name("TEXT")->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  };
  repeatable("--expect-console", t.expect_console, "text the console must show (repeatable, in order)");
  repeatable("--expect-module", t.expect_module, "text the firmware must send to the module (repeatable, in order)");
  repeatable("--expect-server", t.expect_server, "text the TCP server must receive (repeatable, in order)");
  repeatable("--fail-console", t.fail_console, "the run fails as soon as the console shows TEXT (repeatable)");
  app.add_option("--scenario", o.scenario, "timed steps from a YAML file: type, delay, wait, expect, fail-on")
      ->type_name("FILE");
  app.add_option("--trace", o.trace, "every peripheral register access and exception entry/return")
      ->type_name("FILE");
  app.add_option("--coverage", o.coverage, "an lcov tracefile of the run: lines, functions and branches of the image")
      ->type_name("FILE");
  app.add_option("--profile", o.profile, "a callgrind profile of the run: instructions and cycles, with calls")
      ->type_name("FILE");
  app.add_option("--profile-folded", o.profile_folded, "the run's cycles as folded stacks, for flame graphs")
      ->type_name("FILE");
  app.add_option("--timing", t.timing,
                 "charge each instruction its Cortex-M3 cycles with flash wait states (default), or one cycle")
      ->type_name("cycles|instructions");
  app.add_flag("--no-fast-forward", t.no_fast_forward,
               "run every pass of a poll loop instead of applying provable passes at once (same outputs)");
  app.add_option("--gdb", t.gdb, "wait for gdb on 127.0.0.1:PORT (0: a free port, printed on stderr), halted at reset")
      ->type_name("PORT");
}

void check_server(Options& o, const std::string& text) {
  o.server = text;
  o.server_given = true;
  const auto colon = o.server.rfind(':');
  if (colon == std::string::npos) throw UsageError("--server: expected HOST:PORT, got '" + o.server + "'");
  const std::string host = o.server.substr(0, colon);
  if (!is_loopback_host(host))
    throw UsageError("--server: '" + host + "' is not a loopback address (127.0.0.0/8); only loopback is used");
  if (host == "localhost") o.server = "127.0.0.1" + o.server.substr(colon);
}

// The program name, a description and every flag.
struct App {
  CLI::App app{"Runs the firmware image on the simulated board. stdout carries the bytes the\n"
               "firmware sends on its console; everything else goes to stderr.",
               "board-sim"};
  Options options;
  Typed typed;
  App() { declare(app, options, typed); }
};

}  // namespace

std::string usage_text() {
  App a;
  return a.app.help();
}

std::string version_text() {
#ifdef BOARD_SIM_VERSION
  return "board-sim " BOARD_SIM_VERSION "\n";
#else
  return "board-sim (development build)\n";
#endif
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
  plain = plain && i == text.size();

  double value = 0;
  if (plain) std::from_chars(text.data(), text.data() + text.size(), value);
  const std::string bad = option + ": '" + text + "' is not a number of seconds";
  if (!plain || !std::isfinite(value) || value <= 0 || value > 1e6)
    throw UsageError(bad + " (a plain decimal, 0 < s <= 1000000)");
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
        throw UsageError("unknown option " + extra);
      throw UsageError("more than one firmware image given ('" + extra + "')");
    }
    throw UsageError("unexpected arguments");
  } catch (const CLI::ParseError& e) {
    throw UsageError(e.what());
  }
  if (o.help || o.version || o.list_profiles) return o;

  if (a.app.count("--console-input")) o.console_input = option_escapes(a.typed.console_input, "--console-input");
  if (a.app.count("--server")) check_server(o, a.typed.server);
  if (a.app.count("--until")) {
    o.until_expect = a.typed.until == "expect";
    o.until_idle = a.typed.until == "idle" || o.until_expect;
    if (!o.until_idle) o.until_time = parse_seconds(a.typed.until, "--until");
  }
  // The checks are steps of their own, in the order they were given.
  const struct {
    const char* option;
    const std::vector<std::string>* texts;
    Step::Kind kind;
    Stream stream;
  } checks[] = {{"--expect-console", &a.typed.expect_console, Step::Kind::Expect, Stream::Console},
                {"--expect-module", &a.typed.expect_module, Step::Kind::Expect, Stream::Module},
                {"--expect-server", &a.typed.expect_server, Step::Kind::Expect, Stream::Server},
                {"--fail-console", &a.typed.fail_console, Step::Kind::FailOn, Stream::Console}};
  std::size_t taken[std::size(checks)] = {};
  for (auto arg = args.begin(); arg != args.end() && *arg != "--"; ++arg) {
    for (std::size_t k = 0; k < std::size(checks); ++k) {
      const std::string option = checks[k].option;
      if (*arg != option && arg->rfind(option + "=", 0) != 0) continue;
      if (taken[k] == checks[k].texts->size()) break;  // a value that happens to look like the option
      Step step;
      step.kind = checks[k].kind;
      step.stream = checks[k].stream;
      step.text = option_escapes((*checks[k].texts)[taken[k]++], option);
      step.origin = option;
      if (step.text.empty()) throw UsageError(option + ": the text is empty");
      o.checks.push_back(std::move(step));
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
  if (a.app.count("--max-time")) o.max_time = parse_seconds(a.typed.max_time, "--max-time");
  if (a.app.count("--gdb")) {
    const std::string& v = a.typed.gdb;
    unsigned long port = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), port);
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
