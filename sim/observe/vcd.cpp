#include "sim/observe/vcd.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

constexpr char kWireIds[8] = {'!', '"', '#', '$', '%', '&', '\'', '('};  // the pins, then their bytes

}  // namespace

std::string vcd_timescale(device::Picoseconds tick) {
  static constexpr const char* kUnits[] = {"ps", "ns", "us", "ms", "s"};
  std::size_t unit = 0;
  while (tick >= 1000 && tick % 1000 == 0 && unit + 1 < std::size(kUnits)) tick /= 1000, ++unit;
  return std::to_string(tick) + " " + kUnits[unit];
}

VcdWriter::VcdWriter(std::ostream& out, device::Picoseconds tick) : out_(out), tick_(std::max<device::Picoseconds>(tick, 1)) {
  out_ << "$date simulated $end\n$version board-sim $end\n$timescale " << vcd_timescale(tick_) << " $end\n"
       << "$scope module board $end\n";
  for (int wire = 0; wire < 4; ++wire) out_ << "$var wire 1 " << kWireIds[wire] << ' ' << kVcdWires[wire] << " $end\n";
  // Bytes as real-valued signals: logic-analyser software (sigrok's VCD
  // input) stops at a multi-bit vector but passes over a real one.
  for (int wire = 0; wire < 4; ++wire)
    out_ << "$var real 1 " << kWireIds[4 + wire] << ' ' << kVcdWires[wire] << "_byte $end\n";
  out_ << "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n1#\n1$\n$end\n";
}

void VcdWriter::on_frame(const LineEvent& e) {
  // No later frame starts before this one: every edge before its start is final.
  write_until(ticks(e.start));
  const bool tx = e.direction == device::LineDirection::DeviceToPeer;
  const std::uint8_t wire = static_cast<std::uint8_t>((e.port == Port::Console ? 0 : 2) + (tx ? 0 : 1));
  // Start bit low, 8 data bits LSB first, stop bit high; the byte from the stop bit on.
  for (unsigned bit = 0; bit < device::kFrameBits; ++bit) {
    const bool level = bit == 0 ? false : bit == 9 ? true : ((e.frame.data >> (bit - 1)) & 1u) != 0;
    std::uint64_t at = std::max(ticks(e.start + bit * e.frame.bit_time), written_at_);
    if (has_edge_[wire] && at <= last_edge_at_[wire]) at = last_edge_at_[wire] + 1;
    last_edge_at_[wire] = at;
    has_edge_[wire] = true;
    waiting_.push_back({at, next_order_++, wire, static_cast<std::uint8_t>(level)});
    if (bit == 9) waiting_.push_back({at, next_order_++, static_cast<std::uint8_t>(4 + wire), e.frame.data});
  }
  std::sort(waiting_.begin(), waiting_.end(),
            [](const Edge& a, const Edge& b) { return a.at != b.at ? a.at < b.at : a.order < b.order; });
}

void VcdWriter::write_until(std::uint64_t at) {
  std::size_t done = 0;
  for (; done < waiting_.size() && waiting_[done].at < at; ++done) {
    const Edge& edge = waiting_[done];
    const bool pin = edge.wire < 4;
    if (pin && level_[edge.wire] == (edge.value != 0)) continue;  // a bit equal to the one before: no edge
    if (edge.at != written_at_) out_ << '#' << edge.at << '\n';
    written_at_ = edge.at;
    if (pin) {
      level_[edge.wire] = edge.value != 0;
      out_ << (edge.value ? '1' : '0') << kWireIds[edge.wire] << '\n';
    } else {
      out_ << 'r' << static_cast<unsigned>(edge.value) << ' ' << kWireIds[edge.wire] << '\n';
    }
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
}

void VcdWriter::finish(device::Picoseconds end) {
  write_until(UINT64_MAX);
  if (ticks(end) > written_at_) out_ << '#' << ticks(end) << '\n';
  out_.flush();
}

}  // namespace sim
