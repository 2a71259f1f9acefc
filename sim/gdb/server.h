// The debug server's transport: a TCP listener on 127.0.0.1 that takes one
// client (the listener closes then, so a second client is refused), and the
// packet exchange with it: acknowledgements, retransmission on '-', the
// no-acknowledgement mode, oversized packets answered with an error.
#pragma once

#include <cstdint>
#include <deque>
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
  // Waits for the client; then stops listening. False if accepting failed.
  bool accept_client();
  bool connected() const { return client_ >= 0; }

  // The next packet or interrupt from the client, waiting at most `timeout_ms`
  // (-1: no limit). Acknowledgements and damaged packets are dealt with here.
  // nullopt on timeout or when the client has gone (then connected() is false).
  std::optional<Event> next(int timeout_ms);
  // Sends one reply packet (kept for a retransmission on '-').
  void send(std::string_view payload);
  // After "QStartNoAckMode" has been answered: no more '+'/'-'.
  void stop_acknowledging() { ack_ = false; }
  void close_client();

 private:
  void write_raw(std::string_view bytes);
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
  bool ack_ = true;
  PacketReader reader_;
  std::deque<Event> events_;
  std::string last_sent_;
};

}  // namespace sim::gdb
