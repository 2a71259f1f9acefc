// board-sim's command line in a test: the program built with the tests (the
// test's CMake sets BOARD_SIM to its path), without the progress line.
#pragma once

#include <string>
#include <vector>

namespace test_support {

inline std::vector<std::string> board_sim(std::vector<std::string> args) {
  args.insert(args.begin(), {BOARD_SIM, "--no-progress"});
  return args;
}

}  // namespace test_support
