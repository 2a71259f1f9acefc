#include "device/uart_line.h"

namespace device {

SampledByte sample_frame(const UartFrame& sent, Picoseconds receiver_bit_time) {
  // Level of the sender's line at `t` after the start edge: start bit low, data
  // LSB first, stop bit and idle high.
  const auto level_at = [&](Picoseconds t) -> bool {
    if (sent.bit_time == 0) return true;
    const Picoseconds cell = t / sent.bit_time;
    if (cell == 0) return false;
    if (cell <= 8) return ((sent.data >> (cell - 1)) & 1u) != 0;
    return true;
  };
  SampledByte result;
  for (unsigned bit = 0; bit < 8; ++bit) {
    const Picoseconds middle = receiver_bit_time * (bit + 1) + receiver_bit_time / 2;
    if (level_at(middle)) result.data = static_cast<std::uint8_t>(result.data | (1u << bit));
  }
  result.framing_error = !level_at(receiver_bit_time * 9 + receiver_bit_time / 2);
  return result;
}

}  // namespace device
