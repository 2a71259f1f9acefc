/*
 * Wires both USARTs to a LineRecorder that counts bytes per port and direction and passes each
 * frame to its sinks. Two sinks are defined here: a transcript with one text line per byte, and a
 * 1 ns VCD of the four UART pins built from each frame's bits. ConsolePort is the console USART's
 * peer: it decodes frames from the firmware for an output callback and feeds typed bytes at a
 * fixed baud once the receiver is enabled. describe_fault formats a fault's registers and recent
 * peripheral accesses as text.
 */
#include "sim/recorders.h"

#include <algorithm>
#include <cstdio>

namespace sim {
namespace {

const char* port_name(Port p) { return p == Port::Console ? "console" : "modem"; }

// Prints whole seconds, then the remainder zero-padded to 12 digits.
std::string seconds_text(device::Picoseconds t) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%012llu", static_cast<unsigned long long>(t / device::kPicosecondsPerSecond),
                static_cast<unsigned long long>(t % device::kPicosecondsPerSecond));
  return text;
}

}  // namespace

// The observers are members that point back at this recorder, so the recorder must outlive the
// USARTs' use of them.
void LineRecorder::attach(device::Usart& console, device::Usart& modem) {
  console_.recorder = this;
  console_.port = Port::Console;
  modem_.recorder = this;
  modem_.port = Port::Modem;
  console.add_observer(&console_);
  modem.add_observer(&modem_);
}

void LineRecorder::record(const LineEvent& event) {
  // The counts are indexed by the port and direction enum values, which bytes() reads back the
  // same way.
  ++counts_[static_cast<int>(event.port)][static_cast<int>(event.direction)];
  for (LineSink* sink : sinks_) sink->on_frame(event);
}

std::uint64_t LineRecorder::bytes(Port port, device::LineDirection direction) const {
  return counts_[static_cast<int>(port)][static_cast<int>(direction)];
}

TranscriptWriter::TranscriptWriter(std::ostream& out) : out_(out) {
  out_ << "# virtual time (s)  line  direction  byte\n";
}

void TranscriptWriter::on_frame(const LineEvent& e) {
  char text[96];
  const unsigned c = e.frame.data;
  const char* direction = e.direction == device::LineDirection::DeviceToPeer ? "firmware->peer" : "peer->firmware";
  if (c >= 0x20 && c < 0x7F)
    std::snprintf(text, sizeof text, "%s  %-7s  %s  0x%02X '%c'\n", seconds_text(e.start).c_str(), port_name(e.port),
                  direction, c, static_cast<char>(c));
  else
    std::snprintf(text, sizeof text, "%s  %-7s  %s  0x%02X\n", seconds_text(e.start).c_str(), port_name(e.port),
                  direction, c);
  out_ << text;
}

namespace {

constexpr char kWireIds[4] = {'!', '"', '#', '$'};  // PA9, PA10, PA2, PA3

// Rounds half up: 1499 ps gives 1 ns and 1500 ps gives 2 ns.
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
  // Console TX is 0, console RX 1, modem TX 2 and modem RX 3, matching the order of kWireIds.
  const std::uint8_t wire = static_cast<std::uint8_t>((e.port == Port::Console ? 0 : 2) + (tx ? 0 : 1));
  // Start bit low, 8 data bits LSB first, stop bit high.
  for (unsigned bit = 0; bit < device::kFrameBits; ++bit) {
    // For 0x41 the data bits 1 to 8 are 1,0,0,0,0,0,1,0.
    const bool level = bit == 0 ? false : bit == 9 ? true : ((e.frame.data >> (bit - 1)) & 1u) != 0;
    // Clamping to written_ns_ keeps every edge at or after the last time stamp written, since VCD
    // time cannot go back.
    std::uint64_t ns = std::max(nearest_ns(e.start + bit * e.frame.bit_time), written_ns_);
    // Rounding can put two bits in one nanosecond; moving the later one 1 ns on keeps the wire's
    // edges in order.
    if (has_edge_[wire] && ns <= last_edge_ns_[wire]) ns = last_edge_ns_[wire] + 1;
    last_edge_ns_[wire] = ns;
    has_edge_[wire] = true;
    waiting_.push_back({ns, next_order_++, wire, level});
  }
  // Sorting by time and then creation order keeps each wire's bits in sequence when frames on
  // different wires interleave.
  std::sort(waiting_.begin(), waiting_.end(),
            [](const Edge& a, const Edge& b) { return a.ns != b.ns ? a.ns < b.ns : a.order < b.order; });
}

void VcdWriter::write_until(std::uint64_t ns) {
  std::size_t done = 0;
  for (; done < waiting_.size() && waiting_[done].ns < ns; ++done) {
    const Edge& edge = waiting_[done];
    // A skipped edge writes no time stamp, so identical bits leave no empty stamps.
    if (level_[edge.wire] == edge.level) continue;  // a bit equal to the one before: no edge
    level_[edge.wire] = edge.level;
    // A '#' stamp is written only when time advances, so several pin changes in one nanosecond
    // share it.
    if (edge.ns != written_ns_) out_ << '#' << edge.ns << '\n';
    written_ns_ = edge.ns;
    out_ << (edge.level ? '1' : '0') << kWireIds[edge.wire] << '\n';
  }
  waiting_.erase(waiting_.begin(), waiting_.begin() + static_cast<std::ptrdiff_t>(done));
}

void VcdWriter::finish(device::Picoseconds end) {
  // UINT64_MAX drains every queued edge.
  write_until(UINT64_MAX);
  // The closing stamp lets viewers show the quiet line up to the end of the run.
  if (nearest_ns(end) > written_ns_) out_ << '#' << nearest_ns(end) << '\n';
  out_.flush();
}

ConsolePort::ConsolePort(device::Scheduler& scheduler, device::Usart& usart, std::function<void(std::uint8_t)> output)
    : scheduler_(scheduler), usart_(usart), output_(std::move(output)) {
  usart_.attach_peer(this);
}

void ConsolePort::on_frame_from_device(const device::UartFrame& frame) {
  // The frame is decoded as a receiver at kBaud would sample it.
  const auto sampled = device::sample_frame(frame, device::bit_time_for_baud(kBaud));
  // With no output callback, the decoded bytes are dropped.
  if (output_) output_(sampled.data);
}

void ConsolePort::type(const std::string& bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  poll();
}

void ConsolePort::poll() {
  // While sending_ is set, the scheduled send_next chain drains the queue itself, so a second
  // chain is never started.
  if (sending_ || queue_.empty()) return;
  const auto cr1 = usart_.peek(device::Usart::kCR1);
  // The port counts as open only with the USART and its receiver enabled and a baud rate set;
  // until then bytes stay queued for a later poll.
  const bool open = (cr1 & device::Usart::CR1_UE) && (cr1 & device::Usart::CR1_RE) && usart_.peek(device::Usart::kBRR) != 0;
  if (open) send_next();
}

void ConsolePort::send_next() {
  if (queue_.empty()) {
    sending_ = false;
    return;
  }
  sending_ = true;
  const device::UartFrame frame{queue_.front(), device::bit_time_for_baud(kBaud)};
  queue_.pop_front();
  usart_.start_receive(frame);
  // The next byte follows after one frame time, so typed bytes arrive back to back at line rate;
  // an empty queue ends the chain and clears sending_.
  scheduler_.after(device::frame_duration(frame), [this] { send_next(); });
}

std::string describe_fault(const Fault& f, const Board& board) {
  std::string s = "fault: " + f.exception + ": " + f.reason + " at PC " + board.describe(f.pc) + "\n";
  char line[160];
  const auto& r = f.registers;
  // Rows start at r0, r4, r8 and r12, so the last row holds only r12.
  for (int i = 0; i < 13; i += 4) {
    std::string row = " ";
    for (int j = i; j < std::min(i + 4, 13); ++j) {
      std::snprintf(line, sizeof line, " r%-2d %08X", j, r.r[static_cast<std::size_t>(j)]);
      row += line;
    }
    s += row + "\n";
  }
  std::snprintf(line, sizeof line, "  sp  %08X lr  %08X pc  %08X xpsr %08X\n", r.sp, r.lr, r.pc, r.xpsr);
  s += line;
  // The heading is written only when there are recorded accesses.
  if (!f.last_accesses.empty()) s += "  last peripheral accesses (oldest first):\n";
  for (const auto& a : f.last_accesses) {
    std::snprintf(line, sizeof line, "    %s s  %-5s %u  %08X  %08X%s\n", seconds_text(a.time).c_str(),
                  a.write ? "write" : "read", a.size, a.address, a.value, a.ok ? "" : "  (bus error)");
    s += line;
  }
  return s;
}


}  // namespace sim
