// What crossed the board's two serial lines (transcript, VCD waveform, byte
// counts), the console as a UART peer, and the JSON run report.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "device/uart_line.h"
#include "device/usart.h"
#include "sim/board.h"

namespace sim {

enum class Port : std::uint8_t { Console, Modem };  // USART1, USART2

struct LineEvent {
  device::Picoseconds start = 0;
  Port port = Port::Console;
  device::LineDirection direction = device::LineDirection::DeviceToPeer;
  device::UartFrame frame;
};

// Sees every frame as it starts on either line.
class LineSink {
 public:
  virtual ~LineSink() = default;
  virtual void on_frame(const LineEvent& event) = 0;
};

// Observes both USARTs' lines: counts the bytes on each and hands every frame
// to the sinks as it starts. Keeps nothing else, so memory stays flat however
// long the run.
class LineRecorder {
 public:
  void attach(device::Usart& console, device::Usart& modem);
  void add_sink(LineSink* sink) { sinks_.push_back(sink); }  // not owned; must outlive the run
  std::uint64_t bytes(Port port, device::LineDirection direction) const;

 private:
  struct Observer final : device::LineObserver {
    LineRecorder* recorder = nullptr;
    Port port = Port::Console;
    void on_frame_started(device::LineDirection direction, device::Picoseconds start,
                          const device::UartFrame& frame) override {
      recorder->record({start, port, direction, frame});
    }
  };
  void record(const LineEvent& event);
  Observer console_, modem_;
  std::uint64_t counts_[2][2] = {};  // [port][direction]
  std::vector<LineSink*> sinks_;
};

// One line per byte as it starts, after a header line:
// "12.345678901234  console  firmware->peer  0x41 'A'". Write errors show in
// the stream's state, which the owner of `out` checks.
class TranscriptWriter final : public LineSink {
 public:
  explicit TranscriptWriter(std::ostream& out);
  void on_frame(const LineEvent& event) override;

 private:
  std::ostream& out_;
};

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

// The operator's terminal on USART1 at 9600 8N1: what the firmware sends is
// sampled at the terminal's own rate and handed to `output`; typed bytes are
// sent once the port is open (UE and RE set, BRR non-zero), one frame after another.
class ConsolePort final : public device::UartPeer {
 public:
  static constexpr std::uint64_t kBaud = 9600;

  ConsolePort(device::Scheduler& scheduler, device::Usart& usart, std::function<void(std::uint8_t)> output);
  void on_frame_from_device(const device::UartFrame& frame) override;
  void type(const std::string& bytes);  // queued
  void poll();                          // starts sending if the port is open and bytes wait
  std::size_t waiting() const { return queue_.size(); }

 private:
  void send_next();
  device::Scheduler& scheduler_;
  device::Usart& usart_;
  std::function<void(std::uint8_t)> output_;
  std::deque<std::uint8_t> queue_;
  bool sending_ = false;
};

// The fault as a few human-readable lines for stderr.
std::string describe_fault(const Fault& fault, const Board& board);

}  // namespace sim
