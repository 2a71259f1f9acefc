#include "sim/cli/terminal.h"

#include <csignal>

namespace sim {
namespace {

// What restore_terminal_now() puts back; written only while no signal handler
// can read a half-written copy (the flag is cleared first and set last).
volatile std::sig_atomic_t g_saved_valid = 0;
int g_saved_fd = -1;
termios g_saved{};

}  // namespace

RawTerminal::RawTerminal(int fd) : fd_(fd) {
  if (tcgetattr(fd_, &saved_) != 0) return;
  termios raw = saved_;
  cfmakeraw(&raw);
  raw.c_oflag |= OPOST;
  g_saved_valid = 0;
  g_saved_fd = fd_;
  g_saved = saved_;
  g_saved_valid = 1;
  active_ = tcsetattr(fd_, TCSAFLUSH, &raw) == 0;
  if (!active_) g_saved_valid = 0;
}

RawTerminal::~RawTerminal() {
  if (!active_) return;
  g_saved_valid = 0;
  tcsetattr(fd_, TCSAFLUSH, &saved_);
}

void restore_terminal_now() noexcept {
  if (g_saved_valid) tcsetattr(g_saved_fd, TCSANOW, &g_saved);
}

}  // namespace sim
