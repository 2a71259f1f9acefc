// The operator's terminal in raw mode while it is the board's console.
#pragma once

#include <termios.h>

namespace sim {

// Raw mode on `fd` (a terminal) for as long as this lives; output processing
// stays on so that stderr lines stay readable. The saved settings are also
// restored by restore_terminal_now() on the ways out that skip destructors.
class RawTerminal {
 public:
  explicit RawTerminal(int fd);
  ~RawTerminal();
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  bool active() const { return active_; }

 private:
  int fd_;
  termios saved_{};
  bool active_ = false;
};

// Puts back the settings a live RawTerminal saved. Async-signal-safe: for a
// signal handler that is about to end the process.
void restore_terminal_now() noexcept;

}  // namespace sim
