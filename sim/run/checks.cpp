/*
 * Connects a scenario's checks to a running world. start builds the ScenarioRunner on the world's
 * scheduler, with actions that type on the console and stop the board. The other methods then feed
 * it three byte streams: console output, modem frames sampled at the module's rate, and bytes the
 * server received.
 */
#include "sim/run/checks.h"

#include "module/em310.h"
#include "sim/run/world.h"

namespace sim {

RunChecks::RunChecks(Scenario scenario, bool stop_when_complete)
    : scenario_(std::move(scenario)), stop_when_complete_(stop_when_complete) {}

void RunChecks::start(World& world, const module::TcpSink* sink) {
  world_ = &world;
  runner_ = std::make_unique<ScenarioRunner>(
      std::move(scenario_), world.board().device().scheduler(),
      ScenarioRunner::Actions{[&world](const std::string& text) { world.console().type(text); },
                              [&world] { world.board().stop(); }},
      stop_when_complete_);
  // The server stream exists only after start; the runner_ guards in feed_server and finish keep
  // it from being used earlier.
  server_.emplace(world.modem(), sink);
  runner_->start();
}

void RunChecks::on_console_byte(std::uint8_t byte) {
  if (runner_) runner_->feed(Stream::Console, byte, world_->board().device().now());
}

void RunChecks::on_frame_sent(const LineEvent& event) {
  // Console frames are ignored here because console bytes arrive through on_console_byte instead.
  if (!runner_ || event.port != Port::Modem) return;
  // Sampled as the module's receiver samples it, when the module receives it.
  const auto byte = device::sample_frame(event.frame, device::bit_time_for_baud(module::kBaud)).data;
  runner_->feed(Stream::Module, byte, event.start);
}

void RunChecks::feed_server(bool final) {
  if (!runner_) return;
  const auto now = world_->board().device().now();
  for (std::uint8_t byte : server_->take(final)) runner_->feed(Stream::Server, byte, now);
}

void RunChecks::finish() {
  if (!runner_) return;
  // final=true drains the server's last bytes before the runner fails whatever is still pending.
  feed_server(true);
  runner_->finish(world_->board().device().now());
}

}  // namespace sim
