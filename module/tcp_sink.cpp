/*
 * Runs a loopback TCP server on its own thread and keeps a bounded record of what it receives. The
 * constructor binds, listens and starts run, which polls a wake-up pipe, the listening socket and
 * each client until the destructor writes to the pipe. Each received chunk goes into the record
 * through keep under mutex_, wakes wait_for_bytes through arrived_, then reaches on_data; the
 * readers copy the record under the same mutex.
 */
#include "module/tcp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace module {
namespace {

[[noreturn]] void throw_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

Endpoint endpoint_of(const sockaddr_in& address) {
  Endpoint e;
  std::memcpy(e.address.data(), &address.sin_addr, 4);
  e.port = ntohs(address.sin_port);
  return e;
}

}  // namespace

TcpSink::TcpSink(TcpSinkOptions options) : options_(std::move(options)) {
  endpoint_ = Endpoint{options_.address, options_.port};
  if (!endpoint_.is_loopback()) {
    throw std::invalid_argument("the TCP sink listens on loopback (127.0.0.0/8) only, not " +
                                to_string(options_.address));
  }
  // Closes what was opened if set-up fails half way.
  struct Cleanup {
    TcpSink* sink;
    // Runs on every exit from the constructor; once the thread has started the pointer is cleared
    // and the destructor owns the descriptors.
    ~Cleanup() {
      if (sink == nullptr) return;
      for (int fd : {sink->listen_fd_, sink->wake_read_, sink->wake_write_}) {
        if (fd >= 0) ::close(fd);
      }
    }
  } cleanup{this};

  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw_errno("socket");
  const int yes = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options_.port);
  std::memcpy(&address.sin_addr, options_.address.data(), 4);
  if (::bind(listen_fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw_errno("bind " + endpoint_.to_string());
  }
  if (::listen(listen_fd_, 8) != 0) throw_errno("listen");
  socklen_t length = sizeof address;
  // With port 0 the kernel picks the port; reading the bound address back makes port() report it.
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) throw_errno("getsockname");
  endpoint_ = endpoint_of(address);

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw_errno("pipe");
  wake_read_ = pipe_fds[0];
  wake_write_ = pipe_fds[1];

  thread_ = std::thread([this] { run(); });
  cleanup.sink = nullptr;
}

TcpSink::~TcpSink() {
  const char stop = 'x';
  // A byte on the pipe makes run's poll return with fds[0] set, so the loop ends and join can
  // return; a write cut by a signal is tried again.
  while (::write(wake_write_, &stop, 1) < 0 && errno == EINTR) {
  }
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_read_);
  ::close(wake_write_);
}

void TcpSink::run() {
  struct Client {
    int fd;
    Endpoint peer;
  };
  std::vector<Client> clients;
  const auto event = [this](const std::string& text) {
    if (options_.on_event) options_.on_event(text);
  };
  // After an accept that fails for want of descriptors or memory, the pending
  // connection keeps the listening socket readable: stop polling it for a
  // while (doubling up to a second) instead of spinning on the failure.
  using Clock = std::chrono::steady_clock;
  constexpr std::chrono::milliseconds kFirstPause{10}, kLongestPause{1000};
  std::chrono::milliseconds pause{0};
  Clock::time_point resume_accepting{};

  while (true) {
    const bool accepting = pause.count() == 0 || Clock::now() >= resume_accepting;
    // Index 0 is the pipe, 1 the listener, then the clients in order; poll ignores a negative
    // descriptor, which leaves the listener out during a pause.
    std::vector<pollfd> fds{{wake_read_, POLLIN, 0}, {accepting ? listen_fd_ : -1, POLLIN, 0}};
    for (const Client& c : clients) fds.push_back({c.fd, POLLIN, 0});
    int timeout_ms = -1;
    if (!accepting) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(resume_accepting - Clock::now());
      // At least 1 ms, since a 0 timeout would make poll return at once and the loop would spin
      // until the pause ends.
      timeout_ms = static_cast<int>(std::max<std::int64_t>(left.count(), 1));
    }
    if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
      if (errno == EINTR) continue;
      event("poll failed: " + std::generic_category().message(errno));
      break;
    }
    if (fds[0].revents != 0) break;
    const std::size_t polled = clients.size();  // a client accepted below is polled next round

    if (fds[1].revents & POLLIN) {
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        pause = std::chrono::milliseconds{0};
        clients.push_back({fd, endpoint_of(peer)});
        {
          const std::lock_guard lock(mutex_);
          ++record_.connections;
        }
        event("connection from " + clients.back().peer.to_string());
      } else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNABORTED &&
                 errno != EPROTO) {
        // Out of descriptors or memory (EMFILE, ENFILE, ENOBUFS, ENOMEM) or worse: wait.
        if (pause.count() == 0)
          event("accept failed: " + std::generic_category().message(errno) + "; retrying with back-off");
        // The first failure gives 10 ms (0 doubled is clamped up), then 20, 40 and so on up to
        // 640; the next doubling, 1280, is cut to 1000.
        pause = std::clamp(pause * 2, kFirstPause, kLongestPause);
        resume_accepting = Clock::now() + pause;
      }
    }

    std::vector<Client> still_open;
    for (std::size_t i = 0; i < clients.size(); ++i) {
      const Client& client = clients[i];
      // fds[i + 2] exists only for the first `polled` clients, so the index check must come first.
      if (i >= polled || fds[i + 2].revents == 0) {
        still_open.push_back(client);
        continue;
      }
      std::array<std::uint8_t, 4096> buffer;
      const ssize_t n = ::recv(client.fd, buffer.data(), buffer.size(), 0);
      // Zero from recv means the peer closed; that and any error but EINTR drop the client below.
      if (n > 0) {
        const std::span<const std::uint8_t> chunk(buffer.data(), static_cast<std::size_t>(n));
        {
          const std::lock_guard lock(mutex_);
          keep(chunk);
        }
        // Notified after the lock is released, so woken waiters do not block on it at once;
        // on_data then runs outside the lock.
        arrived_.notify_all();
        if (options_.on_data) options_.on_data(chunk);
        still_open.push_back(client);
      } else if (n < 0 && errno == EINTR) {
        still_open.push_back(client);
      } else {
        ::close(client.fd);
        event("connection from " + client.peer.to_string() + " closed");
      }
    }
    clients = std::move(still_open);
  }
  for (const Client& c : clients) ::close(c.fd);
}

void TcpSink::keep(std::span<const std::uint8_t> chunk) {
  record_.bytes += chunk.size();
  // head never grows past keep_head, so this subtraction cannot wrap; once head is full, to_head
  // is 0.
  const std::size_t to_head = std::min(chunk.size(), options_.keep_head - record_.head.size());
  record_.head.insert(record_.head.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(to_head));
  chunk = chunk.subspan(to_head);
  auto& tail = record_.tail;
  // A remainder at least as long as the tail replaces it outright with its own last keep_tail
  // bytes; with keep_tail 0 this leaves the tail empty.
  if (chunk.size() >= options_.keep_tail) {
    tail.assign(chunk.end() - static_cast<std::ptrdiff_t>(options_.keep_tail), chunk.end());
    return;
  }
  // Bytes to drop from the front so the tail stays within keep_tail: with keep_tail 4096, a tail
  // of 4000 and a chunk of 200 give 104; when both fit, it is 0.
  const std::size_t excess = (tail.size() + chunk.size()) - std::min(tail.size() + chunk.size(), options_.keep_tail);
  tail.erase(tail.begin(), tail.begin() + static_cast<std::ptrdiff_t>(excess));
  tail.insert(tail.end(), chunk.begin(), chunk.end());
}

SinkRecord TcpSink::record() const {
  const std::lock_guard lock(mutex_);
  return record_;
}

std::vector<std::uint8_t> TcpSink::received() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::uint8_t> bytes = record_.head;
  bytes.insert(bytes.end(), record_.tail.begin(), record_.tail.end());
  return bytes;
}

std::string TcpSink::received_text() const {
  const auto bytes = received();
  return std::string(bytes.begin(), bytes.end());
}

std::uint64_t TcpSink::bytes_received() const {
  const std::lock_guard lock(mutex_);
  return record_.bytes;
}

std::size_t TcpSink::connections_accepted() const {
  const std::lock_guard lock(mutex_);
  return record_.connections;
}

bool TcpSink::wait_for_bytes(std::uint64_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wake-ups and is checked once more at the timeout, so
  // bytes that arrived just then still count.
  return arrived_.wait_for(lock, timeout, [&] { return record_.bytes >= count; });
}

}  // namespace module
