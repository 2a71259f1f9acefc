// The firmware image of the target preset end to end in board-sim over rows
// of module profiles and console inputs. Each row runs once under the memory
// guard with fast-forward on, and that one run is checked against everything
// the row states:
// - its recorded transcript, report and console bytes (golden/<row>/ in
//   tests/module, recorded with the profiles as they were when they became
//   script files), transcripts event by event and reports member by member,
//   with the image path and the ephemeral TCP port masked;
// - its behaviour as derived from the firmware: the commands on the modem
//   line, the send notice, what the TCP sink received, how the run ended, no
//   fault and the stack within its 512 bytes;
// - where fast-forward can change something, the same run without
//   fast-forward and without the guard gives byte-identical transcript,
//   report (but for its "guard" member), VCD, console bytes and exit status.
//
// To record the golden files again, deliberately (for instance after a change
// of the simulator's timing): GOLDEN_UPDATE=1 build/host/tests/sim/end_to_end_tests
// --gtest_filter='Profiles/*'; those rows then report as skipped.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/sim/dialogue.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

namespace fs = std::filesystem;
using sim_test::first_commands;
using sim_test::kDialogue;
using test_support::read_file;

constexpr int kStackBytes = 512;
const std::string kNotice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";  // the send notice, GBK

// What the modem line, the console and the sink must show.
struct Behaviour {
  std::vector<std::string> sequence;  // the commands sent, back-to-back repeats merged
  bool last_repeats = false;          // the last command is resent until the run's end
  bool notice = false;                // the send notice is on the console
  std::string server;                 // what the TCP sink received
};

struct Row {
  std::string name, profile;
  std::string input;  // the bytes typed on the console
  std::string until;  // "idle", or seconds of virtual time where the row cannot finish
  bool golden;        // recorded outputs in golden/<name>/
  std::optional<Behaviour> behaviour;
  bool fast_forward_off;  // also run without fast-forward
  std::string end = "";   // how the run ends; default: "idle" or "time" as `until` says
  int status = 0;
};

const Behaviour kWholeDialogue{kDialogue, false, true, "123"};
const Behaviour kNothingSent{{}, false, false, ""};

// Expected sequences are derived from the firmware: identification steps are
// `while (count == 0) send; echo at once`, GPRS steps `if (count == 0) send;
// wait (up to 65500 x 20000 polls), echo`, and the count is cleared after each echo.
const Row kRows[] = {
    {"default", "default", "1", "idle", true, kWholeDialogue, true},
    // Nothing ever arrives: step 1 resends "AT\r\n" for ever.
    {"silent", "silent", "1", "1", true, Behaviour{{"AT"}, true, false, ""}, true},
    // AT answered, then nothing: step 2 resends ATE0.
    {"silent_after_1", "silent-after:1", "1", "1", true, Behaviour{first_commands(2), true, false, ""}, true},
    // The five identification commands answered; step 6 (+CIMI) resends: it also loops until a reply
    // (for 2 s: its longer command is resent about 90 times a second).
    {"silent_after_5", "silent-after:5", "1", "2", true, Behaviour{first_commands(6), true, false, ""}, true},
    // From the GPRS set-up on, an unanswered command is sent once and its wait
    // runs the full bound (minutes): still waiting at the end.
    {"silent_after_6", "silent-after:6", "1", "1", true, Behaviour{first_commands(7), false, false, ""}, true},
    {"silent_after_9", "silent-after:9", "1", "1", true, Behaviour{first_commands(10), false, false, ""}, true},
    // The send command itself unanswered: sent once, the notice follows it, the sink gets nothing.
    {"silent_after_11", "silent-after:11", "1", "1", true, Behaviour{kDialogue, false, true, ""}, true},
    // Late replies: the echo comes at once, so each identification step sees
    // its echo, echoes it and moves on; the late reply then lands in a later
    // step. A step whose count is still 0 after a whole sending resends (the
    // repeats are merged here), but no command is skipped: a skip needs a byte
    // between one step's clear and the next step's first test, a window of a
    // few instructions that a reply at 9600 baud does not hit here. The GPRS
    // steps wait 20000 polls after the first byte, which outlasts the delays.
    {"late_20ms", "late:20", "1", "idle", true, kWholeDialogue, true},
    {"late_200ms", "late:200", "1", "idle", true, kWholeDialogue, true},
    // A pause inside each reply: the same reasoning; the second half arrives
    // as a later step's reply, and identification commands may be resent.
    {"split_50ms", "split", "1", "idle", true, kWholeDialogue, true},
    {"split_5ms", "split:5", "1", "idle", true, kWholeDialogue, true},
    // A banner before the modem port is open is lost; one at 100 ms arrives
    // during a reply wait and is echoed with that step's reply.
    {"banner_at_power_up", "banner:0", "1", "idle", true, kWholeDialogue, true},
    {"banner_at_100ms", "banner:100", "1", "idle", true, kWholeDialogue, true},
    // ERROR counts as an answer: every command goes out once; the connection is refused.
    {"error", "error", "1", "idle", true, Behaviour{kDialogue, false, true, ""}, true},
    // Replies over 64 bytes wrap the receive count; the firmware stays in its buffer.
    {"long_replies", "long", "1", "idle", true, kWholeDialogue, true},
    {"nul_in_replies", "nul", "1", "idle", true, kWholeDialogue, true},
    {"no_echo", "no-echo", "1", "idle", true, kWholeDialogue, true},
    // Profiles joined.
    {"no_echo_late_20ms", "no-echo+late:20", "1", "idle", true, std::nullopt, false},
    {"banner_100ms_split_5ms", "banner:100+split:5", "1", "idle", true, std::nullopt, false},
    {"error_long_nul", "error+long+nul", "1", "idle", true, std::nullopt, false},
    {"no_echo_silent_after_3", "no-echo+silent-after:3", "1", "1", true, std::nullopt, false},
    {"late_then_silent_after_8", "late:200+silent-after:8", "1", "1", true, std::nullopt, false},
    {"late_50ms_split", "late:50+split", "1", "idle", false, std::nullopt, true},
    // Console inputs: only the first data byte of the current line counts.
    {"console_1_crlf", "default", "1\r\n", "idle", false, kWholeDialogue, true},
    {"console_2_cr_x_1", "default", "2\rX1", "idle", false, kWholeDialogue, true},
    {"console_64_then_1", "default", std::string(64, '2') + "1", "idle", false, kWholeDialogue, false},
    // A first line whose first byte is not "1" freezes the line: nothing is
    // ever sent. The three ways to get there poll alike, so one of them is
    // also run without fast-forward.
    {"console_21", "default", "21", "2", false, kNothingSent, true},
    {"console_2_crlf_1", "default", "2\r\n1", "2", false, kNothingSent, false},  // the first line is complete
    {"console_lf_1", "default", "\n1", "2", false, kNothingSent, false},         // an LF not after CR is data
    // Nothing typed: main waits for a byte that can never come. The run ends
    // at once as "waiting" (exit 1), and the report says where.
    {"console_none", "default", "", "idle", false, kNothingSent, true, "waiting", 1},
};

// board-sim's escapes for `bytes`.
std::string escaped_input(const std::string& bytes) {
  std::string text;
  for (char ch : bytes) text += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
  return text;
}

// What one run wrote.
struct Outputs {
  int status = -1;
  std::string transcript, report, vcd, console, err;
};

Outputs run_row(const Row& row, const fs::path& dir, bool guard_and_fast_forward) {
  fs::create_directories(dir);
  std::vector<std::string> args = {"--serve", "--server", "127.0.0.1:0", "--module", row.profile, "--console-input",
                                   escaped_input(row.input), "--until", row.until, "--transcript",
                                   (dir / "t.txt").string(), "--report", (dir / "report.json").string(), "--vcd",
                                   (dir / "v.vcd").string()};
  args.emplace_back(guard_and_fast_forward ? "--guard" : "--no-fast-forward");
  args.push_back(test_support::target_image().path);
  test_support::Options options;
  options.out = test_support::Output::file(dir / "console.bin");
  options.err = test_support::Output::file(dir / "stderr.txt");
  Outputs o;
  o.status = test_support::run(test_support::board_sim(args), options).exit.status();
  o.transcript = read_file(dir / "t.txt");
  o.report = read_file(dir / "report.json");
  o.vcd = read_file(dir / "v.vcd");
  o.console = read_file(dir / "console.bin");
  o.err = read_file(dir / "stderr.txt");
  return o;
}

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

// A report's text as it would read without the guard.
std::string unguarded(std::string report) {
  const std::string on = "\"guard\": true";
  if (const auto at = report.find(on); at != std::string::npos) report.replace(at, on.size(), "\"guard\": false");
  return report;
}

void PrintTo(const Row& row, std::ostream* out) { *out << row.name; }

class Rows : public ::testing::TestWithParam<Row> {
 protected:
  // Without the image the test fails (or is skipped) here, before its body runs.
  void SetUp() override { (void)test_support::require_image(test_support::target_image()); }
};

TEST_P(Rows, RunAsRecordedAndAsStated) {
  const Row& row = GetParam();
  test_support::ScratchDir scratch;
  const Outputs on = run_row(row, scratch.file("on"), true);
  const auto report = nlohmann::json::parse(on.report);

  const fs::path golden = fs::path(GOLDEN_DIR) / row.name;
  if (row.golden && std::getenv("GOLDEN_UPDATE") != nullptr) {
    ASSERT_EQ(on.status, 0) << on.err;
    write(golden / "transcript.txt", on.transcript);
    write(golden / "report.json", masked_report(on.report).dump(2) + "\n");
    write(golden / "console.bin", on.console);
    GTEST_SKIP() << "recorded " << golden << " (GOLDEN_UPDATE is set): run again without it to compare";
  }

  EXPECT_EQ(on.status, row.status) << on.err;
  EXPECT_EQ(report["end"], !row.end.empty() ? row.end : row.until == "idle" ? "idle" : "time");
  EXPECT_TRUE(report["fault"].is_null()) << report["fault"];
  const int high_water = report["stack"]["high_water_bytes"];
  EXPECT_LE(high_water, kStackBytes);
  std::cout << "stack high-water mark: " << high_water << " bytes\n";
  RecordProperty("stack_high_water_bytes", high_water);
  if (row.end == "waiting") {
    const std::string at = report["waiting_at"];
    EXPECT_TRUE(at.starts_with("0x")) << at;
    EXPECT_NE(at.find("(main+"), std::string::npos) << at;
  }

  bool same_as_recorded = true;
  if (row.golden) {
    ASSERT_TRUE(fs::exists(golden / "report.json")) << golden << " is missing (GOLDEN_UPDATE=1 records it)";
    // Event by event (time, line, direction, byte), whatever the layout.
    const bool same_transcript = test_support::Transcript::read(golden / "transcript.txt").events() ==
                                 test_support::Transcript(on.transcript).events();
    const bool same_console = read_file(golden / "console.bin") == on.console;
    EXPECT_TRUE(same_transcript) << "transcript differs from " << golden / "transcript.txt";
    EXPECT_TRUE(same_console) << "console bytes differ from " << golden / "console.bin";
    EXPECT_TRUE(same_report(read_file(golden / "report.json"), on.report));
    same_as_recorded = same_transcript && same_console;
  }

  if (row.behaviour) {
    const Behaviour& b = *row.behaviour;
    const auto c = sim_test::commands_of(test_support::Transcript(on.transcript).bytes("modem"));
    EXPECT_EQ(c.sequence, b.sequence);
    if (b.last_repeats) {
      EXPECT_GT(c.last_repeats, 100u);
    } else if (!b.sequence.empty() && row.until != "idle") {
      EXPECT_EQ(c.last_repeats, 1u);  // sent once, then waiting
    }
    EXPECT_EQ(on.console.find(kNotice) != std::string::npos, b.notice) << on.console;
    if (b.sequence.empty()) {
      EXPECT_EQ(on.console, "");
    }
    EXPECT_EQ(report["server_received"], b.server);
  }

  if (row.fast_forward_off) {
    const Outputs off = run_row(row, scratch.file("off"), false);
    EXPECT_EQ(on.status, off.status);
    const std::string on_report = test_support::without_ports(unguarded(on.report));
    const std::string off_report = test_support::without_ports(off.report);
    EXPECT_NE(on_report, "");
    EXPECT_TRUE(on_report == off_report) << on_report << "\n---\n" << off_report;
    EXPECT_TRUE(on.transcript == off.transcript);
    EXPECT_TRUE(on.vcd == off.vcd);
    EXPECT_TRUE(on.console == off.console);
  }

  if (!same_as_recorded) {
    scratch.keep();
    std::cout << "this run's outputs are kept in " << scratch.path() << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Profiles, Rows, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& row) { return row.param.name; });

}  // namespace
