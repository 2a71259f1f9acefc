// A line on a loopback TCP socket: raw bytes (no telnet negotiation), one
// client at a time; a second client waits in the backlog until the first
// leaves. Bytes sent while no client is connected are dropped.
#pragma once

#include <cstdint>
#include <string>

#include "module/lines/line.h"

namespace lines {

class TcpLine final : public Line {
 public:
  // Listens at once (port 0: a free one, see endpoint()). Throws LineError.
  explicit TcpLine(const module::Endpoint& endpoint);
  ~TcpLine() override;

  const module::Endpoint& endpoint() const { return endpoint_; }
  bool has_client() const { return client_fd_ >= 0; }

  std::string where() const override { return endpoint_.to_string(); }
  int wait_fd() const override { return client_fd_ >= 0 ? client_fd_ : listen_fd_; }
  void receive(std::vector<std::uint8_t>& into) override;
  std::size_t send(std::span<const std::uint8_t> bytes) override;

 private:
  void drop_client(const std::string& why);

  module::Endpoint endpoint_;
  int listen_fd_ = -1;
  int client_fd_ = -1;
  std::string client_name_;
};

}  // namespace lines
