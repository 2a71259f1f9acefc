// A fault of the run, told for a person reading stderr.
#pragma once

#include <string>

#include "sim/core/board.h"

namespace sim {

// The fault as a few human-readable lines for stderr.
std::string describe_fault(const Fault& fault, const Board& board);

}  // namespace sim
