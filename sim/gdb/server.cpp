/*
 * Runs the socket side of a one-client GDB server on the loopback interface. While a client is
 * served, further connections are parked in refused_. Each is answered with an error after its
 * first whole packet and closed, or closed when its deadline passes. receive multiplexes client,
 * listener and refused sockets with poll in slices of at most kStopCheckMs, so stop_requested is
 * checked regularly. next turns client bytes into events through PacketReader, handles
 * acknowledgements itself and returns only packets and interrupts. interrupt_requested drains
 * input without blocking and leaves other events queued for next.
 */
#include "sim/gdb/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <algorithm>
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
  // Port 0 lets the system choose a free port; getsockname below reads back the port actually
  // bound into port_.
  addr.sin_port = htons(port);
  // A backlog of 1 is enough because connections beyond the served client are taken off it at once
  // by serve_listener.
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 1) != 0) {
    const std::string why = std::strerror(errno);
    ::close(listener_);
    throw std::runtime_error("cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why);
  }
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// Closes the client, every parked refused socket and then the listener.
Server::~Server() {
  close_client();
  for (auto& r : refused_) ::close(r.fd);
  stop_listening();
}

namespace {

std::uint64_t now_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  // Monotonic time, so deadlines do not jump when the wall clock is changed.
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

// What a second client is told: gdb shows it as "Remote failure reply: E.…".
constexpr std::string_view kAlreadyAttached =
    "E.a debugger is already attached to this board-sim (one client at a time)";

}  // namespace

bool Server::accept_client() {
  while (listener_ >= 0 && !stop_requested()) {
    pollfd pfd{listener_, POLLIN, 0};
    // Polling in kStopCheckMs slices instead of blocking in accept lets a stop request end the
    // wait. An interrupted poll or an empty slice just loops.
    const int ready = ::poll(&pfd, 1, kStopCheckMs);
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      return false;
    }
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    client_ = fd;
    return true;
  }
  return false;
}

void Server::stop_listening() {
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void Server::close_client() {
  if (client_ >= 0) ::close(client_);
  client_ = -1;
  // Queued events belong to the closed connection and would otherwise reach the next client's
  // session.
  events_.clear();
}

void Server::write_raw(std::string_view bytes) {
  while (!bytes.empty() && client_ >= 0) {
    // MSG_NOSIGNAL turns a write to a vanished peer into an error return instead of SIGPIPE. The
    // loop sends the rest after a partial send, and any failure closes the client.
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
  // Kept whole so that a '-' from the client can resend it unchanged.
  last_sent_ = frame(payload);
  write_raw(last_sent_);
}

// A connection while a client is served: taken at once, so that it does not wait in the backlog.
void Server::serve_listener() {
  const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  if (refused_.size() >= kMaxRefused) {  // too many at once: the oldest is closed unanswered
    ::close(refused_.front().fd);
    refused_.pop_front();
  }
  // Each refused connection is nonblocking and has kRefusedTimeoutMs to send a packet before
  // receive closes it.
  refused_.push_back(Refused{fd, {}, now_ms() + kRefusedTimeoutMs});
}

// Reads what a refused client sent; its first request is answered with the error, then it is closed.
void Server::serve_refused(Refused& r) {
  char buffer[1024];
  const ssize_t n = ::recv(r.fd, buffer, sizeof buffer, 0);
  if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
  bool answer = false;
  if (n > 0) {
    std::vector<Event> events;
    // Its own PacketReader lets a request split over several reads still be answered once it is
    // whole.
    r.reader.feed(std::string_view(buffer, static_cast<std::size_t>(n)), events);
    for (const auto& e : events) answer = answer || e.kind == Event::Kind::Packet;
  }
  if (answer) {
    // The leading '+' acknowledges the client's packet before the error reply. MSG_DONTWAIT keeps
    // a full socket from blocking the server, and the result is ignored because the connection is
    // closed next.
    const std::string reply = "+" + frame(kAlreadyAttached);
    [[maybe_unused]] const ssize_t sent = ::send(r.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  // n of 0 is the peer closing. Setting fd to -1 marks the entry for removal in receive.
  if (answer || n <= 0) {
    ::close(r.fd);
    r.fd = -1;
  }
}

bool Server::receive(int timeout_ms) {
  // A negative timeout means no deadline, though the wait still runs in kStopCheckMs slices.
  const std::uint64_t deadline = timeout_ms < 0 ? UINT64_MAX : now_ms() + static_cast<std::uint64_t>(timeout_ms);
  for (;;) {
    if (client_ < 0 || stop_requested()) return false;
    // The client is at index 0, the listener at 1 when open, and the refused sockets at the end.
    // The refused ones are indexed from the end because the listener slot may be absent.
    std::vector<pollfd> fds{{client_, POLLIN, 0}};
    if (listener_ >= 0) fds.push_back({listener_, POLLIN, 0});
    for (const auto& r : refused_) fds.push_back({r.fd, POLLIN, 0});
    const std::uint64_t now = now_ms();
    std::uint64_t wait = deadline > now ? deadline - now : 0;
    // The wait is cut short at the nearest refused deadline, so expired connections are closed on
    // time.
    for (const auto& r : refused_) wait = std::min(wait, r.deadline_ms > now ? r.deadline_ms - now : 0);
    wait = std::min<std::uint64_t>(wait, kStopCheckMs);
    const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(wait));
    if (ready < 0 && errno != EINTR) {
      close_client();
      return false;
    }
    if (ready > 0) {
      // The refused clients first (the listener may add one behind them).
      for (std::size_t i = 0; i < refused_.size(); ++i)
        if (fds[fds.size() - refused_.size() + i].revents) serve_refused(refused_[i]);
      if (listener_ >= 0 && fds[1].revents) serve_listener();
    }
    const std::uint64_t after = now_ms();
    // Drops refused entries already closed and closes those past their deadline.
    std::erase_if(refused_, [after](const Refused& r) {
      if (r.fd >= 0 && after < r.deadline_ms) return false;
      if (r.fd >= 0) ::close(r.fd);
      return true;
    });
    // True only when the client itself is readable; activity on the other sockets just loops.
    if (ready > 0 && fds[0].revents) return true;
    if (after >= deadline) return false;
  }
}

std::optional<Event> Server::next(int timeout_ms) {
  for (;;) {
    while (!events_.empty()) {
      Event e = std::move(events_.front());
      events_.pop_front();
      switch (e.kind) {
        case Event::Kind::Ack: break;
        case Event::Kind::Nak:
          // A '-' resends the last frame. With ack_ false, none of the '+' or '-' replies in this
          // switch are written.
          if (ack_ && !last_sent_.empty()) write_raw(last_sent_);
          break;
        case Event::Kind::BadChecksum:
          if (ack_) write_raw("-");
          break;
        case Event::Kind::Oversized:
          if (ack_) write_raw("+");
          // An oversized packet is acknowledged so the client does not send it again, then refused
          // with E01.
          send("E01");
          break;
        case Event::Kind::Packet:
          if (ack_) write_raw("+");
          return e;
        case Event::Kind::Interrupt: return e;
      }
    }
    if (!receive(timeout_ms)) return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // recv returning 0 means the client closed the connection.
    if (n <= 0) {
      close_client();
      return std::nullopt;
    }
    std::vector<Event> fresh;
    reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), fresh);
    for (auto& f : fresh) events_.push_back(std::move(f));
  }
}

bool Server::interrupt_requested() {
  bool interrupt = false;
  // receive(0) polls without waiting. The kMaxQueued limit keeps a client that streams packets
  // during a run from growing the queue without bound.
  while (events_.size() < kMaxQueued && receive(0)) {
    char buffer[4096];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) break;
    if (n <= 0) {
      close_client();
      break;
    }
    std::vector<Event> fresh;
    reader_.feed(std::string_view(buffer, static_cast<std::size_t>(n)), fresh);
    for (auto& f : fresh) {
      // Interrupts are consumed here and reported as the result; every other event waits in the
      // queue for next.
      if (f.kind == Event::Kind::Interrupt) interrupt = true;
      else events_.push_back(std::move(f));
    }
  }
  return interrupt;
}

}  // namespace sim::gdb
