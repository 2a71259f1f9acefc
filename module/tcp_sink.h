// A small TCP server on loopback that records every byte it receives: the far
// end of the module's TCP bridge in tests and demos.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "module/endpoint.h"

namespace module {

struct TcpSinkOptions {
  Ipv4Address address{127, 0, 0, 1};  // must be in 127.0.0.0/8
  std::uint16_t port = 0;              // 0: an ephemeral port, see TcpSink::port()
  // Called on the sink's thread for every chunk received, and for connection
  // events (one line, no newline). Either may be null.
  std::function<void(std::span<const std::uint8_t>)> on_data;
  std::function<void(std::string_view)> on_event;
};

class TcpSink {
 public:
  // Listens at once; throws std::invalid_argument for an address outside
  // loopback and std::system_error if the socket cannot be bound.
  explicit TcpSink(TcpSinkOptions options = {});
  // Stops accepting, closes every connection and joins the thread.
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  std::uint16_t port() const { return endpoint_.port; }
  const Endpoint& endpoint() const { return endpoint_; }

  // Everything received so far, over all connections, in arrival order.
  std::vector<std::uint8_t> received() const;
  std::string received_text() const;
  std::size_t connections_accepted() const;
  // True once at least `count` bytes have been received; false after `timeout`.
  bool wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void run();

  TcpSinkOptions options_;
  Endpoint endpoint_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<std::uint8_t> data_;
  std::size_t connections_ = 0;

  std::thread thread_;
};

}  // namespace module
