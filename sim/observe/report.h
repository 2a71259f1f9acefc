// How a run went, as its outputs are finished with it, and the JSON form of
// it (--report).
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/board.h"
#include "sim/observe/lines.h"
#include "sim/observe/scenario.h"

namespace sim {

struct RunSummary {
  const Board* board = nullptr;  // the board as the run left it
  std::string image;
  std::string module_profile;
  std::string end;  // how the run ended: "idle", "time", "fault", "interrupted", ...
  int exit_status = 0;
  device::Picoseconds virtual_time = 0;
  RunStats stats;
  StackUse stack;
  const LineRecorder* lines = nullptr;
  const Fault* fault = nullptr;
  std::string module_state;
  std::string module_network_error;  // the last TCP action of the module that failed; empty: none failed
  // What the TCP sink received: the count, and the bytes (all of them, or the
  // first ones and, in server_received_tail, the last ones).
  std::uint64_t server_received_bytes = 0;
  std::optional<std::vector<std::uint8_t>> server_received;
  std::vector<std::uint8_t> server_received_tail;
  bool guard = false;
  int signal = 0;                 // the signal that interrupted the run, if any
  std::string waiting_at;         // where the core waits, for a run that ended "waiting"
  std::string expectations_json;  // the checks of --expect-*/--scenario as a JSON array; empty: none
  const std::vector<ScenarioRunner::Result>* checks = nullptr;  // the same checks; null: none
  std::vector<std::string> rules_never_fired;  // the module script's rules that answered nothing: "FILE:L:C match \"X\""
};

// Text fields hold UTF-8 as it is. A text that is not well-formed UTF-8 (a
// path, received bytes) has each stray byte replaced by U+FFFD and is given
// exactly as well, in hex, in a companion field "<name>_hex".
void write_report(std::ostream& out, const RunSummary& in);

}  // namespace sim
