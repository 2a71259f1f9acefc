/*
 * Draws and erases a one-line virtual-time status on stderr, taking turns with the console through
 * the ScreenShare hooks. due() limits how often by wall time, show() draws only when the console's
 * last write ended a line, and before_console() erases the line before the console writes again.
 */
#include "sim/cli/progress.h"

#include <cerrno>
#include <cstdio>
#include <iostream>

namespace sim {
namespace {

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else return;  // a status line that cannot be shown is not worth an error
  }
}

}  // namespace

ProgressLine::ProgressLine(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO) != 0) {}

ProgressLine::ProgressLine(int fd, bool enabled) : fd_(fd), enabled_(enabled) {}

bool ProgressLine::due() {
  if (!enabled_) return false;
  const auto wall = std::chrono::steady_clock::now();
  // Nothing is due in the first 3 s of wall time, then at most once per 0.5 s; last_ moves only
  // when true is returned.
  if (wall - start_ < std::chrono::seconds(3) || wall - last_ < std::chrono::milliseconds(500)) return false;
  last_ = wall;
  return true;
}

void ProgressLine::show(device::Picoseconds now, const std::string& module_state) {
  if (!enabled_ || !console_at_line_start_) return;
  char head[64];
  std::snprintf(head, sizeof head, "\r\033[K[board-sim] virtual time %.3f s, module: ", static_cast<double>(now) / 1e12);
  std::cerr.flush();  // board-sim's other words on stderr come first
  write_all(fd_, head + module_state);
  shown_ = true;
}

void ProgressLine::clear() {
  if (!shown_) return;
  write_all(fd_, "\r\033[K");
  shown_ = false;
}

void ProgressLine::after_console(std::string_view written) {
  // An empty write leaves the flag as it was, since it says nothing about where the cursor is.
  if (!written.empty()) console_at_line_start_ = written.back() == '\n';
}

}  // namespace sim
