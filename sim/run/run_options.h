// What a board-sim run is asked to do, as plain values: the command line
// parses into it (sim/cli/options.h), the run is built from it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/time.h"
#include "sim/analysis/cycle_model.h"
#include "sim/observe/scenario.h"

namespace sim {

struct Options {
  std::string firmware;                      // the ELF image
  std::optional<std::string> console_input;  // bytes typed on the console (escapes decoded)
  std::string module_profile = "default";
  std::string module_script;              // --module-script FILE; empty: none
  bool list_profiles = false;
  std::string list_profiles_of;           // --list-profiles PROFILE: the layered result of that profile
  bool help = false;
  bool version = false;
  std::string console_line = "stdio";   // --console: stdio, or a line to the outside (pty, tcp:PORT)
  std::string module_line = "model";    // --module-line: the model, or a line (pty, tcp:PORT, serial:DEVICE)
  std::string server = "127.0.0.1:52130";
  bool server_given = false;
  bool serve = false;
  bool until_idle = true;
  std::optional<device::Picoseconds> until_time;
  device::Picoseconds max_time = device::seconds(600);
  std::string transcript, vcd, report;  // empty: not written
  std::string junit;                    // --junit FILE: JUnit XML of the checks and the run
  std::string gtkw, pulseview;          // viewer set-ups for the VCD file
  device::Picoseconds vcd_tick = 1'000'000;  // the VCD's timescale (default 1 us)
  bool progress = true;                 // progress line when stderr is a terminal
  bool guard = false;                   // stop at stray RAM writes and stack overflow
  bool raw_console = false;             // console bytes to a terminal as sent, not decoded from GBK
  std::vector<Step> checks;             // --expect-*/--fail-console, per stream in order (escapes decoded)
  std::string scenario;                 // --scenario FILE
  bool until_expect = false;            // --until expect: end once every expectation is met
  std::string trace;                    // --trace FILE
  std::string coverage;                 // --coverage FILE: lcov tracefile
  std::string profile;                  // --profile FILE: callgrind format
  std::string profile_folded;           // --profile-folded FILE: folded stacks
  Timing timing = Timing::Cycles;       // how executed instructions are charged in time
  bool fast_forward = true;             // apply provable passes of poll loops at once
  std::optional<std::uint16_t> gdb_port;  // serve the GDB remote protocol on 127.0.0.1 (0: any free port)
};

}  // namespace sim
