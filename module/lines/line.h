// Byte-stream lines to the outside world: a pseudo-terminal, a loopback TCP
// socket or a terminal device (a USB-serial adapter, one end of a pty pair).
// Each is an RAII owner of its descriptors; opening fails with a LineError
// whose message is one line naming the line and what went wrong.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "module/endpoint.h"

namespace lines {

class LineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a --line argument names: "pty", "tcp:[ADDRESS:]PORT" (ADDRESS in
// 127.0.0.0/8, default 127.0.0.1; PORT 0 picks a free one) or "serial:DEVICE".
struct LineAddress {
  enum class Kind { Pty, Tcp, Serial } kind = Kind::Pty;
  module::Endpoint tcp;  // Kind::Tcp
  std::string device;    // Kind::Serial
};
// Throws LineError with a message such as "tcp:80x: '80x' is not a port number".
LineAddress parse_line_address(std::string_view text);

// The termios speed of a standard rate (50 to 4000000 bit/s), if it is one.
std::optional<unsigned> termios_speed(std::uint64_t baud);

class Line {
 public:
  virtual ~Line() = default;
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // Where the line is: "/dev/pts/4", "127.0.0.1:40213", "/dev/ttyUSB0".
  virtual std::string where() const = 0;
  // The descriptor that becomes readable when the line has something: bytes,
  // or (TCP) a client to accept.
  virtual int wait_fd() const = 0;
  // Called once wait_fd() is readable: appends what arrived to `into`.
  // Throws LineError when the line is gone for good (a serial device hung up).
  virtual void receive(std::vector<std::uint8_t>& into) = 0;
  // Sends `bytes` without blocking. Bytes nobody can take (no TCP client, a
  // full buffer) are dropped, as on a wire with nobody listening; returns
  // how many were sent.
  virtual std::size_t send(std::span<const std::uint8_t> bytes) = 0;
  // Sets the line to `baud` bit/s 8N1 from now on (a terminal device; a pty
  // only tells its client; a socket has no rate). Throws LineError for a
  // rate that is not a standard one on a terminal device.
  virtual void set_rate(std::uint64_t /*baud*/) {}

  // Connection events, one line each without newline ("client 127.0.0.1:5511
  // connected"); null: dropped.
  std::function<void(std::string_view)> on_event;

 protected:
  void event(const std::string& text) const {
    if (on_event) on_event(text);
  }
};

// Opens the line at `baud` bit/s 8N1 (a pty and a serial device are set raw,
// no flow control). Throws LineError.
std::unique_ptr<Line> open_line(const LineAddress& address, std::uint64_t baud);

// SIGINT and SIGTERM as a readable descriptor, for the duration of the
// object: they are blocked (in this thread and the threads it starts after)
// and read from a signalfd, so every wait that polls fd() ends on them.
// Make it before any thread is started. Restores the signal mask when done.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  int fd() const { return fd_; }
  // True once a stop signal has come (reads any that is pending).
  bool requested();
  int signal_number() const { return signal_; }

 private:
  int fd_ = -1;
  int signal_ = 0;
  std::vector<char> old_mask_;  // a sigset_t, kept opaque here
};

enum class WaitResult { Input, Timeout, Stopped };
// Waits until `line` has something, `timeout` has passed (none: no limit) or
// a stop signal came. EINTR is retried with the time that is left.
WaitResult wait_for_line(Line& line, StopSignals& stop, std::optional<std::chrono::nanoseconds> timeout);

}  // namespace lines
