#include "sim/run/console_input.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

namespace sim {

ConsoleInput::ConsoleInput(device::Scheduler& scheduler, ConsolePort& console, int fd, bool terminal, Hooks hooks,
                           Log* log)
    : scheduler_(scheduler),
      console_(console),
      fd_(fd),
      terminal_(terminal),
      hooks_(std::move(hooks)),
      log_(log),
      pace_(scheduler.now()) {
  check();  // at once: input already there (or an empty one) is seen before the run starts
}

void ConsoleInput::check() {
  if (log_ && checks_ < log_->checks.size()) {
    const Log::Check& recorded = log_->checks[checks_++];
    bytes_read_ += recorded.bytes.size();
    if (!recorded.bytes.empty()) console_.type(recorded.bytes);
    open_ = recorded.open;
  } else {
    if (hooks_.keep_reading && !hooks_.keep_reading()) return;
    std::string typed;
    if (console_.waiting() < kQueueLimit && wait_readable()) typed = read_available();
    if (log_) {
      log_->checks.push_back({std::move(typed), open_});
      ++checks_;
    }
  }
  if (open_) scheduler_.after(kCheckInterval, [this] { check(); });
}

bool ConsoleInput::wait_readable() {
  const double ahead = pace_.seconds_ahead(scheduler_.now());
  const int timeout_ms = static_cast<int>(std::clamp(ahead * 1000, 0.0, 50.0));
  pollfd pfd{fd_, POLLIN, 0};
  // POLLHUP and POLLERR count too: the read then sees the end or the error.
  return poll(&pfd, 1, timeout_ms) > 0;
}

std::string ConsoleInput::read_available() {
  unsigned char buf[kQueueLimit];
  const std::size_t room = kQueueLimit - std::min(console_.waiting(), kQueueLimit);
  const ssize_t n = read(fd_, buf, room);
  if (n < 0) {
    if (errno != EINTR && errno != EAGAIN) open_ = false;
    return {};
  }
  if (n == 0) {
    open_ = false;
    return {};
  }
  // On a terminal, Ctrl-] ends the input; what was typed before it is sent.
  const auto end = terminal_ ? std::find(buf, buf + n, kCtrlRightBracket) : buf + n;
  const bool escaped = end != buf + n;
  bytes_read_ += static_cast<std::uint64_t>(end - buf);
  std::string typed(buf, end);
  console_.type(typed);
  if (escaped) {
    open_ = false;
    if (hooks_.escape) hooks_.escape();
  }
  return typed;
}

}  // namespace sim
