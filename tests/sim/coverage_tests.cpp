// Coverage and profiles of the firmware image, read with the tools users read
// them with: lcov and genhtml for the tracefile, callgrind_annotate for the
// profile, and the folded stacks summed as a flame-graph tool sums them. And
// neither changes the run: the fault matrix gives byte-identical outputs with
// and without them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "module/pattern.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"

namespace {

// The first match of `pattern` in `text` and its groups ([0] the whole text).
// RE2 through the module's Pattern: std::regex trips GCC's maybe-uninitialized
// warning under the sanitizers.
std::optional<std::vector<std::string>> search(const std::string& text, const std::string& pattern) {
  std::vector<std::string> groups;
  if (!module::Pattern("(?s).*?(?:" + pattern + ").*").full_match(text, &groups)) return std::nullopt;
  return groups;
}

namespace fs = std::filesystem;
using test_support::read_file;

std::uint64_t number(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), ','), text.end());
  return std::stoull(text);
}

// The line of `path` whose text holds `marker` (1-based).
unsigned line_of(const fs::path& path, const std::string& marker) {
  std::ifstream in(path);
  std::string line;
  for (unsigned n = 1; std::getline(in, line); ++n)
    if (line.find(marker) != std::string::npos) return n;
  ADD_FAILURE() << marker << " not in " << path;
  return 0;
}

// DA counts of one source file in an lcov tracefile: line -> count.
std::map<unsigned, std::uint64_t> line_counts(const std::string& tracefile, const fs::path& source) {
  std::map<unsigned, std::uint64_t> out;
  std::istringstream in(tracefile);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) inside = fs::path(line.substr(3)) == source;
    else if (inside && line.rfind("DA:", 0) == 0) {
      const auto comma = line.find(',');
      out[static_cast<unsigned>(std::stoul(line.substr(3, comma - 3)))] = std::stoull(line.substr(comma + 1));
    }
  }
  return out;
}

struct DialogueRun {
  int status = -1;
  nlohmann::json report;
  std::string coverage, profile, folded;
  fs::path folder;
};

// The default dialogue once, with every output, for all the tests of the suite.
class DialogueProfile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    (void)test_support::require_image(test_support::target_image());
    scratch_ = new test_support::ScratchDir("coverage_dialogue");
    run_.folder = scratch_->path();
    const auto f = [](const char* name) { return (scratch_->path() / name).string(); };
    const auto r = test_support::run(test_support::board_sim(
        {"--serve", "--server", "127.0.0.1:0", "--console-input", "1", "--report", f("r.json"), "--coverage",
         f("run.info"), "--profile", f("run.callgrind"), "--profile-folded", f("run.folded"),
         test_support::target_image().path}));
    run_.status = r.exit.status();
    run_.report = nlohmann::json::parse(read_file(f("r.json")));
    run_.coverage = read_file(f("run.info"));
    run_.profile = read_file(f("run.callgrind"));
    run_.folded = read_file(f("run.folded"));
  }
  static void TearDownTestSuite() {
    delete scratch_;
    scratch_ = nullptr;
  }
  void SetUp() override { ASSERT_EQ(run_.status, 0); }

  static fs::path source(const char* relative) { return fs::path(PROJECT_SOURCE_DIR) / relative; }
  static test_support::Result tool(std::vector<std::string> argv) {
    const auto r = test_support::run(std::move(argv));
    EXPECT_EQ(r.exit.status(), 0) << argv.front() << ": " << r.err;
    return r;
  }

  static test_support::ScratchDir* scratch_;
  static DialogueRun run_;
};
test_support::ScratchDir* DialogueProfile::scratch_ = nullptr;
DialogueRun DialogueProfile::run_;

TEST_F(DialogueProfile, LcovAndGenhtmlReadLinesFunctionsAndBranches) {
  const auto info = (run_.folder / "run.info").string();
  const auto summary = tool({"lcov", "--rc", "lcov_branch_coverage=1", "--summary", info});
  const std::string text = summary.out + summary.err;
  for (const char* what : {"lines", "functions", "branches"}) {
    const auto found = search(text, std::string(what) + R"(\.+: ([0-9.]+)% \(([0-9]+) of ([0-9]+))");
    ASSERT_TRUE(found) << what << " missing from:\n" << text;
    const auto& m = *found;
    EXPECT_GT(std::stoul(m[2]), 0u) << what;
    EXPECT_LT(std::stoul(m[2]), std::stoul(m[3])) << what << ": the dialogue does not reach everything";
  }
  // picolibc's sources are not on this machine: genhtml reports its lines without them.
  tool({"genhtml", "--branch-coverage", "--ignore-errors", "source", "--quiet", "-o", (run_.folder / "html").string(),
        info});
  EXPECT_TRUE(fs::exists(run_.folder / "html" / "index.html"));

  // The reply wait polls; the exit path is never taken.
  const auto gprs = source("firmware/GPRS/GPRS.cpp");
  EXPECT_GT(line_counts(run_.coverage, gprs)[line_of(gprs, "USART2_RX_STA != 0 && k == 0")], 100000u);
  const auto runtime = source("firmware/STM32F10x/runtime.cpp");
  const auto exit_line = line_of(runtime, "_sys_exit(status);");
  const auto runtime_lines = line_counts(run_.coverage, runtime);
  ASSERT_TRUE(runtime_lines.count(exit_line)) << "a line with code is listed";
  EXPECT_EQ(runtime_lines.at(exit_line), 0u);
  // A comment has no code: absent, as gcov leaves it.
  EXPECT_FALSE(line_counts(run_.coverage, gprs).count(line_of(gprs, "// Empties the buffer")));
}

// The reply wait's poll is two conditional branches on one line: cbz (taken
// while nothing has arrived) and, when it is not taken, cbnz. Their outcomes
// must add up to the line's executions.
TEST_F(DialogueProfile, BranchesAreCountedTakenAndNotTakenAtTheirLines) {
  const auto gprs = source("firmware/GPRS/GPRS.cpp").string();
  const unsigned poll = line_of(gprs, "USART2_RX_STA != 0 && k == 0");
  std::istringstream in(run_.coverage);
  std::string line;
  bool inside = false;
  const module::Pattern brda(R"(BRDA:(\d+),(\d+),(\d),(-|\d+))");
  std::map<std::pair<unsigned, unsigned>, std::pair<std::string, std::string>> outcomes;  // (block) -> taken, not taken
  while (std::getline(in, line)) {
    if (line.rfind("SF:", 0) == 0) inside = line.substr(3) == gprs;
    std::vector<std::string> m;
    if (inside && brda.full_match(line, &m)) {
      auto& o = outcomes[{std::stoul(m[1]), std::stoul(m[2])}];
      (m[3] == "0" ? o.first : o.second) = m[4];
    }
  }
  ASSERT_TRUE(outcomes.count({poll, 0}) && outcomes.count({poll, 1}));
  std::uint64_t polls = 0;
  for (unsigned block : {0u, 1u}) {
    const auto& [taken, not_taken] = outcomes[{poll, block}];
    ASSERT_NE(taken, "-");
    polls += number(taken);
  }
  // Every poll ends in one of the two taken branches, except the passes that set k.
  EXPECT_EQ(polls + number(outcomes[{poll, 1}].second), line_counts(run_.coverage, gprs)[poll]);
}

TEST_F(DialogueProfile, CallgrindAnnotateTotalsReconcileWithTheReport) {
  const auto r = tool({"callgrind_annotate", "--threshold=100", "--auto=no", (run_.folder / "run.callgrind").string()});
  const auto totals = search(r.out, R"(([\d,]+) \(100\.0%\)\s+([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS)");
  ASSERT_TRUE(totals) << r.out;
  const auto& m = *totals;
  const auto& report = run_.report;
  const std::uint64_t cycles = report["cycles"], entries = report["exception_entry_cycles"], idle = report["idle_cycles"];
  EXPECT_EQ(number(m[1]), report["instructions"].get<std::uint64_t>());
  EXPECT_EQ(number(m[2]), cycles + entries + idle);
  // Exception entries and idle time: functions of their own, with the report's figures.
  for (const auto& [name, expected] : {std::pair{"\\[exception entry\\]", entries}, std::pair{"\\[idle\\]", idle}}) {
    const auto entry = search(r.out, std::string(R"(([\d,]+) \([ \d.]+%\)\s+\[board\]:)") + name);
    ASSERT_TRUE(entry) << name;
    EXPECT_EQ(number((*entry)[1]), expected) << name;
  }
  ASSERT_GT(entries, 0u);
}

TEST_F(DialogueProfile, TheReplyWaitLinesLeadTheCycles) {
  const auto r = tool({"callgrind_annotate", "--auto=yes", "--show=Cycles", "--sort=Cycles", "--threshold=100",
                       (run_.folder / "run.callgrind").string()});
  // Annotated source lines: "1,119,970 ( 3.54%)        if (...)".
  std::vector<std::pair<std::uint64_t, std::string>> lines;
  std::istringstream in(r.out);
  std::string line;
  bool annotated = false;
  const module::Pattern cost(R"(\s*([\d,]+) \([ \d.]+%\)\s{2,}(.*))");
  while (std::getline(in, line)) {
    if (line.rfind("-- Auto-annotated source:", 0) == 0) annotated = true;
    std::vector<std::string> m;
    // Not the inclusive costs of calls ("=> file:function (Nx)") nor the event totals.
    if (annotated && cost.full_match(line, &m) && m[2].rfind("=>", 0) != 0 &&
        m[2].find("events annotated") == std::string::npos)
      lines.emplace_back(number(m[1]), m[2]);
  }
  std::sort(lines.rbegin(), lines.rend());
  ASSERT_GE(lines.size(), 3u) << r.out;
  const bool wait_on_top = std::any_of(lines.begin(), lines.begin() + 3, [](const auto& l) {
    return l.second.find("USART2_RX_STA != 0 && k == 0") != std::string::npos ||
           l.second.find("j < kWaitPolls") != std::string::npos;
  });
  EXPECT_TRUE(wait_on_top) << lines[0].second << " / " << lines[1].second << " / " << lines[2].second;
}

TEST_F(DialogueProfile, FoldedStacksSumToTheReportsCycles) {
  std::uint64_t all = 0, executing = 0;
  bool interrupt_in_wait = false;
  std::istringstream in(run_.folded);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.rfind(' ');
    ASSERT_NE(space, std::string::npos) << line;
    const std::string stack = line.substr(0, space);
    const std::uint64_t n = std::stoull(line.substr(space + 1));
    all += n;
    if (!stack.ends_with(";[idle]") && !stack.ends_with(";[exception entry]")) executing += n;
    interrupt_in_wait |= stack.find(";main;") != std::string::npos &&
                         stack.find("wait_usart2;USART2_IRQHandler") != std::string::npos;
  }
  const auto& report = run_.report;
  EXPECT_EQ(executing, report["cycles"].get<std::uint64_t>());
  EXPECT_EQ(all, report["cycles"].get<std::uint64_t>() + report["exception_entry_cycles"].get<std::uint64_t>() +
                     report["idle_cycles"].get<std::uint64_t>());
  EXPECT_TRUE(interrupt_in_wait) << "the USART2 interrupt as a call from the wait it interrupts";
}

// Fast-forward applies thousands of passes of the reply wait at once: the
// counts per line, branch and call are those of running every pass.
TEST(AccountingFastForward, CoverageAndProfileAreTheSameWithoutIt) {
  (void)test_support::require_image(test_support::target_image());
  test_support::ScratchDir scratch;
  std::map<bool, std::vector<std::string>> outputs;
  for (const bool fast_forward : {true, false}) {
    std::vector<std::string> args = {"--module", "late:200", "--console-input", "1",
                                     "--coverage", scratch.file("c.info").string(),
                                     "--profile", scratch.file("p.callgrind").string(),
                                     "--profile-folded", scratch.file("p.folded").string()};
    if (!fast_forward) args.emplace_back("--no-fast-forward");
    args.push_back(test_support::target_image().path);
    test_support::Options options;
    options.err = test_support::Output::discard();
    ASSERT_EQ(test_support::run(test_support::board_sim(args), options).exit.status(), 0);
    for (const char* name : {"c.info", "p.callgrind", "p.folded"}) outputs[fast_forward].push_back(read_file(scratch.file(name)));
  }
  EXPECT_TRUE(outputs[true][0] == outputs[false][0]) << "tracefiles differ";
  EXPECT_TRUE(outputs[true][1] == outputs[false][1]) << "profiles differ";
  EXPECT_TRUE(outputs[true][2] == outputs[false][2]) << "folded stacks differ";
}

// Re-execution under the debugger would count the past twice: refused at once.
TEST(AccountingOptions, AreRefusedWithTheDebugger) {
  for (const char* option : {"--coverage", "--profile", "--profile-folded"}) {
    const auto r = test_support::run(test_support::board_sim({"--gdb", "0", option, "/dev/null"}));
    EXPECT_EQ(r.exit.status(), 2) << option;
    EXPECT_NE(r.err.find("not available with the debugger"), std::string::npos) << r.err;
  }
}

// ---- Neither output changes the run ------------------------------------

struct Outputs {
  int status = -1;
  std::string transcript, report, vcd, console;
};

struct Row {
  const char* profile;
  const char* input;
  const char* until;
};

// Every module profile, and console inputs that start, delay or never start the dialogue.
const Row kMatrix[] = {
    {"default", "1", "idle"},      {"silent", "1", "2"},         {"silent-after:1", "1", "2"},
    {"silent-after:6", "1", "3"},  {"late:20", "1", "idle"},     {"late:200", "1", "idle"},
    {"split", "1", "idle"},        {"split:5", "1", "idle"},     {"banner:100", "1", "idle"},
    {"error", "1", "idle"},        {"long", "1", "idle"},        {"nul", "1", "idle"},
    {"no-echo", "1", "idle"},      {"late:50+split", "1", "idle"}, {"default", "2\\rX1", "idle"},
    {"default", "", "idle"},
};

class AccountingMatrix : public test_support::ScratchTest {
 protected:
  void SetUp() override { (void)test_support::require_image(test_support::target_image()); }

  Outputs run(const Row& row, bool accounting) {
    std::vector<std::string> args = {"--serve", "--server", "127.0.0.1:0", "--module", row.profile, "--console-input",
                                     row.input, "--until", row.until, "--transcript", file("t.txt").string(),
                                     "--report", file("r.json").string(), "--vcd", file("v.vcd").string()};
    if (accounting)
      args.insert(args.end(), {"--coverage", file("c.info").string(), "--profile", file("p.callgrind").string(),
                               "--profile-folded", file("p.folded").string()});
    args.push_back(test_support::target_image().path);
    for (const char* name : {"t.txt", "r.json", "v.vcd", "c.info"}) fs::remove(file(name));
    test_support::Options options;
    options.err = test_support::Output::discard();
    const auto r = test_support::run(test_support::board_sim(args), options);
    if (accounting) {
      EXPECT_NE(read_file(file("c.info")).find("end_of_record"), std::string::npos);
    }
    return Outputs{r.exit.status(), read_file(file("t.txt")), test_support::without_ports(read_file(file("r.json"))),
                   read_file(file("v.vcd")), r.out};
  }
};

TEST_F(AccountingMatrix, OutputsAreByteIdenticalWithAndWithoutCoverageAndProfile) {
  for (const auto& row : kMatrix) {
    SCOPED_TRACE(std::string(row.profile) + " '" + row.input + "' until " + row.until);
    const Outputs plain = run(row, false), accounted = run(row, true);
    EXPECT_EQ(accounted.status, plain.status);
    EXPECT_TRUE(accounted.console == plain.console) << "console bytes differ";
    EXPECT_TRUE(accounted.transcript == plain.transcript) << "transcripts differ";
    EXPECT_TRUE(accounted.report == plain.report) << "reports differ";
    EXPECT_TRUE(accounted.vcd == plain.vcd) << "VCDs differ";
  }
}

}  // namespace
