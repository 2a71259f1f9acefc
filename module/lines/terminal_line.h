// Lines on terminal devices: a pseudo-terminal made here, or a terminal
// device opened by path (a USB-serial adapter, one end of a pty pair). Both
// are set raw 8N1 at the line's rate with no flow control.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "module/lines/line.h"

namespace lines {

// A new pseudo-terminal; where() is the path a client opens (/dev/pts/N).
std::unique_ptr<Line> open_pty_line(std::uint64_t baud);
// `device` set to `baud` (a standard rate, else LineError); its settings are
// restored when the line is closed.
std::unique_ptr<Line> open_serial_line(const std::string& device, std::uint64_t baud);

}  // namespace lines
