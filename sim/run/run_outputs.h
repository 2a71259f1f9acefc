// The output files of a run, each made from the stream the command line
// opened for it. Adding an output is its writer in sim/observe, its flag in
// sim/cli/options.cpp, and one entry in output_kinds().
#pragma once

#include <memory>
#include <ostream>
#include <span>
#include <string>

#include "sim/observe/lines.h"
#include "sim/observe/report.h"
#include "sim/run/run_options.h"

namespace sim {

class World;

class RunOutput {
 public:
  virtual ~RunOutput() = default;
  // The frames of both lines, for an output that records them; null: none.
  virtual LineSink* line_sink() { return nullptr; }
  // The run's world is built (once: outputs are not re-executed under the debugger).
  virtual void attach(World& /*world*/) {}
  // The run is over: write what is left. The file is closed after it.
  virtual void finish(const RunSummary& /*summary*/) {}
};

struct OutputKind {
  const char* option;         // "--vcd": names the file in messages
  std::string Options::*path;  // where the options hold its path; empty: not asked for
  std::unique_ptr<RunOutput> (*make)(std::ostream& out, const Options& options);
};

// In the order the outputs are finished and closed; the report comes last,
// so that it can give the exit status the other files' closing left.
std::span<const OutputKind> output_kinds();

}  // namespace sim
