// "[board-sim] virtual time ..." on a terminal's stderr once a run takes a while.
#pragma once

#include <chrono>
#include <string>

#include "device/time.h"

namespace sim {

class ProgressLine {
 public:
  // Shown only if `wanted` and stderr is a terminal.
  explicit ProgressLine(bool wanted);
  // True when a line is to be shown now (after 3 s of wall time, then every 0.5 s).
  bool due();
  void show(device::Picoseconds now, const std::string& module_state);
  // Erases the line, if one is shown.
  void clear();

 private:
  bool enabled_;
  bool shown_ = false;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now(), last_ = start_;
};

}  // namespace sim
