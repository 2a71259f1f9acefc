/*
 * Opens and writes the module's outgoing TCP connection. connect either hands the attempt to a
 * journal as its next step or opens a loopback socket itself: a non-blocking connect bounded by
 * poll, then a switch to blocking writes bounded by SO_SNDTIMEO. send_all takes the same two
 * routes, and close clears both the descriptor and the journal's open state.
 */
#include "module/tcp_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "module/tcp_journal.h"

namespace module {
namespace {

std::string errno_text(int err) { return std::generic_category().message(err); }

}  // namespace

bool TcpClient::connect(const Endpoint& endpoint, std::chrono::milliseconds timeout, std::string& error) {
  if (journal_) {
    journal_open_ = journal_->connect(journal_step_++, endpoint, timeout, error);
    if (journal_open_) peer_ = endpoint;
    return journal_open_;
  }
  close();
  // Checked before any socket exists, so a refused endpoint costs no descriptor.
  if (!endpoint.is_loopback()) {
    error = "refusing to connect to " + endpoint.to_string() + ": only loopback (127.0.0.0/8) is allowed";
    return false;
  }
  // Non-blocking only so that the connect below can be bounded by poll; SOCK_CLOEXEC keeps the
  // descriptor out of child processes.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    error = "socket: " + errno_text(errno);
    return false;
  }
  const auto fail = [&](std::string message) {
    error = std::move(message);
    ::close(fd);
    return false;
  };

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(endpoint.port);
  std::memcpy(&address.sin_addr, endpoint.address.data(), 4);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return fail(errno_text(errno));
    // The connect is under way: POLLOUT reports when it has finished either way, and SO_ERROR
    // below tells which.
    pollfd p{fd, POLLOUT, 0};
    int ready = 0;
    do {
      // The timeout is narrowed to int for poll; a signal restarts the whole wait.
      ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail("poll: " + errno_text(errno));
    if (ready == 0) return fail("no answer within " + std::to_string(timeout.count()) + " ms");
    int so_error = 0;
    socklen_t length = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) return fail(errno_text(errno));
    if (so_error != 0) return fail(errno_text(so_error));
  }

  // Blocking from here on, with a bounded wait for each write.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail("fcntl: " + errno_text(errno));
  timeval limit{};
  limit.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  // E.g. 2500 ms gives tv_sec 2 and tv_usec 500000.
  limit.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

  fd_ = fd;
  peer_ = endpoint;
  return true;
}

bool TcpClient::send_all(std::span<const std::uint8_t> bytes, std::string& error) {
  if (journal_) {
    if (!journal_open_) {
      error = "no connection";
      return false;
    }
    journal_open_ = journal_->send(journal_step_++, bytes, error);
    return journal_open_;
  }
  if (fd_ < 0) {
    error = "no connection";
    return false;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = (errno == EAGAIN || errno == EWOULDBLOCK) ? "the peer does not take the data" : errno_text(errno);
      close();
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void TcpClient::close() {
  journal_open_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

}  // namespace module
