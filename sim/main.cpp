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
#include "sim/board.h"
#include "sim/console_input.h"
#include "sim/console_output.h"
#include "sim/options.h"
#include "sim/outputs.h"
#include "sim/progress.h"
#include "sim/recorders.h"
#include "sim/report.h"
#include "sim/signals.h"
#include "sim/terminal.h"
#include "sim/text.h"

#ifndef BOARD_SIM_DEFAULT_FIRMWARE
#define BOARD_SIM_DEFAULT_FIRMWARE "build/target/firmware/STM32F10x/firmware.elf"
#endif

namespace {

constexpr int kExitOk = 0, kExitLimit = 1, kExitUsage = 2, kExitFault = 3;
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
  std::optional<sim::OutputFile> transcript, vcd, report;

  explicit Outputs(const sim::Options& opt) {
    if (!opt.transcript.empty()) transcript.emplace("--transcript", opt.transcript);
    if (!opt.vcd.empty()) vcd.emplace("--vcd", opt.vcd);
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
  Scripted,  // --console-input
  Terminal,  // stdin is a terminal: the operator types, raw mode
  Stream,    // stdin is a pipe or a file: typed as it arrives, until its end
};

ConsoleSource console_source(const sim::Options& opt) {
  if (opt.console_input) return ConsoleSource::Scripted;
  return isatty(STDIN_FILENO) ? ConsoleSource::Terminal : ConsoleSource::Stream;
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
  if (opt.list_profiles) {
    for (const auto& p : module::profile_list()) std::cout << p.syntax << "\t" << p.description << "\n";
    return kExitOk;
  }
  std::string error;
  const auto profile = module::parse_profile(opt.module_profile, &error);
  if (!profile) {
    error_line("--module: " + error);
    return kExitUsage;
  }
  auto server = module::parse_endpoint(opt.server, &error);
  if (!server || !server->is_loopback()) {
    error_line("--server: " + (server ? std::string("not a loopback address") : error));
    return kExitUsage;
  }

  std::optional<sim::ElfImage> image;
  std::unique_ptr<sim::Board> board;
  try {
    image = sim::ElfImage::load(opt.firmware);
    board = std::make_unique<sim::Board>(*image);
    if (opt.guard) board->enable_guard();
  } catch (const sim::ElfError& e) {
    error_line(e.what());
    return kExitUsage;
  } catch (const sim::SimError& e) {
    error_line(e.what());
    return kExitUsage;
  }
  auto& dev = board->device();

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

  // Lines: recorder, console on USART1, the module on USART2.
  sim::LineRecorder lines;
  lines.attach(dev.usart1(), dev.usart2());
  sim::ConsoleOutput console_out(STDOUT_FILENO, isatty(STDOUT_FILENO) && !opt.raw_console);
  sim::ConsolePort console(dev.scheduler(), dev.usart1(), [&console_out](std::uint8_t byte) { console_out.put(byte); });
  module::UsartLineOut modem_line(dev.usart2());
  module::Em310Options mo;
  mo.profile = *profile;
  mo.server = *server;
  mo.redirect_loopback = opt.server_given;
  mo.log = [](std::string_view line) { std::cerr << "module: " << line << "\r\n"; };
  std::unique_ptr<module::Em310Model> modem;
  try {
    modem = std::make_unique<module::Em310Model>(dev.scheduler(), modem_line, std::move(mo));
  } catch (const std::exception& e) {
    error_line(std::string("module: ") + e.what());
    return kExitUsage;
  }
  dev.usart2().attach_peer(modem.get());

  // Console input: scripted, the operator's terminal, or whatever stdin is.
  const ConsoleSource source = console_source(opt);
  std::optional<sim::RawTerminal> raw;
  std::optional<sim::ConsoleInput> typed;
  if (source == ConsoleSource::Scripted) {
    console.type(*opt.console_input);
  } else {
    if (source == ConsoleSource::Terminal) {
      raw.emplace(STDIN_FILENO);
      std::cerr << "board-sim: the terminal is the console; Ctrl-] ends the run\r\n";
    }
    sim::ConsoleInput::Hooks hooks;
    hooks.keep_reading = [&board] {
      if (sim::StopSignals::received() == 0) return true;
      board->stop();
      return false;
    };
    hooks.escape = [&board] { board->stop(); };
    typed.emplace(dev.scheduler(), console, STDIN_FILENO, source == ConsoleSource::Terminal, std::move(hooks));
  }
  board->on_usart_write([&console] { console.poll(); });

  sim::ProgressLine progress(opt.progress);
  board->on_slice([&] {
    if (sim::StopSignals::received() != 0) board->stop();
    if (progress.due()) progress.show(dev.now(), modem->state());
  });

  sim::RunLimits limits;
  limits.until_idle = opt.until_idle;
  limits.until_time = opt.until_time;
  limits.max_time = opt.max_time;
  const sim::RunEnd end = board->run(limits);
  raw.reset();
  progress.clear();

  const int signal = end == sim::RunEnd::Stopped ? sim::StopSignals::received() : 0;
  int status = kExitOk;
  if (end == sim::RunEnd::Fault) status = kExitFault;
  else if (end == sim::RunEnd::MaxTime) status = kExitLimit;
  else if (signal != 0) status = kExitSignalBase + signal;

  const auto stats = board->stats();
  const std::string end_name = signal != 0 ? "interrupted" : sim::to_string(end);
  std::fprintf(stderr, "board-sim: run ended (%s%s%s) at %.6f s virtual time after %llu instructions\n",
               end_name.c_str(), signal != 0 ? " by SIG" : "", signal != 0 ? sigabbrev_np(signal) : "",
               static_cast<double>(dev.now()) / 1e12, static_cast<unsigned long long>(stats.instructions));
  if (end == sim::RunEnd::MaxTime)
    std::fprintf(stderr, "board-sim: --max-time reached before the firmware went idle\n");
  if (board->fault()) std::cerr << sim::describe_fault(*board->fault(), *board);
  std::optional<std::vector<std::uint8_t>> received;
  if (sink) {
    // The sink reads on its own thread: give the bytes the module has sent time to land.
    if (modem->tcp_bytes_sent() > 0 && signal == 0)
      sink->wait_for_bytes(modem->tcp_bytes_sent(), std::chrono::seconds(3));
    const auto bytes = sink->received();
    received = bytes;
    std::cerr << "server received " << bytes.size() << " bytes: " << printable(bytes) << "\n";
  }

  // Every output is completed even when another one fails; any failure is exit status 2.
  bool written = true;
  if (outputs->transcript) lines.write_transcript(outputs->transcript->stream());
  written &= close_checked(outputs->transcript);
  if (outputs->vcd) lines.write_vcd(outputs->vcd->stream(), dev.now());
  written &= close_checked(outputs->vcd);
  if (!console_out.finish()) {
    error_line(console_out.error());
    written = false;
  }
  if (!written) status = kExitUsage;
  if (outputs->report) {
    sim::ReportInput in;
    in.image = opt.firmware;
    in.module_profile = opt.module_profile;
    in.end = end_name;
    in.signal = signal;
    in.exit_status = status;
    in.virtual_time = dev.now();
    in.stats = stats;
    in.stack = board->stack_use();
    in.lines = &lines;
    in.fault = board->fault() ? &*board->fault() : nullptr;
    in.module_state = modem->state();
    in.server_received = received;
    in.guard = opt.guard;
    sim::write_report(outputs->report->stream(), in, *board);
    if (!close_checked(outputs->report)) status = kExitUsage;
  }
  dev.usart1().attach_peer(nullptr);
  dev.usart2().attach_peer(nullptr);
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
