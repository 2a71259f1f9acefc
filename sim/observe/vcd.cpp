#include "sim/observe/vcd.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

constexpr char kWireIds[4] = {'!', '"', '#', '$'};  // PA9, PA10, PA2, PA3

std::uint64_t nearest_ns(device::Picoseconds t) { return (t + 500) / 1000; }

}  // namespace

VcdWriter::VcdWriter(std::ostream& out) : out_(out) {
  out_ << "$date simulated $end\n$version board-sim $end\n$timescale 1 ns $end\n"
          "$scope module board $end\n"
          "$var wire 1 ! PA9_USART1_TX $end\n$var wire 1 \" PA10_USART1_RX $end\n"
          "$var wire 1 # PA2_USART2_TX $end\n$var wire 1 $ PA3_USART2_RX $end\n"
          "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n1#\n1$\n$end\n";
}

void VcdWriter::on_frame(const LineEvent& e) {
  // No later frame starts before this one: every edge before its start is final.
  write_until(nearest_ns(e.start));
  const bool tx = e.direction == device::LineDirection::DeviceToPeer;
  const std::uint8_t wire = static_cast<std::uint8_t>((e.port == Port::Console ? 0 : 2) + (tx ? 0 : 1));
  // Start bit low, 8 data bits LSB first, stop bit high.
  for (unsigned bit = 0; bit < device::kFrameBits; ++bit) {
    const bool level = bit == 0 ? false : bit == 9 ? true : ((e.frame.data >> (bit - 1)) & 1u) != 0;
    std::uint64_t ns = std::max(nearest_ns(e.start + bit * e.frame.bit_time), written_ns_);
    if (has_edge_[wire] && ns <= last_edge_ns_[wire]) ns = last_edge_ns_[wire] + 1;
    last_edge_ns_[wire] = ns;
    has_edge_[wire] = true;
    waiting_.push_back({ns, next_order_++, wire, level});
  }
  std::sort(waiting_.begin(), waiting_.end(),
            [](const Edge& a, const Edge& b) { return a.ns != b.ns ? a.ns < b.ns : a.order < b.order; });
}

void VcdWriter::write_until(std::uint64_t ns) {
  std::size_t done = 0;
  for (; done < waiting_.size() && waiting_[done].ns < ns; ++done) {
    const Edge& edge = waiting_[done];
    if (level_[edge.wire] == edge.level) continue;  // a bit equal to the one before: no edge
    level_[edge.wire] = edge.level;
    if (edge.ns != written_ns_) out_ << '#' << edge.ns << '\n';
    written_ns_ = edge.ns;
    out_ << (edge.level ? '1' : '0') << kWireIds[edge.wire] << '\n';
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
}

void VcdWriter::finish(device::Picoseconds end) {
  write_until(UINT64_MAX);
  if (nearest_ns(end) > written_ns_) out_ << '#' << nearest_ns(end) << '\n';
  out_.flush();
}

}  // namespace sim
