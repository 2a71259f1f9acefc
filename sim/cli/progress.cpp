#include "sim/cli/progress.h"

#include <unistd.h>

#include <cstdio>

namespace sim {

ProgressLine::ProgressLine(bool wanted) : enabled_(wanted && isatty(STDERR_FILENO) != 0) {}

bool ProgressLine::due() {
  if (!enabled_) return false;
  const auto wall = std::chrono::steady_clock::now();
  if (wall - start_ < std::chrono::seconds(3) || wall - last_ < std::chrono::milliseconds(500)) return false;
  last_ = wall;
  return true;
}

void ProgressLine::show(device::Picoseconds now, const std::string& module_state) {
  shown_ = true;
  std::fprintf(stderr, "\r\033[K[board-sim] virtual time %.3f s, module: %s", static_cast<double>(now) / 1e12,
               module_state.c_str());
  std::fflush(stderr);
}

void ProgressLine::clear() {
  if (shown_) std::fprintf(stderr, "\r\033[K");
  shown_ = false;
}

}  // namespace sim
