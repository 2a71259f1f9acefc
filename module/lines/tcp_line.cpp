/*
 * Serves a loopback IPv4 TCP port as a byte line, one client at a time. The constructor binds and
 * listens with a backlog of one, then reads back the bound address so that a requested port 0
 * becomes the real one. While no client is held, wait_fd() is the listening socket and a readable
 * poll means a pending connection, which receive() accepts. Once a client is held, wait_fd() is
 * its socket and receive() drains it. A disconnect or a failed send closes the client through
 * drop_client(), which reports an event and hands waiting back to the listener.
 */
#include "module/lines/tcp_line.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lines {
namespace {

sockaddr_in to_sockaddr(const module::Endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  // The four address bytes are copied as they stand in both directions, so to_sockaddr() and
  // from_sockaddr() undo each other.
  std::memcpy(&a.sin_addr.s_addr, e.address.data(), 4);
  return a;
}

module::Endpoint from_sockaddr(const sockaddr_in& a) {
  module::Endpoint e;
  std::memcpy(e.address.data(), &a.sin_addr.s_addr, 4);
  e.port = ntohs(a.sin_port);
  return e;
}

}  // namespace

TcpLine::TcpLine(const module::Endpoint& endpoint) : endpoint_(endpoint) {
  const std::string name = "tcp:" + endpoint.to_string();
  // Checked before the socket exists, so this refusal has nothing to close.
  if (!endpoint.is_loopback()) throw LineError(name + ": not a loopback address (127.0.0.0/8)");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw LineError(name + ": socket: " + std::strerror(errno));
  const int on = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  const sockaddr_in address = to_sockaddr(endpoint);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 1) != 0) {
    // errno is saved first because close() may overwrite it before the message is built.
    const int error = errno;
    ::close(listen_fd_);
    throw LineError(name + ": cannot listen: " + std::strerror(error));
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&bound), &size);
  endpoint_ = from_sockaddr(bound);
}

TcpLine::~TcpLine() {
  if (client_fd_ >= 0) ::close(client_fd_);
  ::close(listen_fd_);
}

void TcpLine::drop_client(const std::string& why) {
  ::close(client_fd_);
  // -1 means no client, so wait_fd() returns the listener again and the next receive() accepts
  // whoever waits in the backlog.
  client_fd_ = -1;
  event("client " + client_name_ + " " + why);
}

void TcpLine::receive(std::vector<std::uint8_t>& into) {
  if (client_fd_ < 0) {
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // gone again before the accept, or EINTR: poll again
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);  // a byte goes when it is sent
    client_fd_ = fd;
    client_name_ = from_sockaddr(peer).to_string();
    event("client " + client_name_ + " connected");
    return;
  }
  std::uint8_t buffer[512];
  for (;;) {
    // The socket is non-blocking, so reading until EAGAIN takes everything that arrived for this
    // one readable poll.
    const ssize_t n = ::recv(client_fd_, buffer, sizeof buffer, 0);
    if (n > 0) {
      into.insert(into.end(), buffer, buffer + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    // recv() returning 0 is the client's orderly close; any other error drops it with the system's
    // reason.
    drop_client(n == 0 ? "disconnected" : std::string("dropped: ") + std::strerror(errno));
    return;
  }
}

std::size_t TcpLine::send(std::span<const std::uint8_t> bytes) {
  std::size_t sent = 0;
  while (client_fd_ >= 0 && sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a client that already closed into EPIPE instead of SIGPIPE.
    const ssize_t n = ::send(client_fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      break;  // the client does not read: the rest is lost
    } else {
      // drop_client() sets client_fd_ to -1, which ends the loop; the count sent so far is
      // returned.
      drop_client(std::string("dropped: ") + std::strerror(errno));
    }
  }
  return sent;
}

}  // namespace lines
