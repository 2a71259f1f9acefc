// tcp-sink: listens on a loopback port and prints every byte it receives.
// Received data goes to stdout (as is, or as hex with --hex); connection
// events and errors go to stderr. Runs until interrupted (Ctrl-C) or killed.
#include <pthread.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "module/endpoint.h"
#include "module/tcp_sink.h"

namespace {

constexpr int kExitOk = 0, kExitFailed = 1, kExitUsage = 2;

struct Command {
  module::TcpSinkOptions options;
  bool hex = false;
};

// Parses the command line into `command`; returns an exit status if the
// program should end here (help, version, a bad argument).
std::optional<int> parse(int argc, char** argv, Command& command) {
  CLI::App app{"A loopback TCP server that prints every byte it receives on stdout\n"
               "(connection events on stderr). Runs until SIGINT or SIGTERM.",
               "tcp-sink"};
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  std::string address = "127.0.0.1", port = std::to_string(module::kDefaultServer.port);
  bool version = false;
  app.add_option("--address", address, "loopback address to listen on (127.0.0.0/8, default 127.0.0.1)")
      ->type_name("A.B.C.D");
  app.add_option("--port", port, "port to listen on (default 52130; 0 picks a free one)")->type_name("N");
  app.add_flag("--hex", command.hex, "print received bytes as hex, one chunk per line");
  app.add_flag("--version", version, "print the version and exit");
  app.footer("\nExit status: 0 stopped by a signal, 1 the socket could not be set up, 2 bad arguments.");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::cout << app.help();
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    std::cerr << "tcp-sink: " << e.what() << " (see tcp-sink --help)\n";
    return kExitUsage;
  }
  if (version) {
    std::cout << "tcp-sink " TCP_SINK_VERSION "\n";
    return kExitOk;
  }
  const auto ip = module::parse_ipv4(address);
  if (!ip) {
    std::cerr << "tcp-sink: '" << address << "' is not a dotted-quad IPv4 address\n";
    return kExitUsage;
  }
  if ((*ip)[0] != 127) {
    std::cerr << "tcp-sink: '" << address << "' is not a loopback address (127.0.0.0/8)\n";
    return kExitUsage;
  }
  const auto endpoint = module::parse_endpoint("127.0.0.1:" + port);
  if (!endpoint) {
    std::cerr << "tcp-sink: '" << port << "' is not a port number (0 to 65535)\n";
    return kExitUsage;
  }
  command.options.address = *ip;
  command.options.port = endpoint->port;
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  Command command;
  if (const auto status = parse(argc, argv, command)) return *status;

  auto& options = command.options;
  options.on_data = [hex = command.hex](std::span<const std::uint8_t> chunk) {
    if (hex) {
      for (std::uint8_t b : chunk) std::printf("%02x", b);
      std::printf("\n");
    } else {
      std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    }
    std::fflush(stdout);
  };
  options.on_event = [](std::string_view text) { std::cerr << "tcp-sink: " << text << '\n'; };

  // Wait for SIGINT/SIGTERM here rather than in a handler, so the sink is shut
  // down by its destructor. Blocked before the sink's thread starts, so that
  // thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    module::TcpSink sink(std::move(options));
    std::cerr << "tcp-sink: listening on " << sink.endpoint().to_string() << '\n';
    int signal_number = 0;
    sigwait(&stop_signals, &signal_number);
    std::cerr << "tcp-sink: stopping, " << sink.bytes_received() << " bytes received\n";
  } catch (const std::exception& e) {
    std::cerr << "tcp-sink: " << e.what() << '\n';
    return kExitFailed;
  }
  return kExitOk;
}
