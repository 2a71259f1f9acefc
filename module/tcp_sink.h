// A small TCP server on loopback that records what it receives: the far end
// of the module's TCP bridge in tests and demos. The record is bounded (exact
// counts, the first and the last bytes), so that a peer sending for ever
// costs no memory.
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
  // How much of the data the record keeps: the first `keep_head` bytes and
  // the last `keep_tail` bytes after them.
  std::size_t keep_head = 4096;
  std::size_t keep_tail = 4096;
};

// What the sink has received so far, over all connections, in arrival order.
struct SinkRecord {
  std::uint64_t bytes = 0;  // every byte, counted exactly
  std::size_t connections = 0;
  std::vector<std::uint8_t> head;  // the first bytes
  std::vector<std::uint8_t> tail;  // the last bytes after `head`
  // Bytes between head and tail that were counted but not kept.
  std::uint64_t skipped() const { return bytes - head.size() - tail.size(); }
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

  SinkRecord record() const;
  // The bytes kept, head then tail: everything received while it fits the
  // record (keep_head + keep_tail bytes), as bytes or as text.
  std::vector<std::uint8_t> received() const;
  std::string received_text() const;
  std::uint64_t bytes_received() const;
  std::size_t connections_accepted() const;
  // True once at least `count` bytes have been received; false after `timeout`.
  bool wait_for_bytes(std::uint64_t count, std::chrono::milliseconds timeout) const;

 private:
  void run();

  TcpSinkOptions options_;
  Endpoint endpoint_;
  int listen_fd_ = -1;
  int wake_read_ = -1;
  int wake_write_ = -1;

  void keep(std::span<const std::uint8_t> chunk);  // under mutex_

  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  SinkRecord record_;

  std::thread thread_;
};

}  // namespace module
