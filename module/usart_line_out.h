// The module wired to a device USART: its frames start on the USART's RX pin.
// Attach the model too, so that it hears the USART: usart.attach_peer(&model).
#pragma once

#include "device/usart.h"
#include "module/line_out.h"

namespace module {

class UsartLineOut final : public LineOut {
 public:
  explicit UsartLineOut(device::Usart& usart) : usart_(usart) {}
  void start_frame(const device::UartFrame& frame) override { usart_.start_receive(frame); }

 private:
  device::Usart& usart_;
};

}  // namespace module
