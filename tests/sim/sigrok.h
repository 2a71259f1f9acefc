// Decoding the UART wires of a VCD with sigrok-cli, as a user of a logic
// analyser would: one decoder per wire, all in one pass, the samples thinned
// out where the VCD's timescale is far finer than the bits.
#pragma once

#include <cstdio>
#include <fstream>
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

// The seconds per time unit that the VCD's header declares ("$timescale 1 ns $end"); 0 if none.
inline double vcd_timescale_seconds(const std::string& vcd_path) {
  std::ifstream in(vcd_path);
  std::string word;
  while (in >> word && word != "$timescale" && word != "$enddefinitions") {
  }
  if (word != "$timescale") return 0;
  std::string number, unit;
  in >> number;
  // "1ns" or "1 ns"
  const auto digits = number.find_first_not_of("0123456789");
  if (digits != std::string::npos) {
    unit = number.substr(digits);
    number.resize(digits);
  } else {
    in >> unit;
  }
  const std::map<std::string, double> units = {{"s", 1},     {"ms", 1e-3},  {"us", 1e-6},
                                               {"ns", 1e-9}, {"ps", 1e-12}, {"fs", 1e-15}};
  if (number.empty() || !units.count(unit)) return 0;
  return std::stod(number) * units.at(unit);
}

// The factor by which sigrok-cli may thin out the VCD's samples so that
// `baud`'s bits still span 1000 samples each (the decoder samples each bit at
// its middle, so that is far more than it needs); 1 where the timescale is
// already that coarse. sigrok-cli's time grows with the samples it makes.
inline unsigned vcd_downsample(const std::string& vcd_path, double baud) {
  const double unit = vcd_timescale_seconds(vcd_path);
  if (unit <= 0) return 1;
  const double samples_per_bit = 1.0 / baud / unit;
  return samples_per_bit >= 2000 ? static_cast<unsigned>(samples_per_bit / 1000) : 1;
}

// Runs sigrok-cli's 9600-baud UART decoder on each of `wires` of `vcd_path`.
inline SigrokUart sigrok_uart(const std::string& vcd_path, const std::vector<std::string>& wires) {
  const unsigned downsample = vcd_downsample(vcd_path, 9600);
  const std::string input = downsample > 1 ? "vcd:downsample=" + std::to_string(downsample) : "vcd";
  std::vector<std::string> argv = {"sigrok-cli", "-I", input, "-i", vcd_path};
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
