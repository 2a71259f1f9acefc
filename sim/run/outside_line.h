// Lines to the outside world in place of a built-in peer: the console on a
// pseudo-terminal or a loopback socket, the module's USART on a pty, a socket
// or a real serial device. Bytes cross at the line's rate in virtual time;
// while a line is there, virtual time keeps pace with the wall clock.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "device/scheduler.h"
#include "sim/run/wall_pace.h"
#include "device/uart_line.h"
#include "device/usart.h"
#include "module/lines/line.h"

namespace sim {

// The standard rate nearest to `baud`, and whether `baud` is close enough to
// it (within 2%, what a UART receiver tolerates) to count as that rate.
struct StandardRate {
  std::uint64_t rate = 9600;
  bool standard = true;
};
StandardRate nearest_standard_rate(std::uint64_t baud);

// Reads a line at a check every kCheckInterval of virtual time (short: the
// pacing is as close as that, and so is the latency of what comes in) and hands what
// arrived to `deliver`. While the line is open the checks stay scheduled, so
// the run does not end as idle; a check with nothing to read waits for up to
// as long as virtual time is ahead of the wall clock, so that the outside
// sees the board run in real time. A line that fails for good (a serial
// device unplugged) is told once through `failed` and read no more.
class LineInput {
 public:
  static constexpr device::Picoseconds kCheckInterval = device::milliseconds(1);
  static constexpr std::size_t kQueueLimit = 256;  // bytes waiting to be sent before reading pauses

  struct Hooks {
    std::function<void(const std::string&)> deliver;  // bytes that arrived, in order
    std::function<std::size_t()> waiting;             // bytes delivered and not sent yet
    std::function<bool()> keep_reading;               // at every check; false ends the checks
    std::function<void(const std::string&)> failed;   // why the line is gone
  };
  // What each check delivered, so that a run can be executed again exactly
  // (the debugger steps backwards that way): a check the log holds is taken
  // from it without reading; a later one reads the line and is added to it.
  struct Log {
    struct Check {
      std::string bytes;
      bool open = true;
    };
    std::vector<Check> checks;
  };

  LineInput(device::Scheduler& scheduler, lines::Line& line, Hooks hooks, Log* log = nullptr);
  LineInput(const LineInput&) = delete;
  LineInput& operator=(const LineInput&) = delete;

  bool open() const { return open_; }

 private:
  void check();
  std::string read();

  device::Scheduler& scheduler_;
  lines::Line& line_;
  Hooks hooks_;
  Log* log_;
  std::size_t checks_ = 0;
  bool open_ = true;
  WallPace pace_;
};

// A line to the outside on a USART in place of a peer model: the frames the
// USART sends are sampled at the line's rate and handed to `output`; bytes
// from the line are sent to the USART one frame after another once its port
// is open. The line's rate follows the port's: the standard rate nearest to
// BRR and the bus clock, looked at whenever the firmware writes a register;
// `on_rate` is told each new one with the rate the firmware programmed.
class LinePort final : public device::UartPeer {
 public:
  LinePort(device::Scheduler& scheduler, device::Usart& usart, std::function<void(std::uint8_t)> output,
           std::function<void(std::uint64_t programmed, StandardRate line)> on_rate);
  ~LinePort() override;
  LinePort(const LinePort&) = delete;
  LinePort& operator=(const LinePort&) = delete;

  void on_frame_from_device(const device::UartFrame& frame) override;
  void on_register_written() override;
  void type(const std::string& bytes);
  std::size_t waiting() const { return queue_.size(); }
  std::uint64_t rate() const { return rate_; }

 private:
  void poll();
  void send_next();

  device::Scheduler& scheduler_;
  device::Usart& usart_;
  std::function<void(std::uint8_t)> output_;
  std::function<void(std::uint64_t, StandardRate)> on_rate_;
  std::uint64_t rate_ = 9600;
  std::uint64_t programmed_ = 0;  // the rate last told, 0: none yet
  std::deque<std::uint8_t> queue_;
  bool sending_ = false;
  device::Scheduler::EventId send_event_ = 0;
};

}  // namespace sim
