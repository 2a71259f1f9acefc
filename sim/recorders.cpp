#include "sim/recorders.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace sim {
namespace {

const char* port_name(Port p) { return p == Port::Console ? "console" : "modem"; }

std::string seconds_text(device::Picoseconds t) {
  char text[40];
  std::snprintf(text, sizeof text, "%llu.%012llu", static_cast<unsigned long long>(t / device::kPicosecondsPerSecond),
                static_cast<unsigned long long>(t % device::kPicosecondsPerSecond));
  return text;
}

}  // namespace

void LineRecorder::attach(device::Usart& console, device::Usart& modem) {
  console_.recorder = this;
  console_.port = Port::Console;
  modem_.recorder = this;
  modem_.port = Port::Modem;
  console.add_observer(&console_);
  modem.add_observer(&modem_);
}

std::uint64_t LineRecorder::bytes(Port port, device::LineDirection direction) const {
  return static_cast<std::uint64_t>(std::count_if(events_.begin(), events_.end(), [&](const LineEvent& e) {
    return e.port == port && e.direction == direction;
  }));
}

void LineRecorder::write_transcript(std::ostream& out) const {
  out << "# virtual time (s)  line  direction  byte\n";
  for (const auto& e : events_) {
    char text[96];
    const unsigned c = e.frame.data;
    const bool printable = c >= 0x20 && c < 0x7F;
    std::snprintf(text, sizeof text, "%s  %-7s  %s  0x%02X%s%c%s\n", seconds_text(e.start).c_str(), port_name(e.port),
                  e.direction == device::LineDirection::DeviceToPeer ? "firmware->peer" : "peer->firmware", c,
                  printable ? " '" : "", printable ? static_cast<char>(c) : ' ', printable ? "'" : "");
    std::string line = text;
    if (!printable) line.erase(line.find(" \n"), 1);
    out << line;
  }
}

void LineRecorder::write_vcd(std::ostream& out, device::Picoseconds end) const {
  // Wire identifiers: PA9 = '!', PA10 = '"', PA2 = '#', PA3 = '$'.
  auto wire = [](const LineEvent& e) {
    const bool tx = e.direction == device::LineDirection::DeviceToPeer;
    if (e.port == Port::Console) return tx ? '!' : '"';
    return tx ? '#' : '$';
  };
  // Each frame: start bit low, 8 data bits LSB first, stop bit high.
  std::map<device::Picoseconds, std::vector<std::pair<char, bool>>> changes;
  for (const auto& e : events_) {
    for (unsigned bit = 0; bit < device::kFrameBits; ++bit) {
      bool level = bit == 0 ? false : bit == 9 ? true : ((e.frame.data >> (bit - 1)) & 1u) != 0;
      changes[e.start + bit * e.frame.bit_time].emplace_back(wire(e), level);
    }
  }
  out << "$date simulated $end\n$version board-sim $end\n$timescale 1 ps $end\n"
         "$scope module board $end\n"
         "$var wire 1 ! PA9_USART1_TX $end\n$var wire 1 \" PA10_USART1_RX $end\n"
         "$var wire 1 # PA2_USART2_TX $end\n$var wire 1 $ PA3_USART2_RX $end\n"
         "$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n1!\n1\"\n1#\n1$\n$end\n";
  std::map<char, bool> level{{'!', true}, {'"', true}, {'#', true}, {'$', true}};
  device::Picoseconds last = 0;
  for (const auto& [t, list] : changes) {
    std::string lines;
    for (const auto& [id, v] : list) {
      if (level[id] == v) continue;
      level[id] = v;
      lines += (v ? "1" : "0");
      lines += id;
      lines += '\n';
    }
    if (lines.empty() || t == 0) {
      if (t == 0) out << lines;
      continue;
    }
    out << '#' << t << '\n' << lines;
    last = t;
  }
  out << '#' << std::max(end, last) << '\n';
}

ConsolePort::ConsolePort(device::Scheduler& scheduler, device::Usart& usart, std::function<void(std::uint8_t)> output)
    : scheduler_(scheduler), usart_(usart), output_(std::move(output)) {
  usart_.attach_peer(this);
}

void ConsolePort::on_frame_from_device(const device::UartFrame& frame) {
  const auto sampled = device::sample_frame(frame, device::bit_time_for_baud(kBaud));
  if (output_) output_(sampled.data);
}

void ConsolePort::type(const std::string& bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  poll();
}

void ConsolePort::poll() {
  if (sending_ || queue_.empty()) return;
  const auto cr1 = usart_.peek(device::Usart::kCR1);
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
  scheduler_.after(device::frame_duration(frame), [this] { send_next(); });
}

std::string describe_fault(const Fault& f, const Board& board) {
  std::string s = "fault: " + f.exception + ": " + f.reason + " at PC " + board.describe(f.pc) + "\n";
  char line[160];
  const auto& r = f.registers;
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
  if (!f.last_accesses.empty()) s += "  last peripheral accesses (oldest first):\n";
  for (const auto& a : f.last_accesses) {
    std::snprintf(line, sizeof line, "    %s s  %-5s %u  %08X  %08X%s\n", seconds_text(a.time).c_str(),
                  a.write ? "write" : "read", a.size, a.address, a.value, a.ok ? "" : "  (bus error)");
    s += line;
  }
  return s;
}

}  // namespace sim
