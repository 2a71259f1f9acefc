// One board-sim run, built from its options: the TCP sink it serves, the
// world (board, console, module) with the outputs' line sinks, the checks,
// and the limits it runs to. board-sim's main builds one and runs it, or
// hands it to the debugger.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "module/lines/line.h"
#include "module/tcp_sink.h"
#include "sim/core/board.h"
#include "sim/observe/report.h"
#include "sim/run/checks.h"
#include "sim/run/journal.h"
#include "sim/run/run_options.h"
#include "sim/run/run_outputs.h"
#include "sim/run/setup.h"
#include "sim/run/world.h"

namespace sim {

// How the host side plugs into a run.
struct RunHost {
  std::function<void(std::uint8_t)> console_output;   // what the terminal shows
  std::function<void(std::string_view)> module_log;   // the module's event lines
  // stdin as the console (see ConsoleInput): the descriptor, or -1 when the
  // console's input is typed from the options or a scenario.
  int console_fd = -1;
  bool console_terminal = false;
  std::function<void()> before_world;    // the sink serves; the world is about to be built (the terminal's set-up)
  // The stop signal received (0: none): the run ends at once when one came.
  std::function<int()> stop_requested;
  std::function<void(World&)> on_slice;  // between engine slices, after the run's own work (progress)
  // What the run says about its lines to the outside: where they are, clients
  // coming and going, the module line's rate (one line each, no newline).
  std::function<void(std::string_view)> line_message;
};

class Run {
 public:
  // Serves the TCP sink (--serve) and builds the world; `outputs` as
  // output_kinds() lists them, null for those not asked for. Throws SetupError.
  Run(const Options& options, RunSetup setup, RunHost host, std::vector<std::unique_ptr<RunOutput>> outputs);
  ~Run();
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // Runs the world to the options' limits.
  RunEnd execute() { return world_->run(limits_); }

  // For the debugger, which builds the run again to step backwards: a world
  // that re-executes from the run's journal (kept when the options ask for
  // the debugger), and the one the session ends with.
  std::unique_ptr<World> make_world();
  std::unique_ptr<World> release_world() { return std::move(world_); }
  void adopt_world(std::unique_ptr<World> world) { world_ = std::move(world); }
  // A line to the outside is there: the run is paced to the wall clock.
  bool has_outside_line() const { return console_line_ || module_line_; }

  // The stop signal the host received, 0 if none.
  int stop_requested() const { return host_.stop_requested ? host_.stop_requested() : 0; }
  const Options& options() const { return options_; }
  const ElfImage& image() const { return setup_.image; }
  const RunLimits& limits() const { return limits_; }
  World& world() { return *world_; }
  module::TcpSink* sink() { return sink_.get(); }
  RunChecks* checks() { return checks_ ? &*checks_ : nullptr; }
  std::vector<std::unique_ptr<RunOutput>>& outputs() { return outputs_; }

 private:
  Options options_;
  RunSetup setup_;
  RunHost host_;
  RunLimits limits_;
  std::unique_ptr<module::TcpSink> sink_;
  std::unique_ptr<lines::Line> console_line_, module_line_;  // outlive every world built on them
  std::vector<std::unique_ptr<RunOutput>> outputs_;
  std::optional<RunChecks> checks_;
  std::optional<Journal> journal_;
  WorldOptions world_options_;
  void open_lines();  // throws SetupError

  std::unique_ptr<World> world_;  // last: it calls into the members above while it exists
};

}  // namespace sim
