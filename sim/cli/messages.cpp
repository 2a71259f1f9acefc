/*
 * Writes each message as one "board-sim: " line on stderr, passed through printable_text.
 */
#include "sim/cli/messages.h"

#include <iostream>

#include "sim/observe/text.h"

namespace sim {

void error_line(const std::string& message) { std::cerr << "board-sim: " << printable_text(message) << "\n"; }

}  // namespace sim
