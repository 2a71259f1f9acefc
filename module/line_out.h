// The module's transmit side of the UART line: where it starts the frames it sends.
#pragma once

#include "device/uart_line.h"

namespace module {

class LineOut {
 public:
  virtual ~LineOut() = default;
  // Starts `frame` on the line now; the receiver takes it 10 bit times later.
  virtual void start_frame(const device::UartFrame& frame) = 0;
};

}  // namespace module
