// board-sim: runs the firmware image on the simulated board.
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>

#include "device/usart.h"
#include "module/em310.h"
#include "module/profile.h"
#include "module/tcp_sink.h"
#include "module/usart_line_out.h"
#include "sim/board.h"
#include "sim/gdb_server.h"
#include "sim/gdb_target.h"
#include "sim/options.h"
#include "sim/recorders.h"
#include "sim/world.h"

#ifndef BOARD_SIM_DEFAULT_FIRMWARE
#define BOARD_SIM_DEFAULT_FIRMWARE "build/target/firmware/STM32F10x/firmware.elf"
#endif

namespace {

constexpr int kExitOk = 0, kExitLimit = 1, kExitUsage = 2, kExitFault = 3;
constexpr unsigned char kCtrlRightBracket = 0x1D;

// The terminal in raw mode for as long as this lives.
class RawTerminal {
 public:
  RawTerminal() {
    if (tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios raw = saved_;
    cfmakeraw(&raw);
    raw.c_oflag |= OPOST;  // keep stderr readable
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
  }
  ~RawTerminal() {
    if (active_) tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
  }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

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

int run(int argc, char** argv) {
  sim::Options opt;
  try {
    opt = sim::parse_options(std::vector<std::string>(argv + 1, argv + argc), BOARD_SIM_DEFAULT_FIRMWARE);
  } catch (const sim::UsageError& e) {
    std::cerr << "board-sim: " << e.what() << " (see board-sim --help)\n";
    return kExitUsage;
  }
  if (opt.help) {
    std::cout << sim::usage_text();
    return kExitOk;
  }
  if (opt.list_profiles) {
    for (const auto& p : module::profile_list()) std::cout << p.syntax << "\t" << p.description << "\n";
    return kExitOk;
  }
  std::string error;
  const auto profile = module::parse_profile(opt.module_profile, &error);
  if (!profile) {
    std::cerr << "board-sim: --module: " << error << "\n";
    return kExitUsage;
  }
  auto server = module::parse_endpoint(opt.server, &error);
  if (!server || !server->is_loopback()) {
    std::cerr << "board-sim: --server: " << (server ? "not a loopback address" : error) << "\n";
    return kExitUsage;
  }

  std::optional<sim::ElfImage> image;
  try {
    image = sim::ElfImage::load(opt.firmware);
  } catch (const sim::ElfError& e) {
    std::cerr << "board-sim: " << e.what() << "\n";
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
      std::cerr << "board-sim: --serve: cannot listen on " << server->to_string() << ": " << e.what() << "\n";
      return kExitUsage;
    }
  }

  // The board with the console on USART1 and the module on USART2; built again
  // from the same journal when the debugger steps backwards.
  sim::WorldOptions wo;
  wo.profile = *profile;
  wo.server = *server;
  wo.redirect_loopback = opt.server_given;
  wo.guard = opt.guard;
  wo.console_input = opt.console_input;
  wo.console_output = [](std::uint8_t byte) {
    std::fputc(byte, stdout);
    std::fflush(stdout);
  };
  wo.module_log = [](std::string_view line) { std::cerr << "module: " << line << "\r\n"; };
  sim::Journal journal;
  std::function<void(sim::World&)> on_slice;
  auto make_world = [&] {
    auto w = std::make_unique<sim::World>(*image, wo, journal);
    w->on_slice([&on_slice, wp = w.get()] { on_slice(*wp); });
    return w;
  };
  std::unique_ptr<sim::World> world;
  try {
    world = make_world();
  } catch (const sim::SimError& e) {
    std::cerr << "board-sim: " << e.what() << "\n";
    return kExitUsage;
  } catch (const std::exception& e) {
    std::cerr << "board-sim: module: " << e.what() << "\n";
    return kExitUsage;
  }

  // Console input: scripted, or the terminal (raw mode, Ctrl-] ends the run).
  const bool interactive = !opt.console_input.has_value();
  const bool stdin_tty = isatty(STDIN_FILENO) != 0;
  std::optional<RawTerminal> raw;
  if (!opt.console_input && stdin_tty) {
    raw.emplace();
    std::cerr << "board-sim: the terminal is the console; Ctrl-] ends the run\r\n";
  }

  const auto wall_start = std::chrono::steady_clock::now();
  auto last_progress = wall_start;
  bool progress_shown = false, stdin_open = interactive;
  const bool progress = opt.progress && isatty(STDERR_FILENO) != 0;
  on_slice = [&](sim::World& w) {
    const auto now = std::chrono::steady_clock::now();
    auto& dev = w.board().device();
    if (interactive && stdin_open) {
      // Keep virtual time from running ahead of the operator's clock, and read keys.
      const double wall = std::chrono::duration<double>(now - wall_start).count();
      const double ahead = static_cast<double>(dev.now()) / 1e12 - wall;
      pollfd pfd{STDIN_FILENO, POLLIN, 0};
      const int wait_ms = stdin_tty && ahead > 0 ? static_cast<int>(std::min(ahead * 1000, 50.0)) : 0;
      if (poll(&pfd, 1, wait_ms) > 0) {
        unsigned char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n <= 0) stdin_open = false;
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == kCtrlRightBracket && stdin_tty) {
            w.board().stop();
            return;
          }
          w.type(std::string(1, static_cast<char>(buf[i])));
        }
      }
    }
    if (progress && now - wall_start > std::chrono::seconds(3) && now - last_progress > std::chrono::milliseconds(500)) {
      last_progress = now;
      progress_shown = true;
      std::fprintf(stderr, "\r\033[K[board-sim] virtual time %.3f s, module: %s", static_cast<double>(dev.now()) / 1e12,
                   w.modem().state().c_str());
      std::fflush(stderr);
    }
  };

  sim::RunLimits limits;
  limits.until_idle = opt.until_idle;
  limits.until_time = opt.until_time;
  limits.max_time = opt.max_time;
  sim::RunEnd end;
  if (opt.gdb_port) {
    // The debugger drives the run; the world it ends with is the run's.
    std::optional<sim::gdb::Server> gdb_server;
    try {
      gdb_server.emplace(*opt.gdb_port);
    } catch (const std::exception& e) {
      std::cerr << "board-sim: --gdb: " << e.what() << "\n";
      return kExitUsage;
    }
    std::cerr << "board-sim: gdb server listening on 127.0.0.1:" << gdb_server->port() << "\n";
    sim::gdb::Target target(make_world, std::move(world), limits);
    if (!gdb_server->accept_client()) {
      std::cerr << "board-sim: --gdb: accepting the client failed\n";
      return kExitUsage;
    }
    end = target.serve(*gdb_server);
    world = target.release_world();
  } else {
    end = world->board().run(limits);
  }
  raw.reset();
  if (progress_shown) std::fprintf(stderr, "\r\033[K");
  std::fflush(stdout);
  sim::Board* const board = &world->board();
  auto& dev = board->device();
  const auto& lines = world->lines();
  const auto* modem = &world->modem();

  int status = kExitOk;
  if (end == sim::RunEnd::Fault) status = kExitFault;
  else if (end == sim::RunEnd::MaxTime) status = kExitLimit;

  const auto stats = board->stats();
  std::fprintf(stderr, "board-sim: run ended (%s) at %.6f s virtual time after %llu instructions\n", sim::to_string(end),
               static_cast<double>(dev.now()) / 1e12, static_cast<unsigned long long>(stats.instructions));
  if (end == sim::RunEnd::MaxTime)
    std::fprintf(stderr, "board-sim: --max-time reached before the firmware went idle\n");
  if (board->fault()) std::cerr << sim::describe_fault(*board->fault(), *board);
  std::optional<std::vector<std::uint8_t>> received;
  if (sink) {
    // The sink reads on its own thread: give the bytes the module has sent time to land.
    if (modem->tcp_bytes_sent() > 0) sink->wait_for_bytes(modem->tcp_bytes_sent(), std::chrono::seconds(3));
    const auto bytes = sink->received();
    received = bytes;
    std::cerr << "server received " << bytes.size() << " bytes: " << printable(bytes) << "\n";
  }

  bool write_failed = false;
  auto write_file = [&](const std::string& path, auto&& writer) {
    if (path.empty()) return;
    std::ofstream out(path, std::ios::binary);
    if (out) writer(out);
    if (!out) {
      std::cerr << "board-sim: cannot write " << path << "\n";
      write_failed = true;
    }
  };
  write_file(opt.transcript, [&](std::ostream& out) { lines.write_transcript(out); });
  write_file(opt.vcd, [&](std::ostream& out) { lines.write_vcd(out, dev.now()); });
  write_file(opt.report, [&](std::ostream& out) {
    sim::ReportInput in;
    in.image = opt.firmware;
    in.module_profile = opt.module_profile;
    in.end = end;
    in.exit_status = status;
    in.virtual_time = dev.now();
    in.stats = stats;
    in.stack = board->stack_use();
    in.lines = &lines;
    in.fault = board->fault() ? &*board->fault() : nullptr;
    in.module_state = modem->state();
    in.server_received = received;
    in.guard = opt.guard;
    sim::write_report(out, in, *board);
  });
  if (write_failed && status == kExitOk) status = kExitUsage;
  return status;
}

}  // namespace

int main(int argc, char** argv) { return run(argc, argv); }
