// "[board-sim] virtual time ..." on a terminal's stderr once a run takes a while.
//
// The console's bytes may share that screen (stdout and stderr on one
// terminal). The line never hides, splits or alters them: it is drawn only
// when the console's cursor is at the start of a line (on that empty line),
// and erased before the console writes again; while a console line is
// unfinished it waits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

#include "device/time.h"
#include "sim/cli/console_output.h"

namespace sim {

class ProgressLine final : public ScreenShare {
 public:
  // Shown only if `wanted` and stderr is a terminal.
  explicit ProgressLine(bool wanted);
  // Drawn on `fd` if `enabled` (tests).
  ProgressLine(int fd, bool enabled);
  // True when a line is to be shown now (after 3 s of wall time, then every 0.5 s).
  bool due();
  void show(device::Picoseconds now, const std::string& module_state);
  // Erases the line, if one is shown.
  void clear();

  // ScreenShare: the console writes around the line.
  void before_console() override { clear(); }
  void after_console(std::string_view written) override;

 private:
  int fd_ = STDERR_FILENO;
  bool enabled_;
  bool shown_ = false;
  bool console_at_line_start_ = true;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

}  // namespace sim
