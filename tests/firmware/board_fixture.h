// Runs the firmware natively on a port::host::Board, with small scripted peers
// on the two serial lines.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/scheduler.h"
#include "device/uart_line.h"
#include "device/usart.h"
#include "port/host/board.h"

namespace fwtest {

using device::Picoseconds;

inline constexpr Picoseconds kByteTime = 10 * device::bit_time_for_baud(9600);

// What crossed one direction of a line, byte by byte, with the time each byte ended.
struct LineLog {
  std::string bytes;
  std::vector<Picoseconds> times;
  void add(std::uint8_t byte, Picoseconds when) {
    bytes.push_back(static_cast<char>(byte));
    times.push_back(when);
  }
};

// A 9600-baud 8N1 peer on one USART: records what the device sends, sends
// queued bytes back to back, and lets a script react to every byte received.
class ScriptedPeer : public device::UartPeer {
 public:
  using Script = std::function<void(ScriptedPeer& peer, std::uint8_t byte)>;

  ScriptedPeer(device::Scheduler& scheduler, device::Usart& usart);
  ~ScriptedPeer() override;

  void on_frame_from_device(const device::UartFrame& frame) override;

  // Queues `bytes` to go out back to back, the first starting `delay` from now
  // (or when the bytes queued before it have gone).
  void send(const std::string& bytes, Picoseconds delay = 0);
  void set_script(Script script) { script_ = std::move(script); }

  const LineLog& received() const { return received_; }  // from the device
  const LineLog& sent() const { return sent_; }          // to the device
  std::size_t count(const std::string& text) const;     // occurrences in received()

 private:
  void start_next();

  device::Scheduler& scheduler_;
  device::Usart& usart_;
  Script script_;
  std::deque<std::uint8_t> queue_;
  bool sending_ = false;
  LineLog received_;
  LineLog sent_;
};

class BoardTest : public ::testing::Test {
 protected:
  BoardTest();

  device::Stm32f103& dev() { return board.device(); }
  Picoseconds now() const { return board.now(); }

  // Runs `entry` for at most `budget` of virtual time.
  port::host::RunEnd run(const std::function<void()>& entry, Picoseconds budget);
  void expect_no_fault();
  // The firmware's clock set-up (72 MHz core, 36 MHz APB1), done first.
  void start_clocks();

  port::host::Board board;
  ScriptedPeer console;
  ScriptedPeer modem;
};

}  // namespace fwtest
