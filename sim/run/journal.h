// What reached a run from outside, in the order it happened: console input
// (with the check or the point where it was typed), resets and writes by the
// debugger, and the TCP bridge's outcomes. A world built again from the same
// image, options and journal executes the same run again exactly (see World).
#pragma once

#include <cstdint>
#include <vector>

#include "device/time.h"
#include "module/tcp_journal.h"
#include "sim/run/console_input.h"
#include "sim/run/outside_line.h"

namespace sim {

class Journal {
 public:
  struct Input {
    // Typed console bytes; a system reset; a register (engine id in `target`)
    // or memory (from address `target`) written by the debugger.
    enum class Kind { Console, Reset, Register, Memory };
    Kind kind = Kind::Console;
    std::uint64_t position = 0;  // instructions executed before it
    device::Picoseconds time = 0;
    std::uint32_t target = 0;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Input>& inputs() const { return inputs_; }
  module::TcpJournal& tcp() { return tcp_; }

 private:
  friend class World;
  std::vector<Input> inputs_;  // in the order they happened
  ConsoleInput::Log console_checks_;
  LineInput::Log console_line_checks_, module_line_checks_;  // what lines to the outside brought
  module::TcpJournal tcp_;
  // Output already passed on by some world: a re-execution passes on only what lies beyond.
  std::uint64_t console_written_ = 0, log_written_ = 0, frames_written_ = 0, sent_written_ = 0,
                module_line_written_ = 0;
};

}  // namespace sim
