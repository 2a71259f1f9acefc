// Virtual time held to the wall clock while input can come from outside: how
// far virtual time is ahead of the wall clock since the start, i.e. how long
// a reader may wait before the outside is due to see the next moment.
#pragma once

#include <algorithm>
#include <chrono>

#include "device/time.h"

namespace sim {

class WallPace {
 public:
  explicit WallPace(device::Picoseconds virtual_now)
      : virtual_start_(virtual_now), wall_start_(std::chrono::steady_clock::now()) {}

  // Seconds virtual time is ahead of the wall clock at `virtual_now` (0 when
  // behind). Far behind (the core halted by the debugger, a stalled host),
  // pace is kept from here instead of racing to catch up, which the outside
  // would see as a burst; a lag of a few milliseconds is caught up.
  double seconds_ahead(device::Picoseconds virtual_now) {
    const auto now = std::chrono::steady_clock::now();
    const double elapsed_virtual = static_cast<double>(virtual_now - virtual_start_) / 1e12;
    const double ahead = elapsed_virtual - std::chrono::duration<double>(now - wall_start_).count();
    if (ahead < -kCatchUpLimit) {
      wall_start_ = now - std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(elapsed_virtual));
      return 0;
    }
    return std::max(ahead, 0.0);
  }

 private:
  static constexpr double kCatchUpLimit = 0.02;  // seconds

  device::Picoseconds virtual_start_;
  std::chrono::steady_clock::time_point wall_start_;
};

}  // namespace sim
