/*
 * Renders a Fault as plain text: a header with the exception, the reason and the board's
 * description of the PC, then the general registers four to a row, then sp, lr, pc and xpsr, then
 * each recorded peripheral access on its own line.
 */
#include "sim/observe/fault_text.h"

#include <algorithm>
#include <cstdio>

#include "sim/observe/text.h"

namespace sim {

std::string describe_fault(const Fault& f, const Board& board) {
  std::string s = "fault: " + f.exception + ": " + f.reason + " at PC " + board.describe(f.pc) + "\n";
  char line[160];
  const auto& r = f.registers;
  // Rows begin at r0, r4, r8 and r12; the inner bound of 13 leaves r12 alone on the last row.
  for (int i = 0; i < 13; i += 4) {
    std::string row = " ";
    for (int j = i; j < std::min(i + 4, 13); ++j) {
      std::snprintf(line, sizeof line, " r%-2d %08X", j, r.r[static_cast<std::size_t>(j)]);
      row += line;
    }
    s += row + "\n";
  }
  std::snprintf(line, sizeof line, "  sp  %08X lr  %08X pc  %08X xpsr %08X\n", r.sp, r.lr, r.pc, r.xpsr);
  s += line;
  if (!f.last_accesses.empty()) s += "  last peripheral accesses (oldest first):\n";
  for (const auto& a : f.last_accesses) {
    std::snprintf(line, sizeof line, "    %s s  %-5s %u  %08X  %08X%s\n", seconds_text(a.time, 12).c_str(),
                  a.write ? "write" : "read", a.size, a.address, a.value, a.ok ? "" : "  (bus error)");
    s += line;
  }
  return s;
}

}  // namespace sim
