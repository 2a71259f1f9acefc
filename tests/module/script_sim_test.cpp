// Module scripts with the real firmware image in board-sim: what the console
// shows and what crosses the modem line when the module misbehaves as a
// script says (the scripts are in scripts/).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "sim_run.h"

namespace module_test {
namespace {

namespace fs = std::filesystem;

const std::string kNotice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";  // the send notice, GBK
const std::string kCommands[] = {"AT\r\n", "ATE0\r\n", "AT+CGMI\r\n", "AT+CGMM\r\n", "AT+CGSN\r\n", "AT+CIMI\r\n",
                                 "AT%IOMODE=1,1,1\r\n", "AT+CGDCONT=1,\"IP\",\"CMNET\"\r\n",
                                 "AT%ETCPIP=\"USER\",\"KWTZ\"\r\n", "AT%ETCPIP?\r\n"};

class ScriptRun : public test_support::ScratchTest {
 protected:
  // Without the image the test fails (or is skipped) here, before its body runs.
  void SetUp() override { (void)test_support::require_image(test_support::target_image()); }

  // Runs the dialogue against scripts/<name>; expects it to reach idle.
  void run_script(const std::string& name) {
    const std::string script = std::string(SCRIPT_DIR) + "/" + name;
    ASSERT_EQ(sim.run(scratch_.path(), {"--console-input", "1", "--module-script", script}), 0) << sim.err;
    modem = sim.sent("modem");
  }
  // Every command of the dialogue up to the TCP open went out exactly once.
  void expect_each_command_once() const {
    for (const std::string& c : kCommands) {
      std::size_t count = 0;
      for (auto at = modem.find(c); at != std::string::npos; at = modem.find(c, at + 1)) ++count;
      EXPECT_EQ(count, 1u) << c;
    }
  }

  SimRun sim;
  std::string modem;
};

TEST_F(ScriptRun, MissingSimAnswersCmeError10AndTheDialogueGoesOn) {
  run_script("sim-missing.yaml");
  expect_each_command_once();
  EXPECT_NE(sim.modem_dialogue().find("[AT+CGDCONT=1,\"IP\",\"CMNET\"]\r\n+CME ERROR: 10\r\n[AT%ETCPIP="),
            std::string::npos);
  // Identification as usual up to the IMSI, then an error for every network command; no payload is sent.
  EXPECT_EQ(sim.console,
            "AT\r\r\nOK\r\nATE0\r\r\nOK\r\n\r\nQuillmoor Radio\r\n\r\nOK\r\n\r\nEM310 (simulated)\r\n\r\nOK\r\n"
            "\r\n004401870521636\r\n\r\nOK\r\n\r\n+CME ERROR: 10\r\n\r\nOK\r\n\r\n+CME ERROR: 10\r\n"
            "\r\n+CME ERROR: 10\r\n\r\n+CME ERROR: 10\r\n\r\n+CME ERROR: 10\r\n" +
                kNotice + "\r\n+CME ERROR: 10\r\n");
  EXPECT_NE(sim.err.find("server received 0 bytes"), std::string::npos) << sim.err;
}

TEST_F(ScriptRun, UnsolicitedLineInTheIdentificationIsEchoedWithTheReplyItFollows) {
  run_script("creg-during-identification.yaml");
  expect_each_command_once();
  // It comes right behind the reply to AT+CGMI, and the firmware echoes both in one go before AT+CGMM.
  EXPECT_NE(sim.modem_dialogue().find("[AT+CGMI]\r\nQuillmoor Radio\r\n\r\nOK\r\n\r\n+CREG: 0,2\r\n[AT+CGMM]"),
            std::string::npos);
  EXPECT_NE(sim.console.find("\r\nQuillmoor Radio\r\n\r\nOK\r\n\r\n+CREG: 0,2\r\n\r\nEM310 (simulated)\r\n"),
            std::string::npos);
}

TEST_F(ScriptRun, ReplyPausedPastTheReplyWindowLandsAsTheNextCommandsReply) {
  run_script("reply-paused-after-3-bytes.yaml");
  expect_each_command_once();
  // The firmware's window closes on "\r\nO": it echoes that, and AT+CGDCONT goes out. The rest, "K\r\n",
  // comes half a second later, followed at once by the reply to AT+CGDCONT, which the module had to queue
  // behind it; the firmware takes both as the reply to AT+CGDCONT.
  EXPECT_NE(sim.modem_dialogue().find("[AT%IOMODE=1,1,1]\r\nO[AT+CGDCONT=1,\"IP\",\"CMNET\"]K\r\n\r\nOK\r\n[AT%ETCPIP="),
            std::string::npos)
      << sim.modem_dialogue();
  // The console bytes are those of the default dialogue: the split shows only in time.
  EXPECT_NE(sim.console.find("\r\nOK\r\n\r\nOK\r\n\r\nOK\r\n\r\n%ETCPIP: 1"), std::string::npos);
}

TEST_F(ScriptRun, RegexCapturesFillTheReply) {
  run_script("context-from-captures.yaml");
  expect_each_command_once();
  EXPECT_NE(sim.console.find("\r\n+CGDCONT: 1,\"IP\",\"CMNET\" accepted\r\n\r\nOK\r\n"), std::string::npos)
      << sim.console;
}

TEST_F(ScriptRun, TcpCloseAfterIpOpenLeavesThePayloadUnsent) {
  run_script("no-carrier-after-ipopen.yaml");
  expect_each_command_once();
  EXPECT_NE(sim.console.find("\r\nCONNECT\r\n\r\nNO CARRIER\r\n" + kNotice + "\r\nERROR\r\n"), std::string::npos)
      << sim.console;
  EXPECT_NE(modem.find("AT%IPSEND=\"313233\"\r\n"), std::string::npos);  // sent, but refused
  EXPECT_NE(sim.err.find("connection to 127.0.0.1:"), std::string::npos);
  EXPECT_NE(sim.err.find("server received 0 bytes"), std::string::npos) << sim.err;
}

TEST_F(ScriptRun, AMalformedScriptEndsTheRunWithStatus2BeforeItStarts) {
  const fs::path script = file("bad.yaml");
  std::ofstream(script) << "extends: default\ncommands:\n  - match: AT+CGDCONT\n    reply: [+CME ERROR: 10]\n";
  ASSERT_EQ(sim.run(file("run"), {"--console-input", "1", "--module-script", script.string()}), 2);
  EXPECT_EQ(sim.err, "board-sim: --module-script: " + script.string() +
                         ":4:13: a line of 'reply' reads as a key and a value: quote a line that contains ': ' "
                         "(for example '+CME ERROR: 10')\n");
  EXPECT_EQ(sim.console, "");
  EXPECT_FALSE(fs::exists(file("run") / "t.txt"));
}

}  // namespace
}  // namespace module_test
