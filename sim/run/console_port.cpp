/*
 * Plays the terminal side of USART1. Frames from the firmware are sampled at 9600 baud and passed
 * to `output`. Typed bytes queue up and go out one per frame time once the port is open.
 */
#include "sim/run/console_port.h"

namespace sim {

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
  // While the port is closed, bytes stay queued until a later poll, such as the one after a
  // register write.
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
  // The next byte starts when this frame ends. sending_ stays true until the queue empties, so
  // poll never starts a second chain.
  scheduler_.after(device::frame_duration(frame), [this] { send_next(); });
}

}  // namespace sim
