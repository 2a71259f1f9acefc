// Runs board-sim on the firmware image of the target preset, in a scratch
// directory, and keeps what the run wrote: console bytes (stdout), stderr, the
// transcript and the report.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace module_test {

using test_support::read_file;

struct SimRun {
  // Runs in `dir` (created) with `args`, then --guard, a TCP sink on an
  // ephemeral loopback port, the transcript and the report; returns the exit status.
  int run(const std::filesystem::path& run_dir, std::vector<std::string> args) {
    dir = run_dir;
    std::filesystem::create_directories(dir);
    args.insert(args.end(), {"--guard", "--serve", "--server", "127.0.0.1:0", "--transcript", (dir / "t.txt").string(),
                             "--report", (dir / "report.json").string(), test_support::target_image().path});
    test_support::Options options;
    options.out = test_support::Output::file(dir / "console.bin");
    options.err = test_support::Output::file(dir / "stderr.txt");
    const auto r = test_support::run(test_support::board_sim(args), options);
    console = read_file(dir / "console.bin");
    err = read_file(dir / "stderr.txt");
    return r.exit.status();
  }

  test_support::Transcript transcript() const { return test_support::Transcript::read(dir / "t.txt"); }
  // The bytes sent on `port` ("console" or "modem") in `direction`.
  std::string sent(const std::string& port, std::string_view direction = test_support::kFromFirmware) const {
    return transcript().bytes(port, direction);
  }
  // The modem line with the firmware's commands marked (Transcript::modem_dialogue).
  std::string modem_dialogue() const { return transcript().modem_dialogue(); }

  std::filesystem::path dir;
  std::string console, err;
};

}  // namespace module_test
