// Decoding the UART wires of a VCD with sigrok-cli, as a user of a logic
// analyser would: one decoder per wire, all in one pass.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace sim_test {

inline bool sigrok_installed() { return std::system("command -v sigrok-cli >/dev/null 2>&1") == 0; }

struct SigrokUart {
  int status = -1;     // sigrok-cli's exit status (pclose)
  std::string output;  // what it printed
  // The bytes decoded on each wire, by its index in the list asked for.
  std::map<std::size_t, std::string> bytes;
};

// Runs sigrok-cli's 9600-baud UART decoder on each of `wires` of `vcd_path`.
inline SigrokUart sigrok_uart(const std::string& vcd_path, const std::vector<std::string>& wires) {
  std::string command = "sigrok-cli -I vcd -i '" + vcd_path + "'";
  for (const std::string& wire : wires) command += " -P uart:baudrate=9600:rx=" + wire;
  command += " -A uart=rx-data 2>&1";
  SigrokUart result;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) result.output.append(buffer, n);
    result.status = ::pclose(pipe);
  }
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
