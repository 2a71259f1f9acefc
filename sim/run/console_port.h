// The operator's terminal as a UART peer on USART1.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "device/scheduler.h"
#include "device/uart_line.h"
#include "device/usart.h"

namespace sim {

// The operator's terminal on USART1 at 9600 8N1: what the firmware sends is
// sampled at the terminal's own rate and handed to `output`; typed bytes are
// sent once the port is open (UE and RE set, BRR non-zero), one frame after another.
class ConsolePort final : public device::UartPeer {
 public:
  static constexpr std::uint64_t kBaud = 9600;

  ConsolePort(device::Scheduler& scheduler, device::Usart& usart, std::function<void(std::uint8_t)> output);
  void on_frame_from_device(const device::UartFrame& frame) override;
  void on_register_written() override { poll(); }  // the port may have opened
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

}  // namespace sim
