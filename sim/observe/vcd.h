// The --vcd file: both serial lines at bit level for waveform viewers.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "sim/observe/lines.h"

namespace sim {

// The VCD's wires, in the order of their identifiers: PA9 (USART1 TX), PA10
// (USART1 RX), PA2 (USART2 TX), PA3 (USART2 RX); each also has a byte
// signal "<wire>_byte".
inline constexpr const char* kVcdWires[4] = {"PA9_USART1_TX", "PA10_USART1_RX", "PA2_USART2_TX", "PA3_USART2_RX"};
// The default time step: 1 us keeps every edge within 0.5 us of its time (0.5%
// of a bit at 9600 baud), and a viewer samples the run at 1 MHz, so a
// decoder reads a second of dialogue in a fraction of a second.
inline constexpr device::Picoseconds kDefaultVcdTick = 1'000'000;
// "1 us", "100 ns": the $timescale of `tick` (a power of ten of picoseconds).
std::string vcd_timescale(device::Picoseconds tick);

// The four pins at bit level, idle high, with the byte of each frame on its
// wire's byte signal from its stop bit on (so a viewer shows bytes without a
// decoder): a real-valued signal holding the byte's value, 0 to 255, since
// sigrok's VCD input stops at multi-bit vectors; before a wire's first frame
// it has no value.
// A frame's edges lie up to a frame ahead of its start, so they wait in a
// small queue (a frame per wire at most) until no later frame can put an edge
// before them. Times are rounded to the nearest tick; an edge that would land
// on or before its wire's previous edge is moved a tick after it, so no two
// edges of one wire collapse or swap. Write errors show in the stream's state.
class VcdWriter final : public LineSink {
 public:
  // Writes the header and the idle levels at 0. `tick`: picoseconds per time step, a power of ten.
  explicit VcdWriter(std::ostream& out, device::Picoseconds tick = kDefaultVcdTick);
  void on_frame(const LineEvent& event) override;
  // Writes the edges still waiting and a last time stamp at `end` (or at the
  // last edge, if later). Nothing may be written after it.
  void finish(device::Picoseconds end);

 private:
  struct Edge {
    std::uint64_t at;     // in ticks
    std::uint64_t order;  // ties at one time keep the order they were made in
    std::uint8_t wire;    // 0-3 a pin, 4-7 that pin's byte
    std::uint8_t value;   // a level (0 or 1), or a byte
  };
  std::uint64_t ticks(device::Picoseconds t) const { return (t + tick_ / 2) / tick_; }
  void write_until(std::uint64_t at);  // every waiting edge before `at`
  std::ostream& out_;
  device::Picoseconds tick_;
  std::vector<Edge> waiting_;
  std::uint64_t next_order_ = 0;
  std::uint64_t written_at_ = 0;  // the last time stamp written
  std::uint64_t last_edge_at_[4] = {};
  bool has_edge_[4] = {};
  bool level_[4] = {true, true, true, true};  // as written
};

}  // namespace sim
