// What board-sim hands to CI and to viewers, read with the tools that read
// them: the JUnit file with python3-junitparser, the images the target build
// writes besides the ELF file (.bin, .hex), and the viewers' set-ups.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/sim/test_images.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::board_sim;
using test_support::read_file;
using test_support::target_image;

// The interpreter for junit_read.py is given by absolute path, so it does not matter which python3
// PATH would find.
constexpr const char* kPython = "/usr/bin/python3";

// Each test writes the board-sim outputs it checks (j.xml, r.json and so on) to files named
// through file(). The JUnit file is not parsed as XML here: it is read back through junitparser.
class Results : public test_support::ScratchTest {
 protected:
  // The JUnit file as junitparser reads it: its one test suite.
  json junit_suite() {
    // junit_read.py prints the suites of j.xml as a JSON array. The tests read each suite's name,
    // counts, time, properties, system_out and cases from it.
    const auto r = test_support::run({kPython, std::string(TESTS_SIM_DIR) + "/junit_read.py", file("j.xml").string()});
    // On failure the message carries the script's exit, its stderr and the whole XML, so a
    // malformed file can be read straight from the test log.
    EXPECT_EQ(r.exit.status(), 0) << r.exit << ": " << r.err << "\n" << read_file(file("j.xml"));
    // When the script prints nothing, that is parsed as an empty array, because json::parse throws
    // on an empty string.
    const auto suites = json::parse(r.out.empty() ? "[]" : r.out);
    EXPECT_EQ(suites.size(), 1u) << r.out;
    // With no suite an empty object comes back instead of an index into an empty array.
    return suites.empty() ? json::object() : suites[0];
  }
  // Case names go on past the part a test knows (for example the flag in brackets), so a case is
  // picked by how its name starts, and the first match wins. The function returns that case's
  // results: Failure or Error entries, empty for a passed case.
  static json results_of(const json& suite, const std::string& name_start) {
    for (const auto& c : suite["cases"])
      if (c["name"].get<std::string>().starts_with(name_start)) return c["results"];
    // A missing case is a non-fatal failure, and an empty array is returned, so a caller's
    // ASSERT_EQ on the size then stops the test.
    ADD_FAILURE() << "no case " << name_start << " in " << suite.dump(1);
    return json::array();
  }
};

TEST_F(Results, JunitOfAMetRunHasEveryCheckInOrderWithTimesPropertiesAndTheConsole) {
  // Without the target image the test ends here; require_image decides whether that counts as a
  // failure or a skip.
  if (!test_support::require_image(target_image())) return;
  // Console input "1" starts the firmware's dialogue, and port 0 makes the server sink take an
  // ephemeral loopback port.
  const auto r = test_support::run(board_sim(
      {"--console-input", "1", "--serve", "--server", "127.0.0.1:0", "--expect-console", "CONNECT",
       "--expect-server", "123", "--fail-console-regex", "ERR(OR)?", "--junit", file("j.xml").string(),
       target_image().path}));
  ASSERT_EQ(r.exit.status(), 0) << r.err;
  // The summary counts only the three checks, not the run-end case, so 3 met goes with tests 4.
  EXPECT_NE(r.err.find("board-sim: checks: 3 met, 0 failed\n"), std::string::npos) << r.err;

  const json suite = junit_suite();
  EXPECT_EQ(suite["name"], "firmware.elf default");
  EXPECT_EQ(suite["tests"], 4);
  EXPECT_EQ(suite["failures"], 0);
  EXPECT_EQ(suite["errors"], 0);
  std::vector<std::string> names;
  for (const auto& c : suite["cases"]) {
    names.push_back(c["name"]);
    EXPECT_TRUE(c["results"].empty()) << c.dump();
  }
  // Each case name quotes the check's argument and names its flag in brackets, and the run-end
  // case comes last.
  EXPECT_EQ(names, (std::vector<std::string>{"expect console \"CONNECT\" [--expect-console]",
                                             "expect server \"123\" [--expect-server]",
                                             "fail-on console regex \"ERR(OR)?\" [--fail-console-regex]",
                                             "run ends as asked (idle)"}));
  // CONNECT comes before the payload reaches the server; both well inside the run.
  const double connect = suite["cases"][0]["time"], server = suite["cases"][1]["time"], run = suite["time"];
  EXPECT_GT(connect, 0.3);
  EXPECT_LT(connect, server);
  EXPECT_LT(server, run);
  const json& p = suite["properties"];
  EXPECT_EQ(p["image"], target_image().path);
  EXPECT_EQ(p["profile"], "default");
  EXPECT_EQ(p["exit_status"], "0");
  // The instruction count is exact for this image, so any change in the firmware or in counting
  // shows up here. Cycles are only required to exceed it.
  EXPECT_EQ(p["instructions"], "887420");
  EXPECT_GT(std::stoll(p["cycles"].get<std::string>()), 887420);
  // This is exact double equality: the property string and the suite time must carry the same
  // value.
  EXPECT_EQ(std::stod(p["virtual_time_s"].get<std::string>()), run);
  // The console's bytes, CRs kept; the GBK notice's bytes as \xNN where they are not UTF-8.
  const std::string console = suite["system_out"];
  EXPECT_TRUE(console.starts_with("AT\r\r\nOK\r\n")) << console;
  EXPECT_TRUE(console.ends_with("%IPSEND: 3\r\n\r\nOK\r\n")) << console;
  // The escape is checked as literal backslash text inside the parsed string.
  EXPECT_NE(console.find("\\xD0\\xD0"), std::string::npos) << console;
}

TEST_F(Results, JunitFailuresSayWhatWasExpectedWhereUntilWhenAndWhatTheStreamShowed) {
  if (!test_support::require_image(target_image())) return;
  // silent-after:3 lets the module answer three commands and then stay silent, so neither check
  // can be met before --max-time.
  const auto r = test_support::run(board_sim({"--console-input", "1", "--module", "silent-after:3",
                                              "--expect-console", "CGSN", "--expect-module-regex", "AT\\+CIMI\\r",
                                              "--max-time", "2", "--junit", file("j.xml").string(),
                                              target_image().path}));
  // Status 4 is an unmet check, which outranks the --max-time limit that on its own would give 1.
  ASSERT_EQ(r.exit.status(), 4) << r.err;
  EXPECT_NE(r.err.find("board-sim: checks: 0 met, 2 failed\n"), std::string::npos) << r.err;
  // stderr shows the stream's last bytes too.
  EXPECT_NE(r.err.find("; the console stream's last bytes: \""), std::string::npos) << r.err;

  const json suite = junit_suite();
  EXPECT_EQ(suite["failures"], 3);  // both checks, and --max-time before idle
  const json console = results_of(suite, "expect console \"CGSN\"");
  ASSERT_EQ(console.size(), 1u);
  EXPECT_EQ(console[0]["kind"], "Failure");
  EXPECT_EQ(console[0]["type"], "not met");
  // The message gives what was expected, on which stream, until which virtual time and why the run
  // ended then, and finally the verdict. The time has nine decimals.
  EXPECT_EQ(console[0]["message"], "expected text \"CGSN\" on the console stream until 2.000000000 s (the end of the run): not met");
  // What did come: the console ends with the third reply, the module silent since.
  const std::string text = console[0]["text"];
  // Because the text starts at the first AT, these 45 bytes are the whole console, which is under
  // the 200-byte cap the module stream hits.
  EXPECT_TRUE(text.starts_with("the console stream's last 45 bytes: \"AT\\r\\r\\nOK")) << text;
  // Control bytes appear escaped, and the stream's bytes are quoted as a whole.
  EXPECT_TRUE(text.ends_with("Quillmoor Radio\\r\\n\\r\\nOK\\r\\n\"")) << text;
  const json module = results_of(suite, "expect module regex");
  ASSERT_EQ(module.size(), 1u);
  EXPECT_NE(module[0]["message"].get<std::string>().find("on the module stream"), std::string::npos);
  // The firmware resends the unanswered command: only the last 200 bytes are kept.
  const std::string sent = module[0]["text"];
  EXPECT_TRUE(sent.starts_with("the module stream's last 200 bytes: ")) << sent;
  EXPECT_TRUE(sent.ends_with("AT+CGMM\\r\\n\"")) << sent;
  const json limit = results_of(suite, "run ends as asked");
  ASSERT_EQ(limit.size(), 1u);
  // The third failure is the run itself: it reached --max-time at 2 s instead of idling.
  EXPECT_EQ(limit[0]["type"], "max-time");
}

TEST_F(Results, JunitOfAFaultIsAFailedCaseWithTheFaultReport) {
  // fault_unmapped is one of the small test images, so no check for the target image is needed.
  const auto r = test_support::run(
      board_sim({"--junit", file("j.xml").string(), sim_test::image("fault_unmapped")}));
  // Status 3 marks a fault.
  ASSERT_EQ(r.exit.status(), 3) << r.err;
  const json suite = junit_suite();
  // No checks were asked for, so the run-end case is the only test.
  EXPECT_EQ(suite["tests"], 1);
  const json fault = results_of(suite, "run ends as asked");
  ASSERT_EQ(fault.size(), 1u);
  EXPECT_EQ(fault[0]["type"], "fault");
  EXPECT_TRUE(fault[0]["message"].get<std::string>().starts_with("the firmware faulted: ")) << fault[0];
  // The text carries the fault report with the registers, pc among them.
  EXPECT_NE(fault[0]["text"].get<std::string>().find("pc"), std::string::npos) << fault[0];
  EXPECT_EQ(suite["properties"]["exit_status"], "3");
}

TEST_F(Results, JunitIsWrittenWhenTheRunIsInterrupted) {
  if (!test_support::require_image(target_image())) return;
  test_support::Options o;
  o.input = test_support::Input::Pipe;  // stays open: only the signal ends the run
  // stdout goes to a file so the test can poll the console's progress while the process still
  // runs.
  o.out = test_support::Output::file(file("out"));
  test_support::Process p(board_sim({"--serve", "--server", "127.0.0.1:0", "--expect-console", "never shown",
                                     "--junit", file("j.xml").string(), target_image().path}),
                          o);
  p.write("1");
  // Waiting for the last reply means the signal arrives after the payload was sent, and the
  // recorded console ends exactly there.
  ASSERT_TRUE(p.wait_for_file_text(file("out"), "%IPSEND: 3\r\n\r\nOK\r\n"));
  p.signal(SIGTERM);
  // The exit status is 128 plus the signal's number.
  ASSERT_EQ(p.wait().status(), 128 + SIGTERM) << p.err();
  const json suite = junit_suite();
  EXPECT_EQ(suite["failures"], 1);  // the text never shown
  EXPECT_EQ(suite["errors"], 1);    // the interruption
  const json end = results_of(suite, "run ends as asked");
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0]["kind"], "Error");
  EXPECT_EQ(end[0]["type"], "interrupted");
  EXPECT_EQ(suite["properties"]["exit_status"], std::to_string(128 + SIGTERM));
  EXPECT_TRUE(suite["system_out"].get<std::string>().ends_with("%IPSEND: 3\r\n\r\nOK\r\n"));
}

// The flat binary and the Intel HEX file the target build writes next to the ELF file.
TEST_F(Results, BinAndHexImagesRunTheDialogueToTheElfsConsoleBytes) {
  if (!test_support::require_image(target_image())) return;
  const fs::path elf = target_image().path;
  // Every run overwrites r.json, so each format's report is read right after its own run.
  auto console_of = [&](const fs::path& image, std::string* err = nullptr) {
    const auto r = test_support::run(board_sim({"--console-input", "1", "--serve", "--server", "127.0.0.1:0",
                                                "--report", file("r.json").string(), image.string()}));
    EXPECT_EQ(r.exit.status(), 0) << image << ": " << r.err;
    if (err) *err = r.err;
    return r.out;
  };
  // The ELF run's console output is the reference that the binary and HEX runs must reproduce byte
  // for byte.
  const std::string expected = console_of(elf);
  ASSERT_NE(expected.find("%IPSEND: 3"), std::string::npos);
  for (const char* extension : {".bin", ".hex"}) {
    SCOPED_TRACE(extension);
    // Told by content, not by name.
    const fs::path copy = file(std::string("image") + extension + ".data");
    // The .bin and .hex are expected beside the ELF under the same stem.
    fs::copy_file(fs::path(elf).replace_extension(extension), copy);
    std::string err;
    EXPECT_EQ(console_of(copy, &err), expected);
    // Neither format carries symbols, so the run warns and the report says image_symbols is false.
    EXPECT_NE(err.find("image without symbols: addresses are given without names"), std::string::npos) << err;
    const json report = json::parse(read_file(file("r.json")));
    EXPECT_EQ(report["image_symbols"], false);
    EXPECT_EQ(report["image_format"], extension == std::string(".bin") ? "binary" : "Intel HEX");
  }
}

TEST_F(Results, AScriptRuleThatNeverFiredIsNamedOnStderrAndInTheReport) {
  if (!test_support::require_image(target_image())) return;
  // A mistyped command: the rule for AT+CGMX never answers; the one for AT+CGMI does.
  std::ofstream(file("s.yaml")) << "extends: default\ncommands:\n  - match: AT+CGMX\n    reply: [X, OK]\n"
                                   "  - match: AT+CGMI\n    reply: [Mine, OK]\n";
  const auto r = test_support::run(board_sim({"--console-input", "1", "--module-script", file("s.yaml").string(),
                                              "--report", file("r.json").string(), target_image().path}));
  const std::string rule = file("s.yaml").string() + ":3:5 match \"AT+CGMX\"";
  EXPECT_NE(r.err.find("board-sim: module script rule never fired: " + rule + "\n"), std::string::npos) << r.err;
  // The AT+CGMI rule at 5:5 did fire, so it must not be listed.
  EXPECT_EQ(r.err.find("never fired: " + file("s.yaml").string() + ":5:5"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find("Mine"), std::string::npos);
  // The report lists exactly the one rule that never fired.
  EXPECT_EQ(json::parse(read_file(file("r.json")))["module_rules_never_fired"], json::array({rule}));
}

TEST_F(Results, ListProfilesHasAHeaderAndShowsALayeredProfile) {
  const auto list = test_support::run(board_sim({"--list-profiles"}));
  ASSERT_EQ(list.exit.status(), 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("PROFILE ")) << list.out;
  // A profile that takes an argument is listed with it, here milliseconds.
  EXPECT_NE(list.out.find("\nlate:MS "), std::string::npos) << list.out;
  // The later profile wins: no echo from the first, the reply delay from the second.
  const auto layered = test_support::run(board_sim({"--list-profiles", "no-echo+late:20"}));
  ASSERT_EQ(layered.exit.status(), 0) << layered.err;
  EXPECT_NE(layered.out.find("  echo:             off\n"), std::string::npos) << layered.out;
  EXPECT_NE(layered.out.find("  reply pacing:     delay 20.000 ms\n"), std::string::npos) << layered.out;
  // The command rules are still listed after layering.
  EXPECT_NE(layered.out.find("match \"AT+CGMI\" (any case) -> Quillmoor Radio / OK"), std::string::npos);
  // A misspelt profile in the --list-profiles=VALUE form fails with status 2, and the message
  // names the option.
  const auto bad = test_support::run(board_sim({"--list-profiles=no-echo+lat:20"}));
  EXPECT_EQ(bad.exit.status(), 2);
  EXPECT_TRUE(bad.err.starts_with("board-sim: --list-profiles: ")) << bad.err;
}

TEST_F(Results, ViewerSetupsNameTheVcdAndPairEachPortsWires) {
  // The backslash escape is passed literally, for board-sim to turn into a carriage return.
  const auto r = test_support::run(board_sim({"--console-input", "ok\\r", "--vcd", file("w.vcd").string(), "--gtkw",
                                              file("w.gtkw").string(), "--pulseview", file("w.pvs").string(),
                                              sim_test::image("uart_echo")}));
  ASSERT_EQ(r.exit.status(), 0) << r.err;
  const std::string vcd = read_file(file("w.vcd")), gtkw = read_file(file("w.gtkw")), pvs = read_file(file("w.pvs"));
  // The VCD uses the 1 us timescale when no other is asked for.
  EXPECT_NE(vcd.find("$timescale 1 us $end"), std::string::npos);
  // The save file points at the VCD by its absolute, normalized path, so it opens from any working
  // directory.
  EXPECT_NE(gtkw.find("[dumpfile] \"" + fs::absolute(file("w.vcd")).lexically_normal().string() + "\""),
            std::string::npos)
      << gtkw;
  // Every signal the save file shows is one the VCD declares.
  for (const std::string wire : {"PA9_USART1_TX", "PA10_USART1_RX", "PA2_USART2_TX", "PA3_USART2_RX"}) {
    EXPECT_NE(gtkw.find("board." + wire + "\n"), std::string::npos) << wire;
    EXPECT_NE(gtkw.find("board." + wire + "_byte\n"), std::string::npos) << wire;
    // The leading space and trailing " $end" make sure the VCD declares this exact variable name.
    EXPECT_NE(vcd.find(" " + wire + "_byte $end"), std::string::npos) << wire;
  }
  // One decoder per port: USART1's RX with its TX, USART2's RX with its TX.
  EXPECT_NE(pvs.find("channel0\\assigned_signal_name=PA10_USART1_RX\nchannel1\\name=TX\n"
                     "channel1\\assigned_signal_name=PA9_USART1_TX\n"),
            std::string::npos)
      << pvs;
  // Each decoder puts a port's RX on channel0 and the same USART's TX on channel1, never mixing
  // wires of the two ports.
  EXPECT_NE(pvs.find("channel0\\assigned_signal_name=PA3_USART2_RX\nchannel1\\name=TX\n"
                     "channel1\\assigned_signal_name=PA2_USART2_TX\n"),
            std::string::npos)
      << pvs;
}

}  // namespace
