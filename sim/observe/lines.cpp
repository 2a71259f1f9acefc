/*
 * Hooks the recorder into both USARTs through its own observers, each tagged with its port. Every
 * frame that starts raises the count for its port and direction and is passed to each sink; frames
 * that have been sent go to the sinks without being counted.
 */
#include "sim/observe/lines.h"

namespace sim {

void LineRecorder::attach(device::Usart& console, device::Usart& modem) {
  console_.recorder = this;
  console_.port = Port::Console;
  modem_.recorder = this;
  modem_.port = Port::Modem;
  console.add_observer(&console_);
  modem.add_observer(&modem_);
}

void LineRecorder::record(const LineEvent& event) {
  ++counts_[static_cast<int>(event.port)][static_cast<int>(event.direction)];
  for (LineSink* sink : sinks_) sink->on_frame(event);
}

void LineRecorder::record_sent(const LineEvent& event) {
  for (LineSink* sink : sinks_) sink->on_frame_sent(event);
}

std::uint64_t LineRecorder::bytes(Port port, device::LineDirection direction) const {
  return counts_[static_cast<int>(port)][static_cast<int>(direction)];
}

}  // namespace sim
