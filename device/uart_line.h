// The byte-level UART line between a device USART and a peer (the GPRS module
// model, a console, a test script). Frames are 8N1: a start bit, 8 data bits
// LSB first and a stop bit, each lasting the sender's bit time.
#pragma once

#include <cstdint>

#include "device/time.h"

namespace device {

inline constexpr unsigned kFrameBits = 10;

struct UartFrame {
  std::uint8_t data = 0;
  Picoseconds bit_time = 0;  // the sender's bit time
};

constexpr Picoseconds frame_duration(const UartFrame& f) { return f.bit_time * kFrameBits; }

// Bit time of `baud` bit/s.
constexpr Picoseconds bit_time_for_baud(std::uint64_t baud) {
  return (kPicosecondsPerSecond + baud / 2) / baud;
}

struct SampledByte {
  std::uint8_t data = 0;
  bool framing_error = false;  // the stop bit was sampled low
};

// What a receiver whose bit time is `receiver_bit_time` reads from `sent`: it
// samples the middle of each of its own bit cells, counted from the start edge.
// Beyond the end of the frame the line is idle (high). With matching rates this
// is `sent.data` without error; a wrong baud rate gives the garbage it gives on
// the bench.
SampledByte sample_frame(const UartFrame& sent, Picoseconds receiver_bit_time);

// A device on the far side of a USART's TX/RX pins.
class UartPeer {
 public:
  virtual ~UartPeer() = default;
  // The USART has finished sending `frame` (its stop bit is over); called at that instant.
  virtual void on_frame_from_device(const UartFrame& frame) = 0;
  // The firmware has written one of the USART's registers (it may have opened
  // or re-configured the port): a peer that waits for the port to open looks again.
  virtual void on_register_written() {}
};

enum class LineDirection : std::uint8_t {
  DeviceToPeer,  // the USART's TX pin
  PeerToDevice,  // the USART's RX pin
};

// Sees every frame that starts on a line, for transcripts and waveforms.
class LineObserver {
 public:
  virtual ~LineObserver() = default;
  virtual void on_frame_started(LineDirection direction, Picoseconds start, const UartFrame& frame) = 0;
  // A frame the USART sent has ended (its stop bit is over), just before its
  // peer is handed it: what a receiver on the TX pin has at that instant.
  virtual void on_frame_sent(Picoseconds /*end*/, const UartFrame& /*frame*/) {}
};

}  // namespace device
