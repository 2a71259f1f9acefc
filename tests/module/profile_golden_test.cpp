// Every built-in module profile, run with the real firmware image in board-sim
// through the rows of the fault matrix, gives exactly the transcript, report
// and console bytes recorded in golden/<row>/ (recorded with the profiles as
// they were when they became script files). Transcripts are compared event by
// event and reports member by member, with the image path and the ephemeral
// TCP port masked, so that a change of their layout alone does not fail this.
//
// To record again, deliberately (for instance after a change of the simulator's
// timing): GOLDEN_UPDATE=1 build/host/tests/module/module_sim_tests --gtest_filter=BuiltInProfiles.*
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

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
nlohmann::json masked_report(const std::string& text) {
  auto report = nlohmann::json::parse(text);
  if (report.contains("image")) report["image"] = "<image>";
  if (report.contains("module_state") && report["module_state"].is_string())
    report["module_state"] = test_support::without_ports(report["module_state"].get<std::string>());
  return report;
}

// Every member of the recorded report has the same value in this run's (a
// report may gain members and change its layout without failing this).
::testing::AssertionResult same_report(const std::string& recorded, const std::string& actual) {
  const auto expected = nlohmann::json::parse(recorded);
  const auto got = masked_report(actual);
  for (const auto& [key, value] : expected.items()) {
    if (!got.contains(key)) return ::testing::AssertionFailure() << "no '" << key << "' in the report";
    if (got[key] != value)
      return ::testing::AssertionFailure() << "'" << key << "' is " << got[key].dump() << ", was " << value.dump();
  }
  return ::testing::AssertionSuccess();
}

TEST(BuiltInProfiles, GiveTheRecordedTranscriptReportAndConsoleBytes) {
  if (!test_support::require_image(test_support::target_image())) return;
  const bool update = std::getenv("GOLDEN_UPDATE") != nullptr;
  const fs::path golden = GOLDEN_DIR;
  test_support::ScratchDir scratch;
  bool all_same = true;
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name + " (--module " + row.profile + ")");
    const fs::path out = scratch.file(row.name);
    SimRun sim;
    ASSERT_EQ(sim.run(out, {"--console-input", "1", "--module", row.profile, "--until", row.until}), 0) << sim.err;

    const std::string transcript = read_file(out / "t.txt");
    const std::string report = read_file(out / "report.json");
    const fs::path expected = golden / row.name;
    if (update) {
      write(expected / "transcript.txt", transcript);
      write(expected / "report.json", masked_report(report).dump(2) + "\n");
      write(expected / "console.bin", sim.console);
      continue;
    }
    ASSERT_TRUE(fs::exists(expected / "report.json")) << expected << " is missing (GOLDEN_UPDATE=1 records it)";
    // Event by event (time, line, direction, byte), whatever the layout.
    const bool same_transcript = test_support::Transcript::read(expected / "transcript.txt").events() ==
                                 test_support::Transcript(transcript).events();
    const bool same_console = read_file(expected / "console.bin") == sim.console;
    EXPECT_TRUE(same_transcript) << "transcript differs from " << expected / "transcript.txt";
    EXPECT_TRUE(same_console) << "console bytes differ from " << expected / "console.bin";
    EXPECT_TRUE(same_report(read_file(expected / "report.json"), report));
    if (!same_transcript || !same_console) {
      all_same = false;
      std::cout << "this run's outputs are kept in " << out << "\n";
    }
  }
  if (!all_same) scratch.keep();
}

}  // namespace
}  // namespace module_test
