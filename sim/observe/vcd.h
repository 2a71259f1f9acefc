// The --vcd file: both serial lines at bit level for waveform viewers.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "sim/observe/lines.h"

namespace sim {

// PA9 (USART1 TX), PA10 (USART1 RX), PA2 (USART2 TX), PA3 (USART2 RX) at bit
// level, idle high, with a 1 ns timescale (what logic-analyser software reads
// at a sane sample rate). A frame's edges lie up to a frame ahead of its
// start, so they wait in a small queue (a frame per wire at most) until no
// later frame can put an edge before them. Times are rounded to the nearest
// nanosecond; an edge that would land on or before its wire's previous edge
// is moved 1 ns after it, so no two edges of one wire collapse or swap. Write
// errors show in the stream's state.
class VcdWriter final : public LineSink {
 public:
  explicit VcdWriter(std::ostream& out);  // writes the header and the idle levels at 0
  void on_frame(const LineEvent& event) override;
  // Writes the edges still waiting and a last time stamp at `end` (or at the
  // last edge, if later). Nothing may be written after it.
  void finish(device::Picoseconds end);

 private:
  struct Edge {
    std::uint64_t ns;
    std::uint64_t order;  // ties at one time keep the order they were made in
    std::uint8_t wire;
    bool level;
  };
  void write_until(std::uint64_t ns);  // every waiting edge before `ns`
  std::ostream& out_;
  std::vector<Edge> waiting_;
  std::uint64_t next_order_ = 0;
  std::uint64_t written_ns_ = 0;  // the last time stamp written
  std::uint64_t last_edge_ns_[4] = {};
  bool has_edge_[4] = {};
  bool level_[4] = {true, true, true, true};  // as written
};

}  // namespace sim
