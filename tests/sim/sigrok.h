// Decoding the UART wires of a VCD with sigrok-cli, as a user of a logic
// analyser would: one decoder per wire, all in one pass.
#pragma once

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace sim_test {

inline bool sigrok_installed() { return test_support::find_program("sigrok-cli").has_value(); }

struct SigrokUart {
  test_support::Exit exit;  // sigrok-cli's
  std::string output;       // what it printed, stdout and stderr
  // The bytes decoded on each wire, by its index in the list asked for.
  std::map<std::size_t, std::string> bytes;
};

// Runs sigrok-cli's 9600-baud UART decoder on each of `wires` of `vcd_path`.
inline SigrokUart sigrok_uart(const std::string& vcd_path, const std::vector<std::string>& wires) {
  std::vector<std::string> argv = {"sigrok-cli", "-I", "vcd", "-i", vcd_path};
  for (const std::string& wire : wires) argv.insert(argv.end(), {"-P", "uart:baudrate=9600:rx=" + wire});
  argv.insert(argv.end(), {"-A", "uart=rx-data"});
  test_support::Options options;
  options.err = test_support::Output::same_as_stdout();
  auto run = test_support::run(argv, options);
  SigrokUart result{run.exit, std::move(run.out), {}};
  // Annotations read "uart-N: 4F", N counting the decoders from 1.
  std::istringstream in(result.output);
  std::string line;
  int decoder = 0;
  unsigned value = 0;
  while (std::getline(in, line))
    if (std::sscanf(line.c_str(), "uart-%d: %x", &decoder, &value) == 2 && decoder >= 1)
      result.bytes[static_cast<std::size_t>(decoder - 1)] += static_cast<char>(value);
  return result;
}

}  // namespace sim_test
