// What crossed the board's two serial lines (transcript, VCD waveform, byte
// counts), the console as a UART peer, and the fault description.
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

// Observes both USARTs' lines and keeps every frame.
class LineRecorder {
 public:
  void attach(device::Usart& console, device::Usart& modem);
  const std::vector<LineEvent>& events() const { return events_; }
  std::uint64_t bytes(Port port, device::LineDirection direction) const;

  // One line per byte: "  12.345678901 s  console  firmware->peer  0x41 'A'".
  void write_transcript(std::ostream& out) const;
  // PA9 (USART1 TX), PA10 (USART1 RX), PA2 (USART2 TX), PA3 (USART2 RX) at
  // bit level, idle high, timescale 1 ps, until `end`.
  void write_vcd(std::ostream& out, device::Picoseconds end) const;

 private:
  struct Observer final : device::LineObserver {
    LineRecorder* recorder = nullptr;
    Port port = Port::Console;
    void on_frame_started(device::LineDirection direction, device::Picoseconds start,
                          const device::UartFrame& frame) override {
      recorder->events_.push_back({start, port, direction, frame});
    }
  };
  Observer console_, modem_;
  std::vector<LineEvent> events_;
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
