// What crosses the board's two serial lines, frame by frame as each starts:
// the recorder that counts the bytes on each line, and the sinks it hands
// every frame to (transcript, VCD, a check's tap).
#pragma once

#include <cstdint>
#include <vector>

#include "device/uart_line.h"
#include "device/usart.h"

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
  // A frame the firmware sent has ended (`event.start` is its end), just
  // before the peer on that line is handed it: what a receiver has then.
  virtual void on_frame_sent(const LineEvent& /*event*/) {}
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
    void on_frame_sent(device::Picoseconds end, const device::UartFrame& frame) override {
      recorder->record_sent({end, port, device::LineDirection::DeviceToPeer, frame});
    }
  };
  void record(const LineEvent& event);
  void record_sent(const LineEvent& event);
  Observer console_, modem_;
  std::uint64_t counts_[2][2] = {};  // [port][direction]
  std::vector<LineSink*> sinks_;
};

}  // namespace sim
