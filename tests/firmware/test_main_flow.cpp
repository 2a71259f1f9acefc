// The main flow: nothing happens before "1" is the first byte of the console
// line; then the dialogue runs once and the firmware idles.
#include <gtest/gtest.h>

#include <string>

#include "board_fixture.h"

// The firmware entry point, run on the host as a plain function inside run().
int firmware_main();

namespace fwtest {
namespace {

using port::host::RunEnd;

// Answers every command line once its LF has arrived.
void answer_lines(ScriptedPeer& modem) {
  // The script is called for each byte the firmware sends to the modem. Replying OK after each LF
  // lets every command in the dialogue succeed.
  modem.set_script([](ScriptedPeer& peer, std::uint8_t byte) {
    if (byte == '\n') peer.send("\r\nOK\r\n");
  });
}

// starts is true when the firmware must put any bytes on the modem line for this input.
struct TriggerCase {
  const char* name;
  std::string input;
  bool starts;
};

class TriggerTest : public BoardTest, public ::testing::WithParamInterface<TriggerCase> {};

TEST_P(TriggerTest, DialogueStartsOnlyWhenTheLineBeginsWithOne) {
  const TriggerCase& c = GetParam();
  answer_lines(modem);
  // The console port is open well within 2 ms of reset.
  console.send(c.input, device::milliseconds(2));
  // The firmware loops forever, so the run ends at its deadline. For "1\r\n" the budget is 2 ms
  // plus 3 byte times plus 30 ms of margin.
  const Picoseconds budget = device::milliseconds(2) + c.input.size() * kByteTime + device::milliseconds(30);
  EXPECT_EQ(run([] { firmware_main(); }, budget), RunEnd::Deadline);
  // Whether the dialogue started is judged only by whether anything reached the modem.
  EXPECT_EQ(!modem.received().bytes.empty(), c.starts);
  if (!c.starts) {
    EXPECT_EQ(console.received().bytes, "");
  }
  expect_no_fault();
}

// A CR LF ends the console line and no later byte is accepted, so "2\r\n1" and "\r\n1" never
// start. A bare CR followed by another byte drops that byte and restarts at index 0.
const TriggerCase kTriggerCases[] = {
    {"one", "1", true},
    {"one_then_crlf", "1\r\n", true},
    {"nothing_typed", "", false},
    {"other_byte_then_one", "21", false},
    {"wrong_byte_corrected_by_cr_and_a_dropped_byte", "2\rX1", true},
    {"cr_lf_after_a_wrong_line_freezes_the_receiver", "2\r\n1", false},
    {"empty_line_freezes_the_receiver", "\r\n1", false},
    {"leading_cr_then_any_byte_restarts", "\rX1", true},
    {"lf_first_is_data", "\n1", false},
    {"sixty_four_bytes_then_one_lands_at_index_zero", std::string(64, 'x') + "1", true},
};

INSTANTIATE_TEST_SUITE_P(ConsoleInput, TriggerTest, ::testing::ValuesIn(kTriggerCases),
                         [](const ::testing::TestParamInfo<TriggerCase>& param) { return std::string(param.param.name); });

TEST_F(BoardTest, AfterTheDialogueTheFirmwareIdlesAndIgnoresBothLines) {
  answer_lines(modem);
  console.send("1", device::milliseconds(2));
  // Here the run ends as Idle, not at the deadline: after one dialogue the firmware waits with
  // nothing scheduled.
  ASSERT_EQ(run([] { firmware_main(); }, device::seconds(10)), RunEnd::Idle);
  EXPECT_EQ(modem.count("AT%IPSEND=\"313233\"\r\n"), 1u);
  const std::string console_out = console.received().bytes;
  const std::string modem_out = modem.received().bytes;
  // Both outputs were captured first, so any byte the new console and modem input caused would
  // show up as a difference.
  console.send("1\r\nmore input\r\n");
  modem.send("\r\nRING\r\n");
  ASSERT_EQ(board.idle_until(now() + device::milliseconds(50)), RunEnd::Idle);
  EXPECT_EQ(console.received().bytes, console_out);
  EXPECT_EQ(modem.received().bytes, modem_out);
  expect_no_fault();
}

}  // namespace
}  // namespace fwtest
