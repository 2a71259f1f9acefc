#include "sim/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace sim {

ConsoleInput::ConsoleInput(device::Scheduler& scheduler, ConsolePort& console, int fd, bool terminal, Hooks hooks)
    : scheduler_(scheduler),
      console_(console),
      fd_(fd),
      terminal_(terminal),
      hooks_(std::move(hooks)),
      virtual_start_(scheduler.now()),
      wall_start_(std::chrono::steady_clock::now()) {
  check();  // at once: input already there (or an empty one) is seen before the run starts
}

void ConsoleInput::check() {
  if (hooks_.keep_reading && !hooks_.keep_reading()) return;
  if (console_.waiting() < kQueueLimit && wait_readable()) read_available();
  if (open_) scheduler_.after(kCheckInterval, [this] { check(); });
}

bool ConsoleInput::wait_readable() {
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_start_).count();
  const double ahead = static_cast<double>(scheduler_.now() - virtual_start_) / 1e12 - wall;
  const int timeout_ms = static_cast<int>(std::clamp(ahead * 1000, 0.0, 50.0));
  pollfd pfd{fd_, POLLIN, 0};
  // POLLHUP and POLLERR count too: the read then sees the end or the error.
  return poll(&pfd, 1, timeout_ms) > 0;
}

void ConsoleInput::read_available() {
  unsigned char buf[kQueueLimit];
  const std::size_t room = kQueueLimit - std::min(console_.waiting(), kQueueLimit);
  const ssize_t n = read(fd_, buf, room);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) open_ = false;
    return;
  }
  if (n == 0) {
    open_ = false;
    return;
  }
  // On a terminal, Ctrl-] ends the input; what was typed before it is sent.
  const auto end = terminal_ ? std::find(buf, buf + n, kCtrlRightBracket) : buf + n;
  const bool escaped = end != buf + n;
  bytes_read_ += static_cast<std::uint64_t>(end - buf);
  console_.type(std::string(buf, end));
  if (escaped) {
    open_ = false;
    if (hooks_.escape) hooks_.escape();
  }
}

}  // namespace sim
