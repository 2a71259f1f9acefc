// Virtual time of the device model.
//
// Time is counted in picoseconds rather than core cycles so that it stays
// meaningful while the clock tree changes (the core starts on the 8 MHz HSI
// and later runs at 72 MHz from the PLL). Work done by the core is converted
// from cycles at the HCLK in force when it is done.
#pragma once

#include <cstdint>

namespace device {

using Picoseconds = std::uint64_t;

inline constexpr Picoseconds kPicosecondsPerSecond = 1'000'000'000'000ULL;

constexpr Picoseconds microseconds(std::uint64_t us) { return us * 1'000'000ULL; }
constexpr Picoseconds milliseconds(std::uint64_t ms) { return ms * 1'000'000'000ULL; }
constexpr Picoseconds seconds(std::uint64_t s) { return s * kPicosecondsPerSecond; }

// Duration of `cycles` periods of a clock of `hz`, rounded to the nearest picosecond.
constexpr Picoseconds cycles_to_ps(std::uint64_t cycles, std::uint64_t hz) {
  const unsigned __int128 num = static_cast<unsigned __int128>(cycles) * kPicosecondsPerSecond;
  return static_cast<Picoseconds>((num + hz / 2) / hz);
}

}  // namespace device
