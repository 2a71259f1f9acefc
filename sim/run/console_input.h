// Console input read from a file descriptor while the board runs: the
// operator's terminal, or whatever stdin is (a pipe, a file).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/scheduler.h"
#include "sim/run/wall_pace.h"
#include "sim/run/console_port.h"

namespace sim {

// Reads `fd` at a check every kCheckInterval of virtual time and types what
// arrived on the console port, which sends it at the line rate. While the
// input is open the checks stay scheduled, so the run does not end as idle
// before its end of file; and when nothing has arrived, a check waits for up
// to as long as virtual time is ahead of the wall clock, so that virtual time
// keeps pace with someone (or something) still typing. End of file, or a read
// error, means no more input and ends the checks.
class ConsoleInput {
 public:
  static constexpr device::Picoseconds kCheckInterval = device::milliseconds(10);
  static constexpr std::size_t kQueueLimit = 256;  // bytes waiting in the console port before reading pauses
  static constexpr std::uint8_t kCtrlRightBracket = 0x1D;

  struct Hooks {
    // Called at every check; false ends the checks (the run is ending).
    std::function<bool()> keep_reading;
    // A terminal only: Ctrl-] was typed (it is not sent).
    std::function<void()> escape;
  };

  // What each check typed, in order, so that a run can be executed again
  // exactly (the debugger steps backwards that way): a check the log holds is
  // taken from it, without reading or waiting; a later one reads `fd` and is
  // added to it.
  struct Log {
    struct Check {
      std::string bytes;
      bool open = true;  // the input stayed open after it
    };
    std::vector<Check> checks;
  };

  // `terminal`: `fd` is the operator's terminal (Ctrl-] is the escape, not
  // data). `log`: null, or the log of an earlier execution of this run.
  ConsoleInput(device::Scheduler& scheduler, ConsolePort& console, int fd, bool terminal, Hooks hooks,
               Log* log = nullptr);
  ConsoleInput(const ConsoleInput&) = delete;
  ConsoleInput& operator=(const ConsoleInput&) = delete;

  bool open() const { return open_; }
  std::uint64_t bytes_read() const { return bytes_read_; }

 private:
  void check();
  // Waits up to the lead of virtual time over the wall clock (50 ms at most) for input.
  bool wait_readable();
  std::string read_available();  // what was typed

  device::Scheduler& scheduler_;
  ConsolePort& console_;
  int fd_;
  bool terminal_;
  Hooks hooks_;
  Log* log_;
  std::size_t checks_ = 0;
  bool open_ = true;
  std::uint64_t bytes_read_ = 0;
  WallPace pace_;
};

}  // namespace sim
