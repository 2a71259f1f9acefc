// The debug server's transport: a TCP listener on 127.0.0.1 that serves one
// client, and the packet exchange with it: acknowledgements, retransmission
// on '-', the no-acknowledgement mode, oversized packets answered with an
// error. A second client while one is served is answered at once: its first
// request gets an error reply that says a debugger is attached, then it is
// closed (a refused connection would leave gdb retrying until its timeout).
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sim/gdb/packet.h"

namespace sim::gdb {

class Server {
 public:
  // Listens on 127.0.0.1:`port`; port 0 picks a free one. Throws
  // std::runtime_error with a one-line message when that is not possible.
  explicit Server(std::uint16_t port);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // A stop request from outside (a signal): every wait below gives up within
  // kStopCheckMs once it holds.
  static constexpr int kStopCheckMs = 50;
  void set_stop_check(std::function<bool()> check) { stop_check_ = std::move(check); }
  bool stop_requested() const { return stop_check_ && stop_check_(); }

  // Waits for the client. False if accepting failed or a stop was requested.
  bool accept_client();
  bool connected() const { return client_ >= 0; }
  // No more clients: later connections are refused at the socket.
  void stop_listening();

  // The next packet or interrupt from the client, waiting at most `timeout_ms`
  // (-1: no limit). Acknowledgements and damaged packets are dealt with here.
  // nullopt on timeout, on a stop request, or when the client has gone (then
  // connected() is false).
  std::optional<Event> next(int timeout_ms);
  // While the target runs: true if the client has sent an interrupt since the
  // last call. Packets that arrive meanwhile are kept, in order, for next().
  bool interrupt_requested();
  // Sends one reply packet (kept for a retransmission on '-').
  void send(std::string_view payload);
  // After "QStartNoAckMode" has been answered: no more '+'/'-'.
  void stop_acknowledging() { ack_ = false; }
  void close_client();

 private:
  // A client beyond the first, answered with an error and closed.
  struct Refused {
    int fd = -1;
    PacketReader reader;
    std::uint64_t deadline_ms = 0;
  };
  static constexpr std::size_t kMaxRefused = 8;
  static constexpr std::uint64_t kRefusedTimeoutMs = 5000;
  // Events waiting in `events_` beyond which the client's socket is not read
  // (TCP holds the rest): a client that floods while the target runs cannot grow memory.
  static constexpr std::size_t kMaxQueued = 256;

  void write_raw(std::string_view bytes);
  // Waits up to `timeout_ms` for the client's bytes (-1: no limit), serving
  // the listener meanwhile; false on timeout, stop request or the client gone.
  bool receive(int timeout_ms);
  void serve_listener();
  void serve_refused(Refused& r);
  std::function<bool()> stop_check_;
  std::deque<Refused> refused_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  bool ack_ = true;
  PacketReader reader_;
  std::deque<Event> events_;
  std::string last_sent_;
};

}  // namespace sim::gdb
