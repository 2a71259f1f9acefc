/*
 * Speaks gdb's remote serial protocol over a loopback TCP socket, framing packets as
 * $payload#checksum. Every received byte is appended to received_, and reply() takes packets from
 * it in order, starting at replied_. Console output packets are decoded into output_ rather than
 * returned. A failed socket or connect leaves fd_ at -1, after which sends do nothing and receives
 * return at once.
 */
#include "tests/support/remote_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace test_support {

using Clock = std::chrono::steady_clock;

RemoteClient::RemoteClient(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // A failed connect closes the socket, so connected() reports false.
  if (fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) disconnect();
}

RemoteClient::~RemoteClient() { disconnect(); }

void RemoteClient::disconnect() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void RemoteClient::send_raw(std::string_view bytes) {
  // MSG_NOSIGNAL stops a closed peer from raising SIGPIPE; a partial or failed send is not
  // retried.
  if (fd_ >= 0) (void)::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void RemoteClient::send_packet(std::string_view payload) {
  unsigned sum = 0;
  // The checksum is the byte sum modulo 256, written as two lowercase hex digits: "OK" gives 0x4f
  // + 0x4b = 0x9a, so the packet is "$OK#9a".
  for (const char c : payload) sum += static_cast<unsigned char>(c);
  char tail[4];
  std::snprintf(tail, sizeof tail, "#%02x", sum & 0xFFu);
  send_raw("$" + std::string(payload) + tail);
}

void RemoteClient::start_no_ack() {
  send_raw("+");
  request("QStartNoAckMode");
}

bool RemoteClient::receive_until(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  pollfd pfd{fd_, POLLIN, 0};
  // The time left is rounded down to milliseconds, so less than 1 ms left counts as expired.
  if (fd_ < 0 || left <= 0 || poll(&pfd, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[4096];
  const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  received_.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string RemoteClient::reply(std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // The scan starts at replied_, so packets already returned are skipped, and a packet is
    // complete only when its two checksum characters follow '#'.
    const auto start = received_.find('$', replied_);
    const auto hash = start == std::string::npos ? std::string::npos : received_.find('#', start);
    if (hash != std::string::npos && received_.size() >= hash + 3) {
      replied_ = hash + 3;
      std::string payload = received_.substr(start + 1, hash - start - 1);
      // Console output ahead of a stop reply ("O" and hex text): kept aside, as gdb shows it.
      if (payload.size() > 1 && payload[0] == 'O' && payload != "OK") {
        for (std::size_t i = 1; i + 1 < payload.size(); i += 2)
          output_ += static_cast<char>(std::stoi(payload.substr(i, 2), nullptr, 16));
        continue;
      }
      return payload;
    }
    if (!receive_until(until)) return "";
  }
}

std::optional<std::string> RemoteClient::wait_for(const std::string& start, std::chrono::seconds deadline) {
  const auto until = Clock::now() + deadline;
  for (;;) {
    // The search runs over all of received_ and leaves replied_ unchanged, so a packet found here
    // can still be returned later by reply().
    const auto at = received_.find("$" + start);
    if (at != std::string::npos) {
      const auto hash = received_.find('#', at);
      if (hash != std::string::npos && received_.size() >= hash + 3) return received_;
    }
    if (!receive_until(until)) return std::nullopt;
  }
}

}  // namespace test_support
