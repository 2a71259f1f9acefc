// The end of a board-sim run: how it ended on stderr (the fault, what the
// server received, the checks), every output completed, and the exit status.
#pragma once

#include "sim/cli/console_output.h"
#include "sim/cli/outputs.h"
#include "sim/run/run.h"

namespace sim {

// `end` is how the board's run ended; `signal` the stop signal that ended it, or 0.
int close_run(Run& run, RunEnd end, int signal, OutputFiles& files, ConsoleOutput& console);

}  // namespace sim
