// board-sim in a test: its command line (the program built with the tests,
// whose path the test's CMake sets as BOARD_SIM, without the progress line),
// and its outputs made comparable across runs.
#pragma once

#include <string>
#include <vector>

namespace test_support {

inline std::vector<std::string> board_sim(std::vector<std::string> args) {
  args.insert(args.begin(), {BOARD_SIM, "--no-progress"});
  return args;
}

// `text` with the port of every "127.0.0.1:PORT" as "<port>": an ephemeral
// port differs from run to run.
inline std::string without_ports(std::string text) {
  const std::string loopback = "127.0.0.1:";
  for (auto at = text.find(loopback); at != std::string::npos; at = text.find(loopback, at + 1)) {
    const auto start = at + loopback.size();
    text.replace(start, text.find_first_not_of("0123456789", start) - start, "<port>");
  }
  return text;
}

}  // namespace test_support
