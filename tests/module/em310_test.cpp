#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module_bench.h"

namespace module_test {
namespace {

using device::milliseconds;
using module::kFrameTime;

struct Exchange {
  std::string command;
  std::string reply;  // everything the module sends for it: echo and reply
};

struct ProfileCase {
  std::string profile;
  std::vector<Exchange> dialogue;
};

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kLongLine = "\r\n%DIAG: padding 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnop\r\n";

std::vector<ProfileCase> profile_cases() {
  return {
      {"default",
       {
           {"AT\r\n", "AT\r" + kOk},
           {"AT\r\n", "AT\r" + kOk},  // the firmware repeats identification commands
           {"ATE0\r\n", "ATE0\r" + kOk},
           {"AT+CGMI\r\n", "\r\nQuillmoor Radio\r\n" + kOk},
           {"AT+CGMM\r\n", "\r\nEM310 (simulated)\r\n" + kOk},
           {"AT+CGSN\r\n", "\r\n004401870521636\r\n" + kOk},
           {"AT+CIMI\r\n", "\r\n001010000012345\r\n" + kOk},
           {"AT%IOMODE=1,1,1\r\n", kOk},
           {"AT+CGDCONT=1,\"IP\",\"CMNET\"\r\n", kOk},
           {"AT%ETCPIP=\"USER\",\"KWTZ\"\r\n", kOk},
           {"AT%ETCPIP?\r\n", "\r\n%ETCPIP: 1,\"10.64.0.2\"\r\n" + kOk},
           {"AT+FOO\r\n", kError},
           {"AT%IOMODE=\r\n", kError},
           {"at+cgmx\b\bmi\r\n", "\r\nQuillmoor Radio\r\n" + kOk},  // lower case, backspace edits
           {"xyAT\r\n", kOk},                                          // junk before "AT" is ignored
           {"hello\r\n", ""},                                          // no command on the line
           {"AT" + std::string(300, 'X') + "\r\n", kError},            // longer than a command line may be
           {"ATE1\r\n", kOk},
           {"AT\r\n", "AT\r" + kOk},
       }},
      {"no-echo", {{"AT\r\n", kOk}, {"ATE1\r\n", kOk}, {"AT\r\n", "AT\r" + kOk}}},
      {"silent", {{"AT\r\n", ""}, {"AT\r\n", ""}, {"ATE0\r\n", ""}}},
      {"silent-after:1", {{"AT\r\n", "AT\r" + kOk}, {"ATE0\r\n", ""}, {"AT\r\n", ""}}},
      {"silent-after:3",
       {{"AT\r\n", "AT\r" + kOk}, {"ATE0\r\n", "ATE0\r" + kOk}, {"AT+CGMI\r\n", "\r\nQuillmoor Radio\r\n" + kOk},
        {"AT+CGMM\r\n", ""}}},
      {"error",
       {{"ATE0\r\n", "ATE0\r" + kOk},
        {"AT+CGSN\r\n", "\r\n004401870521636\r\n" + kOk},
        {"AT%IOMODE=1,1,1\r\n", kError},
        {"AT%ETCPIP?\r\n", kError},
        {"AT%IPOPEN=\"TCP\",\"127.0.0.1\",52130\r\n", kError},
        {"AT\r\n", kOk}}},
      {"no-echo+long", {{"AT\r\n", kLongLine + kOk}, {"AT+BAD\r\n", kLongLine + kError}}},
      {"no-echo+nul", {{"AT\r\n", std::string("\r\nO\0K\r\n", 7)}, {"AT+BAD\r\n", std::string("\r\nER\0ROR\r\n", 10)}}},
      // These two differ from the default in timing only.
      {"split", {{"AT\r\n", "AT\r" + kOk}, {"ATE0\r\n", "ATE0\r" + kOk}}},
      {"late:30", {{"AT\r\n", "AT\r" + kOk}, {"ATE0\r\n", "ATE0\r" + kOk}}},
  };
}

TEST(Em310Model, AnswersEachCommandAsItsProfileSays) {
  for (const ProfileCase& c : profile_cases()) {
    ModuleBench bench(c.profile);
    for (const Exchange& e : c.dialogue) {
      EXPECT_EQ(bench.exchange(e.command), e.reply) << "profile " << c.profile << ", command " << e.command;
      // The firmware's receive buffer holds 64 bytes; default replies stay well inside it.
      if (c.profile == "default") {
        EXPECT_LE(e.reply.size(), 40u) << e.command;
      }
    }
  }
}

TEST(Em310Model, RecordsEveryCommandLineEvenWhenSilent) {
  ModuleBench bench("silent");
  bench.exchange("AT\r\nAT\r\nAT+CGMI\r\nnoise\r\n");
  EXPECT_EQ(bench.model.commands(), (std::vector<std::string>{"AT", "AT", "AT+CGMI"}));
}

// The frames of `frames` from `first` on start back to back from `start`.
void expect_back_to_back(const std::vector<SentFrame>& frames, std::size_t first, Picoseconds start) {
  for (std::size_t i = first; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].start, start + (i - first) * kFrameTime) << "frame " << i;
  }
}

TEST(Em310Model, EchoStartsAsEachByteArrivesAndReplyFollowsWithoutGap) {
  ModuleBench bench;
  bench.exchange("AT\r\n");
  // 'A' is taken one frame after the device began; its echo starts that
  // instant, so it is on the line before the device has finished sending 'T'.
  ASSERT_EQ(bench.line.text(), "AT\r" + kOk);
  expect_back_to_back(bench.line.frames, 0, kFrameTime);
}

TEST(Em310Model, ReplyStartsTheInstantTheCrArrivesWhenEchoIsOff) {
  ModuleBench bench("no-echo");
  const Picoseconds t0 = bench.scheduler.now();
  bench.exchange("AT+CGMM\r\n");
  const Picoseconds cr_taken = t0 + 8 * kFrameTime;
  ASSERT_EQ(bench.line.text(), "\r\nEM310 (simulated)\r\n" + kOk);
  expect_back_to_back(bench.line.frames, 0, cr_taken);
}

TEST(Em310Model, LateProfileDelaysTheReplyButNotTheEcho) {
  ModuleBench bench("late:30");
  bench.exchange("AT\r\n");
  ASSERT_EQ(bench.line.text(), "AT\r" + kOk);
  expect_back_to_back(std::vector(bench.line.frames.begin(), bench.line.frames.begin() + 3), 0, kFrameTime);
  const Picoseconds cr_taken = 3 * kFrameTime;
  expect_back_to_back(bench.line.frames, 3, cr_taken + milliseconds(30));
}

TEST(Em310Model, SplitProfilePausesInTheMiddleOfEveryReply) {
  ModuleBench bench("no-echo+split");
  bench.exchange("AT+CGSN\r\n");
  const auto& frames = bench.line.frames;
  ASSERT_EQ(bench.line.text(), "\r\n004401870521636\r\n" + kOk);
  const std::size_t middle = frames.size() / 2;
  expect_back_to_back(std::vector(frames.begin(), frames.begin() + middle), 0, frames[0].start);
  expect_back_to_back(frames, middle, frames[middle - 1].start + kFrameTime + milliseconds(50));
}

TEST(Em310Model, BannerGoesOutAtItsTimeAfterPowerUp) {
  ModuleBench bench("banner:100");
  bench.scheduler.advance_to(milliseconds(500));
  ASSERT_EQ(bench.line.text(), "\r\nMODEM READY\r\n");
  expect_back_to_back(bench.line.frames, 0, milliseconds(100));
}

TEST(Em310Model, ModuleSamplesAtItsOwnBaudRate) {
  ModuleBench bench;
  bench.scheduler.advance_to(bench.send("AT\r\n", device::bit_time_for_baud(19200)) + milliseconds(100));
  EXPECT_EQ(bench.model.command_count(), 0u);
  EXPECT_NE(bench.line.text().substr(0, 2), "AT");  // the echo is of the garbage it read
}

TEST(Em310Model, StateTellsWhatTheModuleIsDoing) {
  ModuleBench bench("late:30");
  EXPECT_EQ(bench.model.state(), "idle");
  bench.scheduler.advance_to(bench.send("AT+CGMI\r\n") - kFrameTime);  // LF not yet in
  EXPECT_EQ(bench.model.state(), "echoing");
  bench.scheduler.advance_to(bench.scheduler.now() + milliseconds(20));
  EXPECT_EQ(bench.model.state(), "about to reply to AT+CGMI");
  bench.scheduler.advance_to(bench.scheduler.now() + milliseconds(15));
  EXPECT_EQ(bench.model.state(), "replying to AT+CGMI");
  bench.scheduler.advance_to(bench.scheduler.now() + milliseconds(100));
  EXPECT_EQ(bench.model.state(), "idle");
}

TEST(Em310Model, IdentityNumbersArePlausible) {
  const auto all_digits = [](std::string_view s) {
    return s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  ASSERT_EQ(module::kImei.size(), 15u);
  ASSERT_TRUE(all_digits(module::kImei));
  ASSERT_EQ(module::kImsi.size(), 15u);
  ASSERT_TRUE(all_digits(module::kImsi));
  // Luhn: doubling every second digit from the right, the sum is a multiple of 10.
  int sum = 0;
  for (std::size_t i = 0; i < module::kImei.size(); ++i) {
    int d = module::kImei[module::kImei.size() - 1 - i] - '0';
    if (i % 2 == 1) d = d * 2 > 9 ? d * 2 - 9 : d * 2;
    sum += d;
  }
  EXPECT_EQ(sum % 10, 0);
}

// A firmware that resends into a module whose replies are a day late: only a
// command queue's worth of replies waits, so memory and time stay flat.
TEST(Em310Model, DelayedRepliesWaitingAtOnceAreBounded) {
  std::vector<std::string> log;
  module::Em310Options options;
  options.log = [&log](std::string_view line) { log.emplace_back(line); };
  ModuleBench bench("no-echo+late:86400000", options);
  const std::size_t resends = 3 * module::Em310Model::kMaxDelayedReplies;
  for (std::size_t i = 0; i < resends; ++i) bench.exchange("AT+CGMI\r\n", milliseconds(1));
  EXPECT_EQ(bench.model.command_count(), resends);  // every line is still recorded
  ASSERT_EQ(log.size(), 1u);                         // said once, not per resend
  EXPECT_NE(log[0].find("AT+CGMI: not answered"), std::string::npos) << log[0];

  bench.scheduler.advance_to(bench.scheduler.now() + milliseconds(86'400'000) + milliseconds(1000));
  const std::string reply = "\r\nQuillmoor Radio\r\n" + kOk;
  EXPECT_EQ(bench.line.text().size(), module::Em310Model::kMaxDelayedReplies * reply.size());
  // Once they have gone out, the module answers again.
  EXPECT_EQ(bench.exchange("AT+CGMI\r\n", milliseconds(86'400'000) + milliseconds(100)), reply);
}

TEST(Em310Model, DestructionCancelsPendingWork) {
  device::Scheduler scheduler;
  RecordingLine line(scheduler);
  {
    module::Em310Model model(scheduler, line, with_profile("banner:10+late:5"));
    model.on_frame_from_device({'\r', module::kBitTime});  // nothing to do for a bare CR
    model.on_frame_from_device({'A', module::kBitTime});
  }
  scheduler.advance_to(milliseconds(100));  // would touch the destroyed model
  EXPECT_EQ(line.text(), "\r");  // the echo of A never started
}

}  // namespace
}  // namespace module_test
