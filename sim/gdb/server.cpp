#include "sim/gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace sim::gdb {

Server::Server(std::uint16_t port) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  const int on = 1;
  ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
    const std::string why = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Server::~Server() {
  close_client();
  if (listener_ >= 0) ::close(listener_);
}

bool Server::accept_client() {
  if (listener_ < 0) return false;
  int fd;
  do fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  while (fd < 0 && errno == EINTR);
  ::close(listener_);  // one client: any other is refused from now on
  listener_ = -1;
  if (fd < 0) return false;
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  client_ = fd;
  return true;
}

void Server::close_client() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
  events_.clear();
}

void Server::write_raw(std::string_view bytes) {
  while (!bytes.empty() && client_ >= 0) {
    const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_client();
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Server::send(std::string_view payload) {
  last_sent_ = frame(payload);
  write_raw(last_sent_);
}

std::optional<Event> Server::next(int timeout_ms) {
  for (;;) {
    while (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      switch (e.kind) {
        case Event::Kind::Ack: break;
        case Event::Kind::Nak:
          if (ack_ && !last_sent_.empty()) write_raw(last_sent_);
          break;
        case Event::Kind::BadChecksum:
          if (ack_) write_raw("-");
          break;
        case Event::Kind::Oversized:
          if (ack_) write_raw("+");
          send("E01");
          break;
        case Event::Kind::Packet:
          if (ack_) write_raw("+");
          return e;
        case Event::Kind::Interrupt: return e;
      }
    }
    if (client_ < 0) return std::nullopt;
    pollfd pfd{client_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close_client();
      return std::nullopt;
    }
    std::vector<Event> fresh;
    reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), fresh);
    for (auto& f : fresh) events_.push_back(std::move(f));
  }
}

}  // namespace sim::gdb
