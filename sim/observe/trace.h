// The --trace file: every peripheral register access of the firmware and every
// exception entry and return, one per line, in the order they happened:
//
//   # virtual time (s)  event   register      size  value       pc
//   0.001155194444      write   USART2_DR     2     0x0041      0x080001D0 <transfer_USART2(unsigned char const*)+0xC>
//   0.003238569450      entry   USART2 interrupt (exception 54)  0x080001D2 <transfer_USART2(unsigned char const*)+0xE>
//   0.003238791672      read    USART2_SR     2     0x00E0      0x08000332 <USART2_IRQHandler+0x2>
//   0.003238986117      return  USART2 interrupt (exception 54)  0x080001D2 <transfer_USART2(unsigned char const*)+0xE>
//
// An entry names the interrupted instruction, a return the one the core resumes.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <unordered_map>

#include "sim/core/board.h"

namespace sim {

class TraceWriter {
 public:
  // Writes to `out` (its owner checks the writes) from `board`'s trace callbacks.
  TraceWriter(std::ostream& out, Board& board);
  ~TraceWriter();
  TraceWriter(const TraceWriter&) = delete;
  TraceWriter& operator=(const TraceWriter&) = delete;

  void access(const device::BusAccess& access, std::uint32_t pc);
  void exception(const ExceptionEvent& event);

 private:
  const std::string& where(std::uint32_t pc);
  Board& board_;
  std::ostream& out_;
  std::unordered_map<std::uint32_t, std::string> where_;       // pc -> "0x... <symbol+off>"
  std::unordered_map<std::uint32_t, std::string> registers_;   // address -> name
};

}  // namespace sim
