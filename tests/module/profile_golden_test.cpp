// Every built-in module profile, run with the real firmware image in board-sim
// through the rows of the fault matrix, gives exactly the transcript, report
// and console bytes recorded in golden/<row>/ (recorded with the profiles as
// they were when they became script files). The report is compared with the
// image path and the ephemeral TCP port masked.
//
// To record again, deliberately (for instance after a change of the simulator's
// timing): GOLDEN_UPDATE=1 build/host/tests/module/module_sim_tests --gtest_filter=BuiltInProfiles.*
// Skipped when build/target has not built the image.
#include <gtest/gtest.h>

#include <string>

#include "sim_run.h"

namespace module_test {
namespace {

namespace fs = std::filesystem;

struct Row {
  std::string name, profile, until;
};

// The profile rows of the fault matrix, and some combinations.
const Row kRows[] = {
    {"default", "default", "idle"},
    {"silent", "silent", "1"},
    {"silent_after_1", "silent-after:1", "1"},
    {"silent_after_5", "silent-after:5", "1"},
    {"silent_after_6", "silent-after:6", "1"},
    {"silent_after_9", "silent-after:9", "1"},
    {"silent_after_11", "silent-after:11", "1"},
    {"late_20ms", "late:20", "idle"},
    {"late_200ms", "late:200", "idle"},
    {"split_50ms", "split", "idle"},
    {"split_5ms", "split:5", "idle"},
    {"banner_at_power_up", "banner:0", "idle"},
    {"banner_at_100ms", "banner:100", "idle"},
    {"error", "error", "idle"},
    {"long_replies", "long", "idle"},
    {"nul_in_replies", "nul", "idle"},
    {"no_echo", "no-echo", "idle"},
    {"no_echo_late_20ms", "no-echo+late:20", "idle"},
    {"banner_100ms_split_5ms", "banner:100+split:5", "idle"},
    {"error_long_nul", "error+long+nul", "idle"},
    {"no_echo_silent_after_3", "no-echo+silent-after:3", "1"},
    {"late_then_silent_after_8", "late:200+silent-after:8", "1"},
};

void write(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The parts of a report that differ from run to run whatever the module does:
// the image's path and the sink's ephemeral port.
std::string mask_report(std::string report) {
  const std::string image = "\"image\": \"";
  if (const auto at = report.find(image); at != std::string::npos) {
    const auto start = at + image.size();
    report.replace(start, report.find('"', start) - start, "<image>");
  }
  const std::string loopback = "127.0.0.1:";
  for (auto at = report.find(loopback); at != std::string::npos; at = report.find(loopback, at + 1)) {
    const auto start = at + loopback.size();
    const auto end = report.find_first_not_of("0123456789", start);
    report.replace(start, end - start, "<port>");
  }
  return report;
}

TEST(BuiltInProfiles, GiveTheRecordedTranscriptReportAndConsoleBytes) {
  if (!have_firmware()) GTEST_SKIP() << "no firmware image at " << FIRMWARE_ELF;
  const bool update = std::getenv("GOLDEN_UPDATE") != nullptr;
  const fs::path golden = GOLDEN_DIR;
  const fs::path scratch = fs::temp_directory_path() / ("profile_golden_" + std::to_string(::getpid()));
  bool all_same = true;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name + " (--module " + row.profile + ")");
    const fs::path out = scratch / row.name;
    SimRun sim;
    ASSERT_EQ(sim.run(out, {"--console-input", "1", "--module", row.profile, "--until", row.until}), 0) << sim.err;

    const std::pair<std::string, std::string> files[] = {
        {"transcript.txt", slurp(out / "t.txt")},
        {"report.json", mask_report(slurp(out / "report.json"))},
        {"console.bin", sim.console},
    };
    for (const auto& [name, actual] : files) {
      const fs::path expected_path = golden / row.name / name;
      if (update) {
        write(expected_path, actual);
        continue;
      }
      ASSERT_TRUE(fs::exists(expected_path)) << expected_path << " is missing (GOLDEN_UPDATE=1 records it)";
      if (slurp(expected_path) != actual) {
        write(out / ("actual_" + name), actual);
        ADD_FAILURE() << name << " differs from " << expected_path << "; this run's is " << out / ("actual_" + name);
        all_same = false;
      }
    }
  }
  if (all_same) fs::remove_all(scratch);
}

}  // namespace
}  // namespace module_test
