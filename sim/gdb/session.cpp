/*
 * Runs the simulation under a debugger: a Server listens on the port, a Target takes the run's
 * world and serves the client's packets, and the world goes back to the run both when accepting
 * fails and when serving ends.
 */
#include "sim/gdb/session.h"

#include <iostream>
#include <optional>
#include <string>

#include "sim/gdb/server.h"
#include "sim/gdb/target.h"

namespace sim::gdb {

RunEnd debug_run(Run& run, std::uint16_t port) {
  // Held in an optional so that a listener that cannot open is reported as a SessionError prefixed
  // with "--gdb".
  std::optional<Server> server;
  try {
    server.emplace(port);
  } catch (const std::exception& e) {
    throw SessionError(std::string("--gdb: ") + e.what());
  }
  std::cerr << "board-sim: gdb server listening on 127.0.0.1:" << server->port() << std::endl;
  if (!run.image().find_section(".debug_info"))
    std::cerr << "board-sim: warning: " << run.image().path()
              << " has no debug information: gdb will show no source, variables or types; build the debug image"
                 " with `cmake --preset target-debug && cmake --build --preset target-debug`"
                 " (build/target-debug/firmware/STM32F10x/firmware.elf)"
              << std::endl;
  // With this check, a signal makes accepting and waiting for packets give up within kStopCheckMs.
  server->set_stop_check([&run] { return run.stop_requested() != 0; });
  Target target([&run] { return run.make_world(); }, run.release_world(), run.limits());
  target.set_stop_signal([&run] { return run.stop_requested(); });
  if (!server->accept_client()) {
    run.adopt_world(target.release_world());
    if (run.stop_requested()) return RunEnd::Stopped;  // no client came before the signal: the run ends at its start
    throw SessionError("--gdb: accepting the client failed");
  }
  const RunEnd end = target.serve(*server);
  run.adopt_world(target.release_world());
  return end;
}

}  // namespace sim::gdb
