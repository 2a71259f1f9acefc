#include "sim/gdb/session.h"

#include <iostream>
#include <optional>
#include <string>

#include "sim/gdb/server.h"
#include "sim/gdb/target.h"

namespace sim::gdb {

RunEnd debug_run(Run& run, std::uint16_t port) {
  std::optional<Server> server;
  try {
    server.emplace(port);
  } catch (const std::exception& e) {
    throw SessionError(std::string("--gdb: ") + e.what());
  }
  std::cerr << "board-sim: gdb server listening on 127.0.0.1:" << server->port() << std::endl;
  Target target([&run] { return run.make_world(); }, run.release_world(), run.limits());
  if (!server->accept_client()) throw SessionError("--gdb: accepting the client failed");
  const RunEnd end = target.serve(*server);
  run.adopt_world(target.release_world());
  return end;
}

}  // namespace sim::gdb
