// board-sim's own words: one line each on stderr (stdout carries only the
// console's bytes), and the exit statuses it ends with.
#pragma once

#include <string>

namespace sim {

inline constexpr int kExitOk = 0, kExitLimit = 1, kExitUsage = 2, kExitFault = 3, kExitExpect = 4;
inline constexpr int kExitSignalBase = 128;  // interrupted by signal N: 128 + N

// "board-sim: MESSAGE" on stderr, whatever bytes the message quotes.
void error_line(const std::string& message);

}  // namespace sim
