// `board-sim --gdb PORT`: the run driven by one debugger client on
// 127.0.0.1:PORT instead of running on its own.
#pragma once

#include <cstdint>
#include <stdexcept>

#include "sim/run/run.h"

namespace sim::gdb {

// No client could be served; the message is one line.
class SessionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Listens (saying where on stderr), serves one client, and returns how the
// run ended; `run` keeps the world the session ends with. Throws SessionError.
RunEnd debug_run(Run& run, std::uint16_t port);

}  // namespace sim::gdb
