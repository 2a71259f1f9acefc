/*
 * Assembles one run from options, setup and host callbacks. It opens the optional TCP sink and
 * outside lines, and builds the checks when the scenario has steps. It then fills WorldOptions,
 * whose callbacks fan out to host and checks. Finally it builds the world and attaches outputs and
 * checks to it. The sink and lines must exist before the options point at them, and the world
 * before outputs attach and the checks start.
 */
#include "sim/run/run.h"

#include <string>

namespace sim {

Run::Run(const Options& options, RunSetup setup, RunHost host, std::vector<std::unique_ptr<RunOutput>> outputs)
    : options_(options), setup_(std::move(setup)), host_(std::move(host)), outputs_(std::move(outputs)) {
  limits_.until_idle = options_.until_idle;
  limits_.until_time = options_.until_time;
  limits_.max_time = options_.max_time;

  // The far end of the module's TCP bridge, if asked for.
  bool redirect_loopback = options_.server_given;
  if (options_.serve) {
    try {
      module::TcpSinkOptions so;
      so.address = setup_.server.address;
      so.port = setup_.server.port;
      sink_ = std::make_unique<module::TcpSink>(std::move(so));
      if (setup_.server.port == 0) {
        // An ephemeral port: the module connects to wherever the sink listens.
        setup_.server = sink_->endpoint();
        redirect_loopback = true;
      }
    } catch (const std::exception& e) {
      throw SetupError("--serve: cannot listen on " + setup_.server.to_string() + ": " + e.what());
    }
  }

  open_lines();
  // Without steps checks_ stays empty, and every callback below skips it.
  if (!setup_.scenario.steps.empty()) checks_.emplace(std::move(setup_.scenario), options_.until_expect);

  WorldOptions& wo = world_options_;
  wo.profile = setup_.profile;
  wo.server = setup_.server;
  wo.redirect_loopback = redirect_loopback;
  wo.guard = options_.guard;
  wo.timing = options_.timing;
  wo.fast_forward = options_.fast_forward;
  wo.console_line = console_line_.get();
  wo.module_line = module_line_.get();
  wo.line_message = host_.line_message;
  // For each byte, the host sees it before the checks do.
  wo.console_output = [this](std::uint8_t byte) {
    if (host_.console_output) host_.console_output(byte);
    if (checks_) checks_->on_console_byte(byte);
  };
  wo.module_log = [this](std::string_view line) {
    if (host_.module_log) host_.module_log(line);
    // A module log line may mean bytes reached the server.
    if (checks_) checks_->poll_server();
  };
  for (auto& output : outputs_)
    if (LineSink* sink = output ? output->line_sink() : nullptr) wo.line_sinks.push_back(sink);
  // The checks are a line sink too, taking modem frames through on_frame_sent.
  if (checks_) wo.line_sinks.push_back(&*checks_);
  if (host_.console_fd >= 0) {
    wo.console_fd = host_.console_fd;
    wo.console_terminal = host_.console_terminal;
    // Reading continues while there is no stop hook, or while it reports no stop.
    wo.keep_reading = [this] { return !host_.stop_requested || !host_.stop_requested(); };
  } else {
    wo.console_input = options_.console_input;
  }
  // With the debugger the world is built again for each re-execution, from the journal.
  if (options_.gdb_port) journal_.emplace();

  if (host_.before_world) host_.before_world();
  try {
    world_ = make_world();
  } catch (const SimError& e) {
    throw SetupError(e.what());
  } catch (const std::exception& e) {
    throw SetupError(std::string("module: ") + e.what());
  }
  for (auto& output : outputs_)
    if (output) output->attach(*world_);
  if (checks_) checks_->start(*world_, sink_.get());
}

void Run::open_lines() {
  auto open = [this](const char* option, const char* name, const std::string& text) {
    std::unique_ptr<lines::Line> line;
    try {
      // Opened at the console's 9600 baud; the module line follows what the firmware programs.
      line = lines::open_line(lines::parse_line_address(text), 9600);
    } catch (const lines::LineError& e) {
      // Failures to parse or open the address become SetupError prefixed with the option name.
      throw SetupError(std::string(option) + ": " + e.what());
    }
    line->on_event = [this, name](std::string_view event) {
      if (host_.line_message) host_.line_message(std::string(name) + ": " + std::string(event));
    };
    if (host_.line_message) host_.line_message(std::string(name) + " on " + line->where());
    return line;
  };
  // "stdio" and "model" mean no outside line, leaving the pointers in WorldOptions null.
  if (options_.console_line != "stdio") console_line_ = open("--console", "console", options_.console_line);
  if (options_.module_line != "model") module_line_ = open("--module-line", "module line", options_.module_line);
}

// The world, declared last, goes first: its peers and sinks call into the checks and outputs.
Run::~Run() = default;

std::unique_ptr<World> Run::make_world() {
  auto world = std::make_unique<World>(setup_.image, world_options_, journal_ ? &*journal_ : nullptr);
  // Each slice honours a stop request, then feeds the server's bytes to the checks, then hands the
  // world to the host.
  world->on_slice([this, w = world.get()] {
    if (host_.stop_requested && host_.stop_requested()) w->board().stop();
    if (checks_) checks_->poll_server();
    if (host_.on_slice) host_.on_slice(*w);
  });
  world->on_wait([this, w = world.get()] {
    // While the world waits, only a stop request is checked.
    if (host_.stop_requested && host_.stop_requested()) w->board().stop();
  });
  return world;
}

}  // namespace sim
