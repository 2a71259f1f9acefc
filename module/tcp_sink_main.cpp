// tcp-sink: listens on a loopback port and prints every byte it receives.
// Received data goes to stdout (as is, or as hex with --hex); connection
// events and errors go to stderr. Runs until interrupted (Ctrl-C) or killed.
#include <pthread.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <span>
#include <string_view>

#include "module/endpoint.h"
#include "module/tcp_sink.h"

namespace {

void usage(std::ostream& out) {
  out << "usage: tcp-sink [--address A.B.C.D] [--port N] [--hex]\n"
         "  --address  loopback address to listen on (127.0.0.0/8, default 127.0.0.1)\n"
         "  --port     port to listen on (default 52130; 0 picks a free one)\n"
         "  --hex      print received bytes as hex, one chunk per line\n";
}

}  // namespace

int main(int argc, char** argv) {
  module::TcpSinkOptions options;
  options.port = module::kDefaultServer.port;
  bool hex = false;

  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= argc) {
        std::cerr << "tcp-sink: " << arg << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (arg == "--help" || arg == "-h") {
      usage(std::cout);
      return 0;
    } else if (arg == "--hex") {
      hex = true;
    } else if (arg == "--address") {
      const std::string_view text = value();
      const auto address = module::parse_ipv4(text);
      if (!address) {
        std::cerr << "tcp-sink: '" << text << "' is not a dotted-quad IPv4 address\n";
        return 2;
      }
      options.address = *address;
    } else if (arg == "--port") {
      const std::string_view text = value();
      const auto endpoint = module::parse_endpoint("127.0.0.1:" + std::string(text));
      if (!endpoint) {
        std::cerr << "tcp-sink: '" << text << "' is not a port number (0 to 65535)\n";
        return 2;
      }
      options.port = endpoint->port;
    } else {
      std::cerr << "tcp-sink: unknown argument '" << arg << "'\n";
      usage(std::cerr);
      return 2;
    }
  }

  options.on_data = [hex](std::span<const std::uint8_t> chunk) {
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
    return 1;
  }
  return 0;
}
