// board-sim: runs the firmware image on the simulated board.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>

#include "device/usart.h"
#include "module/em310.h"
#include "module/profile.h"
#include "module/tcp_sink.h"
#include "module/usart_line_out.h"
#include "sim/cli/console_output.h"
#include "sim/cli/options.h"
#include "sim/cli/outputs.h"
#include "sim/cli/progress.h"
#include "sim/cli/signals.h"
#include "sim/cli/terminal.h"
#include "sim/core/board.h"
#include "sim/gdb/server.h"
#include "sim/gdb/target.h"
#include "sim/observe/fault_text.h"
#include "sim/observe/report.h"
#include "sim/observe/scenario.h"
#include "sim/observe/server_stream.h"
#include "sim/observe/text.h"
#include "sim/observe/trace.h"
#include "sim/observe/transcript.h"
#include "sim/observe/vcd.h"
#include "sim/run/console_input.h"
#include "sim/run/world.h"

#ifndef BOARD_SIM_DEFAULT_FIRMWARE
#define BOARD_SIM_DEFAULT_FIRMWARE "build/target/firmware/STM32F10x/firmware.elf"
#endif

namespace {

constexpr int kExitOk = 0, kExitLimit = 1, kExitUsage = 2, kExitFault = 3, kExitExpect = 4;
constexpr int kExitSignalBase = 128;  // interrupted by signal N: 128 + N

// One line on stderr, whatever bytes the message quotes.
void error_line(const std::string& message) { std::cerr << "board-sim: " << sim::printable_text(message) << "\n"; }

std::string printable(const std::vector<std::uint8_t>& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char t[8];
      std::snprintf(t, sizeof t, c == '\r' ? "\\r" : c == '\n' ? "\\n" : c == '\\' ? "\\\\" : "\\x%02X", c);
      out += t;
    }
  }
  return out;
}

// The files asked for, opened before the run so that a bad path stops it at once.
struct Outputs {
  std::optional<sim::OutputFile> transcript, vcd, trace, report;

  explicit Outputs(const sim::Options& opt) {
    if (!opt.transcript.empty()) transcript.emplace("--transcript", opt.transcript);
    if (!opt.vcd.empty()) vcd.emplace("--vcd", opt.vcd);
    if (!opt.trace.empty()) trace.emplace("--trace", opt.trace);
    if (!opt.report.empty()) report.emplace("--report", opt.report);
  }
};

// Closes `file` if it is open; false (after one line on stderr) if anything written to it was lost.
bool close_checked(std::optional<sim::OutputFile>& file) {
  if (!file || file->close()) return true;
  error_line(file->error());
  return false;
}

// Where the console's input comes from.
enum class ConsoleSource {
  Scripted,  // --console-input or a scenario
  Terminal,  // stdin is a terminal: the operator types, raw mode
  Stream,    // stdin is a pipe or a file: typed as it arrives, until its end
};

ConsoleSource console_source(const sim::Options& opt) {
  // A scenario types on the console itself: stdin is not read then.
  if (opt.console_input || !opt.scenario.empty()) return ConsoleSource::Scripted;
  return isatty(STDIN_FILENO) ? ConsoleSource::Terminal : ConsoleSource::Stream;
}

// The debugger drives the run on 127.0.0.1:`port`; `world` is the world it
// ends with. False (after one line on stderr) if no client could be served.
bool serve_debugger(std::uint16_t port, const sim::gdb::Target::WorldFactory& make_world,
                    std::unique_ptr<sim::World>& world, const sim::RunLimits& limits, sim::RunEnd& end) {
  std::optional<sim::gdb::Server> server;
  try {
    server.emplace(port);
  } catch (const std::exception& e) {
    error_line(std::string("--gdb: ") + e.what());
    return false;
  }
  std::cerr << "board-sim: gdb server listening on 127.0.0.1:" << server->port() << std::endl;
  sim::gdb::Target target(make_world, std::move(world), limits);
  if (!server->accept_client()) {
    error_line("--gdb: accepting the client failed");
    return false;
  }
  end = target.serve(*server);
  world = target.release_world();
  return true;
}

int run(int argc, char** argv) {
  // From here on SIGINT, SIGTERM and SIGHUP end the run cleanly instead of the process.
  sim::StopSignals stop_signals;

  sim::Options opt;
  try {
    opt = sim::parse_options(std::vector<std::string>(argv + 1, argv + argc), BOARD_SIM_DEFAULT_FIRMWARE);
  } catch (const sim::UsageError& e) {
    error_line(std::string(e.what()) + " (see board-sim --help)");
    return kExitUsage;
  }
  if (opt.help) {
    std::cout << sim::usage_text();
    return kExitOk;
  }
  if (opt.version) {
    std::cout << sim::version_text();
    return kExitOk;
  }
  std::optional<module::Profile> profile;
  try {
    if (opt.list_profiles) {
      for (const auto& p : module::profile_list()) std::cout << p.syntax << "\t" << p.description << "\t" << p.path << "\n";
      return kExitOk;
    }
    if (!opt.module_script.empty() && opt.module_profile != "default") {
      error_line("--module-script: give a script's base profiles with 'extends:' in the script, not with --module");
      return kExitUsage;
    }
    profile = opt.module_script.empty() ? module::load_profile(opt.module_profile)
                                        : module::load_script_file(opt.module_script);
  } catch (const module::ScriptError& e) {
    error_line((opt.module_script.empty() ? "--module: " : "--module-script: ") + std::string(e.what()));
    return kExitUsage;
  }
  std::string error;
  auto server = module::parse_endpoint(opt.server, &error);
  if (!server || !server->is_loopback()) {
    error_line("--server: " + (server ? std::string("not a loopback address") : error));
    return kExitUsage;
  }

  // Expectations: the flags are steps of their own, before the scenario file's.
  sim::Scenario scenario{opt.checks};
  if (!opt.scenario.empty()) {
    try {
      const auto file = sim::load_scenario(opt.scenario);
      scenario.steps.insert(scenario.steps.end(), file.steps.begin(), file.steps.end());
    } catch (const sim::ScenarioError& e) {
      error_line(std::string("--scenario: ") + e.what());
      return kExitUsage;
    }
  }
  if (opt.until_expect && !scenario.has_expectations()) {
    error_line("--until expect: nothing to wait for (no --expect-* flag, no wait or expect step)");
    return kExitUsage;
  }

  std::optional<sim::ElfImage> image;
  try {
    image = sim::ElfImage::load(opt.firmware);
  } catch (const sim::ElfError& e) {
    error_line(e.what());
    return kExitUsage;
  }

  std::optional<Outputs> outputs;
  try {
    outputs.emplace(opt);
  } catch (const sim::OutputError& e) {
    error_line(e.what());
    return kExitUsage;
  }

  // The far end of the module's TCP bridge, if asked for.
  std::unique_ptr<module::TcpSink> sink;
  if (opt.serve) {
    try {
      module::TcpSinkOptions so;
      so.address = server->address;
      so.port = server->port;
      sink = std::make_unique<module::TcpSink>(std::move(so));
      if (server->port == 0) {
        // An ephemeral port: the module connects to wherever the sink listens.
        server = sink->endpoint();
        opt.server_given = true;
      }
    } catch (const std::exception& e) {
      error_line("--serve: cannot listen on " + server->to_string() + ": " + e.what());
      return kExitUsage;
    }
  }

  // The board with the console on USART1 and the module on USART2. The
  // transcript and the VCD stream to their files as the run goes.
  std::optional<sim::TranscriptWriter> transcript;
  std::optional<sim::VcdWriter> vcd;
  std::unique_ptr<sim::ScenarioRunner> checks;  // expectations and scenario steps, if any
  sim::ConsoleOutput console_out(STDOUT_FILENO, isatty(STDOUT_FILENO) && !opt.raw_console);
  std::function<void()> on_module_event;
  std::function<void(std::uint8_t)> on_console_byte;
  sim::WorldOptions wo;
  wo.profile = *profile;
  wo.server = *server;
  wo.redirect_loopback = opt.server_given;
  wo.guard = opt.guard;
  wo.timing = opt.timing;
  wo.fast_forward = opt.fast_forward;
  wo.console_output = [&](std::uint8_t byte) {
    console_out.put(byte);
    if (on_console_byte) on_console_byte(byte);
  };
  wo.module_log = [&on_module_event](std::string_view line) {
    std::cerr << "module: " << line << "\r\n";
    if (on_module_event) on_module_event();
  };
  if (outputs->transcript) wo.line_sinks.push_back(&transcript.emplace(outputs->transcript->stream()));
  if (outputs->vcd) wo.line_sinks.push_back(&vcd.emplace(outputs->vcd->stream()));

  // Console input: scripted, the operator's terminal, or whatever stdin is.
  const ConsoleSource source = console_source(opt);
  std::optional<sim::RawTerminal> raw;
  if (source == ConsoleSource::Scripted) {
    wo.console_input = opt.console_input;
  } else {
    if (source == ConsoleSource::Terminal) {
      raw.emplace(STDIN_FILENO);
      std::cerr << "board-sim: the terminal is the console; Ctrl-] ends the run\r\n";
    }
    wo.console_fd = STDIN_FILENO;
    wo.console_terminal = source == ConsoleSource::Terminal;
    wo.keep_reading = [] { return sim::StopSignals::received() == 0; };
  }

  // With the debugger the world is built again for each re-execution, from the journal.
  std::optional<sim::Journal> journal;
  if (opt.gdb_port) journal.emplace();
  std::function<void(sim::World&)> on_slice;
  auto make_world = [&] {
    auto w = std::make_unique<sim::World>(*image, wo, journal ? &*journal : nullptr);
    w->on_slice([&on_slice, wp = w.get()] { on_slice(*wp); });
    return w;
  };
  std::unique_ptr<sim::World> world;
  try {
    world = make_world();
  } catch (const sim::SimError& e) {
    error_line(e.what());
    return kExitUsage;
  } catch (const std::exception& e) {
    error_line(std::string("module: ") + e.what());
    return kExitUsage;
  }
  std::optional<sim::TraceWriter> trace;
  if (outputs->trace) trace.emplace(outputs->trace->stream(), world->board());

  // The streams the checks watch: the console, the module line, the server.
  std::optional<sim::PeerTap> module_tap;
  std::optional<sim::ServerStream> server_stream;
  auto feed_server = [&](bool final) {
    for (std::uint8_t byte : server_stream->take(final)) checks->feed(sim::Stream::Server, byte, world->board().device().now());
  };
  if (!scenario.steps.empty()) {
    auto& dev = world->board().device();
    checks = std::make_unique<sim::ScenarioRunner>(
        std::move(scenario), dev.scheduler(),
        sim::ScenarioRunner::Actions{[&world](const std::string& text) { world->console().type(text); },
                                     [&world] { world->board().stop(); }},
        opt.until_expect);
    on_console_byte = [&](std::uint8_t byte) { checks->feed(sim::Stream::Console, byte, dev.now()); };
    module_tap.emplace(world->modem(), module::kBaud,
                       [&](std::uint8_t byte) { checks->feed(sim::Stream::Module, byte, dev.now()); });
    dev.usart2().attach_peer(&*module_tap);
    server_stream.emplace(world->modem(), sink.get());
    on_module_event = [&] { feed_server(false); };
  }
  if (checks) checks->start();

  sim::ProgressLine progress(opt.progress);
  on_slice = [&](sim::World& w) {
    if (sim::StopSignals::received() != 0) w.board().stop();
    if (server_stream) feed_server(false);
    if (progress.due()) progress.show(w.board().device().now(), w.modem().state());
  };

  sim::RunLimits limits;
  limits.until_idle = opt.until_idle;
  limits.until_time = opt.until_time;
  limits.max_time = opt.max_time;
  sim::RunEnd end;
  if (opt.gdb_port) {
    if (!serve_debugger(*opt.gdb_port, make_world, world, limits, end)) return kExitUsage;
  } else {
    end = world->run(limits);
  }
  raw.reset();
  progress.clear();

  sim::Board& board = world->board();
  auto& dev = board.device();
  auto& modem = world->modem();
  const int signal = end == sim::RunEnd::Stopped ? sim::StopSignals::received() : 0;
  int status = kExitOk;
  if (end == sim::RunEnd::Fault) status = kExitFault;
  else if (end == sim::RunEnd::MaxTime || end == sim::RunEnd::Waiting) status = kExitLimit;
  else if (signal != 0) status = kExitSignalBase + signal;

  const auto stats = board.stats();
  std::string end_name = signal != 0 ? "interrupted" : sim::to_string(end);
  // A run that the checks stopped ended for their sake.
  if (end == sim::RunEnd::Stopped && signal == 0 && checks && checks->stopped_run())
    end_name = checks->failed() ? "expectation failed" : "expectations met";
  std::fprintf(stderr, "board-sim: run ended (%s%s%s) at %.6f s virtual time after %llu instructions\n",
               end_name.c_str(), signal != 0 ? " by SIG" : "", signal != 0 ? sigabbrev_np(signal) : "",
               static_cast<double>(dev.now()) / 1e12, static_cast<unsigned long long>(stats.instructions));
  if (end == sim::RunEnd::MaxTime)
    std::fprintf(stderr, "board-sim: --max-time reached before the firmware went idle\n");
  const std::string waiting_at = end == sim::RunEnd::Waiting ? board.describe(board.waiting_at()) : "";
  if (end == sim::RunEnd::Waiting)
    std::cerr << "board-sim: the firmware waits at " << waiting_at << " for an interrupt that nothing is left to raise\n";
  if (board.fault()) std::cerr << sim::describe_fault(*board.fault(), board);
  std::optional<module::SinkRecord> received;
  if (sink) {
    // The sink reads on its own thread: give the bytes the module has sent time to land.
    if (modem.tcp_bytes_sent() > 0 && signal == 0)
      sink->wait_for_bytes(modem.tcp_bytes_sent(), std::chrono::seconds(3));
    received = sink->record();
    std::cerr << "server received " << received->bytes << " bytes: " << printable(received->head);
    if (received->skipped() != 0) std::cerr << " [... " << received->skipped() << " bytes ...] ";
    std::cerr << printable(received->tail) << "\n";
  }
  if (checks) {
    if (server_stream) feed_server(true);
    checks->finish(dev.now());
    for (const auto& line : checks->describe()) error_line(line);
    if (checks->failed() && (status == kExitOk || status == kExitLimit)) status = kExitExpect;
  }

  // Every output is completed even when another one fails; any failure is exit status 2.
  bool written = true;
  written &= close_checked(outputs->transcript);
  if (vcd) vcd->finish(dev.now());
  written &= close_checked(outputs->vcd);
  trace.reset();
  written &= close_checked(outputs->trace);
  if (!console_out.finish()) {
    error_line(console_out.error());
    written = false;
  }
  if (!written) status = kExitUsage;
  if (outputs->report) {
    sim::ReportInput in;
    in.image = opt.firmware;
    in.module_profile = opt.module_script.empty() ? opt.module_profile : opt.module_script;
    in.end = end_name;
    in.signal = signal;
    in.exit_status = status;
    in.virtual_time = dev.now();
    in.stats = stats;
    in.stack = board.stack_use();
    in.lines = &world->lines();
    in.fault = board.fault() ? &*board.fault() : nullptr;
    in.module_state = modem.state();
    if (received) {
      in.server_received_bytes = received->bytes;
      in.server_received = received->head;
      auto& rest = received->skipped() == 0 ? *in.server_received : in.server_received_tail;
      rest.insert(rest.end(), received->tail.begin(), received->tail.end());
    }
    in.guard = opt.guard;
    in.waiting_at = waiting_at;
    if (checks) in.expectations_json = checks->to_json();
    sim::write_report(outputs->report->stream(), in, board);
    if (!close_checked(outputs->report)) status = kExitUsage;
  }
  dev.usart1().attach_peer(nullptr);
  dev.usart2().attach_peer(nullptr);
  on_module_event = nullptr;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    error_line(e.what());
    return kExitUsage;
  }
}
