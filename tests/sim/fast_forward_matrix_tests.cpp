// Fast-forward changes nothing but speed: the firmware image over the fault
// matrix (module profiles and console inputs), plain and under the memory
// guard, gives byte-identical transcript, report, VCD, console bytes and exit
// status with fast-forward on and off. And a run that can only wait ends as
// "waiting".
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"

namespace {

using test_support::read_file;

// The sink listens on an ephemeral port: its number is the one thing allowed to differ.
struct Outputs {
  int status = -1;
  std::string transcript, report, vcd, console;
};

struct Row {
  const char* profile;
  const char* input;  // board-sim's escapes
  const char* until;
};

// Every module profile, console inputs that start, delay or never start the
// dialogue, and runs that end idle, at a time, or waiting.
const Row kRows[] = {
    {"default", "1", "idle"},           {"silent", "1", "2"},
    {"silent-after:1", "1", "2"},       {"silent-after:5", "1", "2"},
    {"silent-after:6", "1", "3"},       {"silent-after:9", "1", "3"},
    {"silent-after:11", "1", "3"},      {"late:20", "1", "idle"},
    {"late:200", "1", "idle"},          {"split", "1", "idle"},
    {"split:5", "1", "idle"},           {"banner:0", "1", "idle"},
    {"banner:100", "1", "idle"},        {"error", "1", "idle"},
    {"long", "1", "idle"},              {"nul", "1", "idle"},
    {"no-echo", "1", "idle"},           {"late:50+split", "1", "idle"},
    {"default", "1\\r\\n", "idle"},     {"default", "21", "2"},
    {"default", "2\\rX1", "idle"},      {"default", "2\\r\\n1", "2"},
    {"default", "\\n1", "2"},           {"default", "", "idle"},
};

class FastForwardMatrix : public test_support::ScratchTest {
 protected:
  // Without the image the test fails (or is skipped) here, before its body runs.
  void SetUp() override { (void)test_support::require_image(test_support::target_image()); }

  Outputs run(const Row& row, bool guard, bool fast_forward) {
    std::vector<std::string> args = {"--serve", "--server", "127.0.0.1:0", "--module", row.profile, "--console-input",
                                     row.input, "--until", row.until, "--transcript", file("t.txt").string(),
                                     "--report", file("r.json").string(), "--vcd", file("v.vcd").string()};
    if (guard) args.emplace_back("--guard");
    if (!fast_forward) args.emplace_back("--no-fast-forward");
    args.push_back(test_support::target_image().path);
    // No output of the run before is left to be read as this one's.
    for (const char* name : {"t.txt", "r.json", "v.vcd"}) std::filesystem::remove(file(name));
    test_support::Options options;
    options.err = test_support::Output::discard();
    const auto r = test_support::run(test_support::board_sim(args), options);
    Outputs o;
    o.status = r.exit.status();
    o.transcript = read_file(file("t.txt"));
    o.report = test_support::without_ports(read_file(file("r.json")));
    o.vcd = read_file(file("v.vcd"));
    o.console = r.out;
    return o;
  }
};

TEST_F(FastForwardMatrix, OutputsAreByteIdenticalWithAndWithoutIt) {
  for (const bool guard : {false, true}) {
    for (const auto& row : kRows) {
      SCOPED_TRACE(std::string(row.profile) + " '" + row.input + "' until " + row.until + (guard ? " --guard" : ""));
      const Outputs on = run(row, guard, true), off = run(row, guard, false);
      EXPECT_EQ(on.status, off.status);
      EXPECT_NE(on.report, "");
      EXPECT_TRUE(on.report == off.report) << on.report << "\n---\n" << off.report;
      EXPECT_TRUE(on.transcript == off.transcript);
      EXPECT_TRUE(on.vcd == off.vcd);
      EXPECT_TRUE(on.console == off.console);
    }
  }
}

// Nothing typed: main waits for a byte that can never come. The run ends at
// once as "waiting" (exit 1), and the report says where.
TEST_F(FastForwardMatrix, WithoutConsoleInputTheRunEndsWaitingInMain) {
  const Outputs o = run({"default", "", "idle"}, false, true);
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.report.find("\"end\": \"waiting\""), std::string::npos) << o.report;
  EXPECT_NE(o.report.find("\"waiting_at\": \"0x"), std::string::npos) << o.report;
  EXPECT_NE(o.report.find("(main+"), std::string::npos) << o.report;
}

}  // namespace
