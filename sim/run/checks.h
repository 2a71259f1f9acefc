// The checks of a run (expectations and scenario steps) with the streams they
// watch: the console's bytes as the terminal shows them, what the firmware
// sends to the module (a line sink, at the end of each frame, as the module
// receives it) and what the TCP server receives (see ServerStream).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "module/tcp_sink.h"
#include "sim/observe/lines.h"
#include "sim/observe/scenario.h"
#include "sim/observe/server_stream.h"

namespace sim {

class World;

class RunChecks final : public LineSink {
 public:
  // `stop_when_complete`: end the run once every check is met (--until expect).
  RunChecks(Scenario scenario, bool stop_when_complete);
  RunChecks(const RunChecks&) = delete;
  RunChecks& operator=(const RunChecks&) = delete;

  // Watches `world` (its console, its module and, through `sink` if board-sim
  // serves one, the server) and runs the steps up to the first that waits.
  // Once: re-execution under the debugger is not checked.
  void start(World& world, const module::TcpSink* sink);

  void on_console_byte(std::uint8_t byte);
  // The module logged an event, or the engine ended a slice: bytes may have reached the server.
  void poll_server() { feed_server(false); }
  // The run is over: the server's last bytes, then whatever is still pending fails.
  void finish();

  void on_frame(const LineEvent&) override {}
  void on_frame_sent(const LineEvent& event) override;

  bool failed() const { return runner_ && runner_->failed(); }
  bool stopped_run() const { return runner_ && runner_->stopped_run(); }
  std::vector<std::string> describe() const { return runner_ ? runner_->describe() : std::vector<std::string>{}; }
  std::string to_json() const { return runner_ ? runner_->to_json() : std::string(); }
  const std::vector<ScenarioRunner::Result>* results() const { return runner_ ? &runner_->results() : nullptr; }
  ScenarioRunner::Tally tally() const { return runner_ ? runner_->tally() : ScenarioRunner::Tally{}; }

 private:
  void feed_server(bool final);

  Scenario scenario_;
  bool stop_when_complete_;
  World* world_ = nullptr;
  std::unique_ptr<ScenarioRunner> runner_;
  std::optional<ServerStream> server_;
};

}  // namespace sim
