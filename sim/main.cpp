// board-sim: runs the firmware image on the simulated board. Wiring only: the
// command line (sim/cli) builds a run (sim/run), which runs on its own or
// under the debugger (sim/gdb); closing it writes the outputs and gives the
// exit status.
#include <unistd.h>

#include <iostream>
#include <optional>

#include "module/profile.h"
#include "sim/cli/closing.h"
#include "sim/cli/console_output.h"
#include "sim/cli/messages.h"
#include "sim/cli/options.h"
#include "sim/cli/outputs.h"
#include "sim/cli/profile_text.h"
#include "sim/cli/progress.h"
#include "sim/cli/signals.h"
#include "sim/cli/stdin_input.h"
#include "sim/cli/terminal.h"
#include "sim/gdb/session.h"
#include "sim/observe/text.h"
#include "sim/run/run.h"
#include "sim/run/setup.h"

#ifndef BOARD_SIM_DEFAULT_FIRMWARE
#define BOARD_SIM_DEFAULT_FIRMWARE "build/target/firmware/STM32F10x/firmware.elf"
#endif

namespace {

using namespace sim;

// Where the console's input comes from.
enum class ConsoleSource {
  Scripted,  // --console-input or a scenario
  Terminal,  // stdin is a terminal: the operator types, raw mode
  Stream,    // stdin is a pipe or a file: typed as it arrives, until its end
};

ConsoleSource console_source(const Options& opt) {
  // A scenario types on the console itself, and a console on a line reads
  // that line: stdin is not read then.
  if (opt.console_input || !opt.scenario.empty() || opt.console_line != "stdio") return ConsoleSource::Scripted;
  return isatty(STDIN_FILENO) ? ConsoleSource::Terminal : ConsoleSource::Stream;
}

// Prints what --help, --version or --list-profiles ask for; true if one did.
bool answered_at_once(const Options& opt) {
  if (opt.help) std::cout << usage_text();
  else if (opt.version) std::cout << version_text();
  else if (opt.list_profiles)
    std::cout << (opt.list_profiles_of.empty() ? profile_list_text() : layered_profile_text(opt.list_profiles_of));
  return opt.help || opt.version || opt.list_profiles;
}

int run_board_sim(int argc, char** argv) {
  const StdinCheck stdin_check = inspect_stdin();
  // From here on SIGINT, SIGTERM and SIGHUP end the run cleanly instead of the process.
  StopSignals stop_signals;

  Options opt;
  try {
    opt = parse_options(std::vector<std::string>(argv + 1, argv + argc), BOARD_SIM_DEFAULT_FIRMWARE);
  } catch (const UsageError& e) {
    error_line(std::string(e.what()) + " (see board-sim --help)");
    return kExitUsage;
  }
  try {
    if (answered_at_once(opt)) return kExitOk;
  } catch (const module::ScriptError& e) {
    error_line("--list-profiles: " + std::string(e.what()));
    return kExitUsage;
  }

  const ConsoleSource source = console_source(opt);
  if (source == ConsoleSource::Stream) {
    if (stdin_check.error) {
      error_line(*stdin_check.error);
      return kExitUsage;
    }
    if (stdin_check.warning) error_line("warning: " + *stdin_check.warning);
  }

  std::optional<RunSetup> setup;
  std::optional<OutputFiles> files;
  try {
    setup.emplace(prepare_run(opt));
    if (!setup->image.has_symbols())
      error_line(printable_text(opt.firmware) + ": a " + setup->image.format() +
                 " image without symbols: addresses are given without names");
    files.emplace(opt);
  } catch (const SetupError& e) {
    error_line(e.what());
    return kExitUsage;
  } catch (const OutputError& e) {
    error_line(e.what());
    return kExitUsage;
  }

  // The console: its bytes on stdout; its input scripted, the operator's terminal, or whatever stdin is.
  ProgressLine progress(opt.progress);
  ConsoleOutput console_out(STDOUT_FILENO, isatty(STDOUT_FILENO) && !opt.raw_console);
  if (isatty(STDOUT_FILENO)) console_out.share_screen(&progress);  // one screen for both
  RunHost host;
  // A console on a line to the outside shows its bytes there, not on stdout.
  if (opt.console_line == "stdio") host.console_output = [&console_out](std::uint8_t byte) { console_out.put(byte); };
  host.line_message = [&progress](std::string_view text) {
    progress.clear();
    std::cerr << "board-sim: " << text << "\r\n";
  };
  host.module_log = [&progress](std::string_view line) {
    progress.clear();
    std::cerr << "module: " << line << "\r\n";
  };
  host.stop_requested = [] { return StopSignals::received(); };
  host.on_slice = [&progress](World& w) {
    if (progress.due())
      progress.show(w.board().device().now(), w.module_outside() ? "on the line outside" : w.modem().state());
  };
  std::optional<RawTerminal> raw;
  if (source != ConsoleSource::Scripted) {
    host.console_fd = STDIN_FILENO;
    host.console_terminal = source == ConsoleSource::Terminal;
  }
  if (source == ConsoleSource::Terminal) {
    host.before_world = [&raw] {
      raw.emplace(STDIN_FILENO);
      std::cerr << "board-sim: the terminal is the console; Ctrl-] ends the run\r\n";
    };
  }

  std::optional<Run> run;
  try {
    run.emplace(opt, std::move(*setup), std::move(host), files->make_outputs());
  } catch (const SetupError& e) {
    error_line(e.what());
    return kExitUsage;
  }

  RunEnd end;
  try {
    end = opt.gdb_port ? gdb::debug_run(*run, *opt.gdb_port) : run->execute();
  } catch (const gdb::SessionError& e) {
    error_line(e.what());
    return kExitUsage;
  }
  raw.reset();
  progress.clear();
  const int signal = end == RunEnd::Stopped ? StopSignals::received() : 0;
  return close_run(*run, end, signal, *files, console_out);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run_board_sim(argc, argv);
  } catch (const std::exception& e) {
    sim::error_line(e.what());
    return sim::kExitUsage;
  }
}
