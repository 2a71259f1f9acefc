// module-sim: the GPRS module model on its own, on a line to the outside (a
// pseudo-terminal, a loopback TCP socket or a terminal device), timed by the
// wall clock at the line's rate. A real board's USART on a USB-serial adapter,
// or a simulated board on a pty, talks to the scripted module. Messages go to
// stderr; with --serve, what the TCP server receives goes to stdout. Runs until
// SIGINT or SIGTERM (exit 0).
#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "device/scheduler.h"
#include "module/em310.h"
#include "module/endpoint.h"
#include "module/line_out.h"
#include "module/lines/line.h"
#include "module/lines/tcp_line.h"
#include "module/profile.h"
#include "module/tcp_sink.h"

namespace {

// The three exit statuses named in the --help footer.
constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

// Filled by parse(): address is parsed from line, server_endpoint from server (after the localhost
// rewrite).
struct Command {
  std::string line;
  lines::LineAddress address;
  std::string profile = "default";
  std::string script;
  std::string server = module::kDefaultServer.to_string();
  module::Endpoint server_endpoint;
  // Whether --server was on the command line; run() uses it to decide whether the model redirects
  // loopback connections.
  bool server_given = false;
  bool serve = false;
  std::string transcript;
  std::uint64_t baud = module::kBaud;
  bool version = false;
};

void say(std::string_view text) { std::cerr << "module-sim: " << text << '\n'; }

std::optional<int> parse(int argc, char** argv, Command& c) {
  CLI::App app{"The GPRS module model on its own, on a pseudo-terminal, a loopback TCP port or a serial\n"
               "device, timed by the wall clock at the line's rate. Runs until SIGINT or SIGTERM.",
               "module-sim"};
  // With TakeLast, an option given twice keeps its last value rather than failing.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--line", c.line,
                 "pty (its path is printed), tcp:[127.0.0.1:]PORT (loopback, one client at a time; 0 picks a "
                 "port) or serial:DEVICE (set raw 8N1 at --baud, no flow control)")
      ->type_name("LINE");
  auto* profile = app.add_option("--module", c.profile, "the module's profile (default: default)")->type_name("PROFILE");
  app.add_option("--module-script", c.script, "the module's behaviour from a YAML script instead of a profile")
      ->type_name("FILE")
      ->excludes(profile);
  app.add_option("--server", c.server, "loopback endpoint AT%IPOPEN connects to (default 127.0.0.1:52130)")
      ->type_name("HOST:PORT");
  app.add_flag("--serve", c.serve, "also run a TCP sink there, its bytes on stdout (port 0: a free one, then used)");
  app.add_option("--transcript", c.transcript, "every byte on the line with its wall-clock time and direction")
      ->type_name("FILE");
  app.add_option("--baud", c.baud, "the line's rate in bit/s, 50 to 4000000, 8N1 (default 9600)")
      ->type_name("N")
      ->check(CLI::Range(std::uint64_t{50}, std::uint64_t{4000000}).description(""));
  app.add_flag("--version", c.version, "print the version and exit");
  app.footer("\nExit status: 0 stopped by a signal, 1 the line, the profile or the server could not be set up\n"
             "or the serial device hung up, 2 bad arguments.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    say(std::string(e.what()) + " (see module-sim --help)");
    return kExitUsage;
  }
  if (c.version) {
    // MODULE_SIM_VERSION must expand to a string literal, since it is joined to the text at
    // compile time.
    std::cout << "module-sim " MODULE_SIM_VERSION "\n";
    return kExitOk;
  }
  if (c.line.empty()) {
    say("--line is required: pty, tcp:[127.0.0.1:]PORT or serial:DEVICE (see module-sim --help)");
    return kExitUsage;
  }
  try {
    c.address = lines::parse_line_address(c.line);
  } catch (const lines::LineError& e) {
    say(std::string("--line: ") + e.what());
    return kExitUsage;
  }
  // Only a serial device needs a termios speed here: a pty keeps its rate when there is none, and
  // a socket has no rate.
  if (c.address.kind == lines::LineAddress::Kind::Serial && !lines::termios_speed(c.baud)) {
    say("--baud: " + std::to_string(c.baud) + " is not a standard rate a serial device can be set to (e.g. 9600, 115200)");
    return kExitUsage;
  }
  c.server_given = app.count("--server") > 0;
  if (c.server.starts_with("localhost:")) c.server = "127.0.0.1" + c.server.substr(9);
  std::string error;
  const auto server = module::parse_endpoint(c.server, &error);
  if (!server) {
    say("--server: " + error);
    return kExitUsage;
  }
  if (!server->is_loopback()) {
    say("--server: " + c.server + " is not on loopback (127.0.0.0/8); only loopback is used");
    return kExitUsage;
  }
  c.server_endpoint = *server;
  // No value means "go on and run"; a value is the exit status to return at once.
  return std::nullopt;
}

// The model's transmit side: a frame started now is on the far side when its
// stop bit is over, so the byte is written to the line then.
class LineWriter final : public module::LineOut {
 public:
  LineWriter(device::Scheduler& scheduler, lines::Line& line, std::function<void(std::uint8_t)> on_byte)
      : scheduler_(scheduler), line_(line), on_byte_(std::move(on_byte)) {}
  // The transcript sees the byte when its frame starts; the send to the line waits until the
  // frame's duration has passed.
  void start_frame(const device::UartFrame& frame) override {
    on_byte_(frame.data);
    scheduler_.after(device::frame_duration(frame), [this, byte = frame.data] {
      // send() returns 0 when nobody takes the byte (no TCP client, a full buffer), which is
      // counted for the final summary.
      if (line_.send(std::span(&byte, 1)) == 0) ++dropped_;
    });
  }
  std::uint64_t dropped() const { return dropped_; }

 private:
  device::Scheduler& scheduler_;
  lines::Line& line_;
  std::function<void(std::uint8_t)> on_byte_;
  std::uint64_t dropped_ = 0;
};

class Transcript {
 public:
  explicit Transcript(const std::string& path) {
    if (path.empty()) return;
    out_.open(path);
    if (!out_) throw std::runtime_error("--transcript: cannot write " + path);
    out_ << "# wall-clock time (s)  direction  byte\n";
  }
  void byte(device::Picoseconds at, const char* direction, std::uint8_t c) {
    if (!out_.is_open()) return;
    char text[80];
    // Picoseconds to seconds for the transcript's "%.6f" column.
    const double seconds = static_cast<double>(at) / static_cast<double>(device::kPicosecondsPerSecond);
    // Printable ASCII also shows as a character; other bytes only in hex.
    if (c >= 0x20 && c < 0x7F)
      std::snprintf(text, sizeof text, "%.6f  %s  0x%02X '%c'\n", seconds, direction, c, static_cast<char>(c));
    else
      std::snprintf(text, sizeof text, "%.6f  %s  0x%02X\n", seconds, direction, c);
    out_ << text;
    out_.flush();  // a run ends by a signal: what is written is there
  }

 private:
  std::ofstream out_;
};

int run(const Command& c, lines::StopSignals& stop) {
  module::Em310Options options;
  options.baud = c.baud;
  // --module-script excludes --module on the command line, so a given script always wins over the
  // profile.
  options.profile = c.script.empty() ? module::load_profile(c.profile) : module::load_script_file(c.script);
  const module::Endpoint* server = &c.server_endpoint;
  options.server = *server;
  options.redirect_loopback = c.server_given;
  options.log = [](std::string_view text) { say(text); };

  std::unique_ptr<module::TcpSink> sink;
  if (c.serve) {
    module::TcpSinkOptions so;
    so.address = server->address;
    so.port = server->port;
    so.on_data = [](std::span<const std::uint8_t> chunk) {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
      std::fflush(stdout);
    };
    so.on_event = [](std::string_view text) { say("server: " + std::string(text)); };
    try {
      sink = std::make_unique<module::TcpSink>(std::move(so));
    } catch (const std::exception& e) {
      throw std::runtime_error("--serve: cannot listen on " + server->to_string() + ": " + e.what());
    }
    // Port 0 lets the sink choose a free port; the model is pointed at that port and told to
    // redirect, so that AT%IPOPEN reaches this sink.
    if (server->port == 0) {
      options.server = sink->endpoint();
      options.redirect_loopback = true;
    }
    say("server listening on " + sink->endpoint().to_string());
  }

  Transcript transcript(c.transcript);
  const auto& address = c.address;
  // A LineError from here reaches main's catch and ends the run with exit status 1.
  auto line = lines::open_line(address, c.baud);
  line->on_event = [](std::string_view text) { say(text); };
  switch (address.kind) {
    case lines::LineAddress::Kind::Pty:
      say("module line on " + line->where());
      break;
    case lines::LineAddress::Kind::Tcp:
      say("module line listening on " + line->where());
      break;
    case lines::LineAddress::Kind::Serial:
      say("module line on " + line->where() + " at " + std::to_string(c.baud) + " baud 8N1");
      break;
  }

  // Virtual time is the wall-clock time since the start.
  device::Scheduler scheduler;
  const auto start = std::chrono::steady_clock::now();
  // Nanoseconds times 1000 give picoseconds: 1.5 ms since the start is 1,500,000,000 ps.
  auto wall_now = [&] {
    return static_cast<device::Picoseconds>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() * 1000);
  };
  // The callback holds transcript and scheduler by reference; both are declared before the writer
  // and outlive it.
  LineWriter writer(scheduler, *line, [&](std::uint8_t b) { transcript.byte(scheduler.now(), "module->line", b); });
  module::Em310Model model(scheduler, writer, options);
  // The time one whole frame takes on the wire at the line's rate.
  const device::Picoseconds frame_time = device::bit_time_for_baud(c.baud) * device::kFrameBits;
  device::Picoseconds receive_free_at = 0;  // when the model's receiver can take the next frame

  std::vector<std::uint8_t> received;
  for (;;) {
    // Due events run first, so the next event time below is in the future or absent.
    scheduler.advance_to(wall_now());
    std::optional<std::chrono::nanoseconds> timeout;
    if (const auto next = scheduler.next_event_time())
      timeout = std::chrono::nanoseconds(*next > scheduler.now() ? (*next - scheduler.now()) / 1000 : 0);
    const auto result = lines::wait_for_line(*line, stop, timeout);
    if (result == lines::WaitResult::Stopped) break;
    // On a timeout the loop goes round, and advance_to() at its top runs the events that fell due.
    if (result != lines::WaitResult::Input) continue;
    received.clear();
    line->receive(received);
    scheduler.advance_to(wall_now());
    // A burst (from a pty or a socket, which have no rate) reaches the model
    // one frame after another, as over the wire.
    for (const std::uint8_t byte : received) {
      // Each byte starts no earlier than now and no earlier than one frame after the previous one:
      // three bytes read at once at time T, with the receiver idle, reach the model at T, T+f and
      // T+2f.
      const device::Picoseconds at = std::max(scheduler.now(), receive_free_at + frame_time);
      receive_free_at = at;
      // The event captures by reference the model, transcript, scheduler and command, all of which
      // live until run() returns.
      scheduler.at(at, [&, byte] {
        transcript.byte(scheduler.now(), "line->module", byte);
        model.on_frame_from_device({byte, device::bit_time_for_baud(c.baud)});
      });
    }
    // Runs events due at exactly now, such as the first byte of a burst whose time is now.
    scheduler.advance_to(scheduler.now());
  }
  // Reached only through a stop signal; the counts describe the whole run.
  std::string summary = "stopping, " + std::to_string(model.command_count()) + " command lines heard";
  if (writer.dropped()) summary += ", " + std::to_string(writer.dropped()) + " bytes sent with nobody to take them";
  if (sink) summary += ", server received " + std::to_string(sink->bytes_received()) + " bytes";
  say(summary);
  return kExitOk;
}

}  // namespace

int main(int argc, char** argv) {
  // A closed stdout (--serve into a pipe whose reader left) is a write error, not a death.
  std::signal(SIGPIPE, SIG_IGN);
  Command command;
  if (const auto status = parse(argc, argv, command)) return *status;
  try {
    // Before any thread (the TCP sink's) starts, so that it inherits the mask.
    lines::StopSignals stop;
    // Exceptions from run() arrive here, including a LineError from receive() when a serial device
    // hangs up, and give exit status 1.
    return run(command, stop);
  } catch (const std::exception& e) {
    say(e.what());
    return kExitFailed;
  }
}
