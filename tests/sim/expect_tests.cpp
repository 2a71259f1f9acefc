// Expectations, scenarios and the access trace: the stream matcher, the YAML
// loader and the step runner on their own, the register names and the load
// finder of the trace; then board-sim end to end on the firmware image of
// the target preset.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "device/register_names.h"
#include "device/scheduler.h"
#include "module/tcp_sink.h"
#include "sim/analysis/thumb_store.h"
#include "sim/observe/expectations.h"
#include "sim/observe/scenario.h"
#include "sim/observe/server_stream.h"
#include "sim/observe/text.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

using device::Picoseconds;
using sim::Step;
using sim::Stream;
using sim::StreamMatcher;
using test_support::read_file;

// ---- the stream matcher ------------------------------------------------------

// Feeds `text` one byte per picosecond from `t0`; returns the hits.
std::vector<StreamMatcher::Hit> feed(StreamMatcher& m, const std::string& text, Picoseconds t0) {
  std::vector<StreamMatcher::Hit> hits;
  for (std::size_t i = 0; i < text.size(); ++i)
    for (const auto& h : m.feed(static_cast<std::uint8_t>(text[i]), t0 + i)) hits.push_back(h);
  return hits;
}

TEST(StreamMatcher, OrderedTextsAreFoundOneAfterAnotherAtTheirLastByte) {
  StreamMatcher m;
  EXPECT_FALSE(m.expect(1, "AT"));
  EXPECT_FALSE(m.expect(2, "OK"));
  // "OK" before "AT" does not count; the text may span feeds.
  auto hits = feed(m, "OK..A", 100);
  EXPECT_TRUE(hits.empty());
  hits = feed(m, "T..O", 200);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1u);
  EXPECT_EQ(hits[0].time, 200u);
  hits = feed(m, "K", 300);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 2u);
  EXPECT_FALSE(hits[0].refused);
}

TEST(StreamMatcher, ALateTextSeesTheBytesSinceThePreviousMatchOnly) {
  StreamMatcher m;
  feed(m, "x OK y", 0);
  // Nothing matched before: the whole stream counts.
  auto early = m.expect(1, "OK");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->time, 3u);
  feed(m, " OK", 10);
  // After the match at "OK" (positions 2-3): " y OK" is what a new text may use.
  auto late = m.expect(2, "OK");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time, 12u);
  EXPECT_FALSE(m.expect(3, "x"));  // before the last match: not seen again
}

TEST(StreamMatcher, RefusedTextsCountFromWhenAddedAndSurviveALongStream) {
  StreamMatcher m;
  feed(m, "ERROR", 0);
  m.refuse(7, "ERROR");
  m.expect(8, "never");
  EXPECT_TRUE(feed(m, "RROR", 10).empty());  // "E" came before: no match across the start
  // Far more than the window's trimming chunk, then the text split over two feeds.
  EXPECT_TRUE(feed(m, std::string(20000, '.') + "ER", 100).empty());
  const auto hits = feed(m, "ROR", 50000);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 7u);
  EXPECT_TRUE(hits[0].refused);
  EXPECT_EQ(hits[0].time, 50002u);
  m.drop(7);
  EXPECT_TRUE(feed(m, "ERROR", 60000).empty());
}

TEST(StreamMatcher, RegexesAndWholeLinesAreFoundAtTheirLastByteAfterThePreviousMatch) {
  using sim::Match;
  StreamMatcher m;
  EXPECT_FALSE(m.expect(1, "IPSEND: [0-9]+\r", Match::Regex));
  EXPECT_FALSE(m.expect(2, "OK", Match::Line));
  // A line must be whole: "NOT OK" and an "OK" cut short do not count, nor one before the regex's match.
  auto hits = feed(m, "OK\r\n%IPSEND: 12\r\nNOT OK\r\nOK", 100);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].id, 1u);
  EXPECT_EQ(hits[0].time, 100u + 15);  // the CR after "12"
  EXPECT_TRUE(feed(m, "x\r\n", 200).empty());
  hits = feed(m, "OK\r\n", 300);  // a line starting right at a chunk of the stream
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].time, 303u);
  // A bare LF ends a line too; a late line sees the bytes since the previous match.
  feed(m, "\nREADY\n", 400);
  const auto late = m.expect(3, "READY", Match::Line);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->time, 406u);
  // Refused: from when added on; a regex over bytes that are not UTF-8.
  m.refuse(4, "ERR(OR)?\\xD6", Match::Regex);
  m.refuse(5, "FAIL", Match::Line);
  EXPECT_TRUE(feed(m, "FAILED\r\nERR", 500).empty());
  hits = feed(m, "\xD6\r\nFAIL\r\n", 600);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].id, 4u);
  EXPECT_EQ(hits[0].time, 600u);
  EXPECT_EQ(hits[1].id, 5u);
  EXPECT_EQ(hits[1].time, 608u);
}

TEST(Scenario, DurationsTakeUnitsAndBareNumbersAreSeconds) {
  const struct {
    const char* text;
    Picoseconds ps;
  } cases[] = {{"500ms", 500'000'000'000}, {"2s", 2'000'000'000'000}, {"100us", 100'000'000}, {"10ns", 10'000},
               {"0.5", 500'000'000'000},   {"2e-3", 2'000'000'000},   {".25ms", 250'000'000},  {"1e-3ns", 1}};
  for (const auto& c : cases) EXPECT_EQ(sim::parse_duration(c.text), c.ps) << c.text;
  for (const char* bad : {"", "s", "-1s", "1 s", "1h", "0ms", "1e-4ns", "1000001", "inf", "1.5.2s", "0x10"})
    EXPECT_FALSE(sim::parse_duration(bad)) << bad;
}

TEST(StreamMatcher, EscapedShowsControlAndHighBytes) {
  EXPECT_EQ(sim::escaped(std::string("OK\r\n\t\\\x01\xD6", 8)), "OK\\r\\n\\t\\\\\\x01\\xD6");
}

// ---- the scenario file -------------------------------------------------------

TEST(Scenario, StepsAreReadWithTheirTextsDurationsAndOrigins) {
  const auto s = sim::parse_scenario(
      "steps:\n"
      "  - type: \"2\\r\\n\"\n"
      "  - delay: 0.25\n"
      "  - wait: {module: AT, timeout: 2}\n"
      "  - expect: {server: 123}\n"
      "  - fail-on:\n"
      "      console: ERROR\n",
      "s.yaml");
  ASSERT_EQ(s.steps.size(), 5u);
  EXPECT_EQ(s.steps[0].kind, Step::Kind::Type);
  EXPECT_EQ(s.steps[0].text, "2\r\n");
  EXPECT_EQ(s.steps[1].kind, Step::Kind::Delay);
  EXPECT_EQ(s.steps[1].duration, 250'000'000'000u);
  EXPECT_EQ(s.steps[2].kind, Step::Kind::Wait);
  EXPECT_EQ(s.steps[2].stream, Stream::Module);
  EXPECT_EQ(s.steps[2].duration, 2'000'000'000'000u);
  EXPECT_EQ(s.steps[3].stream, Stream::Server);
  EXPECT_EQ(s.steps[3].text, "123");
  EXPECT_EQ(s.steps[4].kind, Step::Kind::FailOn);
  EXPECT_EQ(s.steps[4].origin, "s.yaml:6");
  EXPECT_TRUE(s.has_expectations());
  // A bare list is a scenario too.
  EXPECT_EQ(sim::parse_scenario("- type: '1'\n", "s.yaml").steps.size(), 1u);
  // An escaped quote does not close a double-quoted text.
  EXPECT_EQ(sim::parse_scenario("- type: \"a\\\"b\"\n", "s.yaml").steps[0].text, "a\"b");
}

TEST(Scenario, MalformedFilesNameLineAndColumn) {
  const struct {
    const char* yaml;
    const char* message;
  } cases[] = {
      {"", "s.yaml:1:1: the scenario has no steps"},
      {"steps: []\n", "s.yaml:1:8: the scenario has no steps"},
      {"- type: [1\n", "s.yaml:2:1: "},
      {"- type: a\n,\n", "s.yaml:2:1: unexpected ','"},
      // The parser itself would take an unclosed double-quoted text to the end of the file.
      {"- type: \"1\n- delay: 1\n", "s.yaml:1:9: a double-quoted text is not closed"},
      {"- type: &t \"1 \\\"\n", "s.yaml:1:9: a double-quoted text is not closed"},
      {"just text\n", "s.yaml:1:1: expected a list of steps (or a mapping with 'steps')"},
      {"stepz:\n  - type: x\n", "s.yaml:1:1: unknown key 'stepz' (only 'steps')"},
      {"- typo: x\n", "s.yaml:1:3: unknown step 'typo' (type, delay, wait, expect or fail-on)"},
      {"- type: x\n  delay: 1\n", "s.yaml:1:3: a step is a mapping with one action"},
      {"- type: [x]\n", "s.yaml:1:9: type: expected a text"},
      {"- type: ''\n", "s.yaml:1:9: type: the text is empty"},
      {"- delay: soon\n", "s.yaml:1:10: delay: expected a virtual time like 500ms, 2s, 100us or 0.5 (seconds), more "
                           "than 0 and at most 1000000 s, got 'soon'"},
      {"- delay: -1\n", "s.yaml:1:10: delay: expected a virtual time"},
      {"- delay: 1e-13\n", "s.yaml:1:10: delay: expected a virtual time"},
      {"- delay: 5 ms\n", "s.yaml:1:10: delay: expected a virtual time"},
      {"- delay: 2h\n", "s.yaml:1:10: delay: expected a virtual time"},
      {"- delay: ms\n", "s.yaml:1:10: delay: expected a virtual time"},
      {"- wait: {console: {regx: OK}}\n", "s.yaml:1:20: wait: console: unknown form 'regx' (regex or line)"},
      {"- wait: {console: {regex: 'O(K'}}\n", "s.yaml:1:27: wait: console: regex: not a regular expression: "},
      {"- expect: {module: {regex: 'x*'}}\n", "s.yaml:1:28: expect: module: regex: the regular expression matches the empty text"},
      {"- fail-on: {console: {line: \"a\\r\\nb\"}}\n", "s.yaml:1:29: fail-on: console: line: a line holds no line end"},
      {"- type: a\n---\n- type: b\n", "s.yaml:3:1: a second YAML document (one scenario per file)"},
      {"- wait: OK\n", "s.yaml:1:9: wait: expected a mapping like {console: TEXT}"},
      {"- wait: {consol: OK}\n", "s.yaml:1:10: wait: unknown key 'consol' (console, module, server or timeout)"},
      {"- wait: {timeout: 1}\n", "s.yaml:1:9: wait: name a stream (console, module or server)"},
      {"- wait: {console: OK, timeout: 0}\n", "s.yaml:1:32: timeout: expected a virtual time"},
      {"- expect: {console: OK, timeout: 1}\n", "s.yaml:1:25: expect: unknown key 'timeout' (console, module or server)"},
      {"- fail-on: {console: A, module: B}\n", "s.yaml:1:25: fail-on: one stream per step"},
  };
  for (const auto& c : cases) {
    try {
      sim::parse_scenario(c.yaml, "s.yaml");
      ADD_FAILURE() << "accepted: " << c.yaml;
    } catch (const sim::ScenarioError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message, 0), 0u) << c.yaml << " gave: " << e.what();
    }
  }
}

// ---- the step runner ---------------------------------------------------------

class Runner : public ::testing::Test {
 protected:
  static constexpr Picoseconds kMs = 1'000'000'000;

  void start(const std::string& yaml, bool stop_when_complete = false) {
    runner_ = std::make_unique<sim::ScenarioRunner>(
        sim::parse_scenario(yaml, "s.yaml"), scheduler_,
        sim::ScenarioRunner::Actions{[this](const std::string& t) { typed_.emplace_back(scheduler_.now(), t); },
                                     [this] { ++stops_; }},
        stop_when_complete);
    runner_->start();
  }
  // `text` arrives on `stream` at `at`, one byte there.
  void arrive(Stream stream, const std::string& text, Picoseconds at) {
    scheduler_.advance_to(at);
    for (char c : text) runner_->feed(stream, static_cast<std::uint8_t>(c), at);
  }
  const sim::ScenarioRunner::Result& result(std::size_t step) const { return runner_->results().at(step); }

  device::Scheduler scheduler_;
  std::unique_ptr<sim::ScenarioRunner> runner_;
  std::vector<std::pair<Picoseconds, std::string>> typed_;
  int stops_ = 0;
};

TEST_F(Runner, StepsRunInVirtualTimeAndTheRunStopsWhenComplete) {
  start("- type: '2'\n- delay: 0.005\n- type: '1'\n- wait: {module: AT}\n- expect: {console: OK}\n- type: x\n",
        true);
  ASSERT_EQ(typed_.size(), 1u);
  arrive(Stream::Module, "AT", 3 * kMs);  // during the delay: the wait still sees it
  scheduler_.advance_to(10 * kMs);
  ASSERT_EQ(typed_.size(), 3u);
  EXPECT_EQ(typed_[1], std::make_pair(5 * kMs, std::string("1")));
  EXPECT_EQ(result(3).state, sim::ScenarioRunner::State::Met);
  EXPECT_EQ(*result(3).time, 3 * kMs);
  EXPECT_FALSE(runner_->complete());
  EXPECT_EQ(stops_, 0);
  arrive(Stream::Console, "OK", 12 * kMs);
  EXPECT_TRUE(runner_->complete());
  EXPECT_EQ(stops_, 1);
  runner_->finish(20 * kMs);
  EXPECT_FALSE(runner_->failed());
}

TEST_F(Runner, AWaitThatTimesOutFailsAndStopsTheRun) {
  start("- wait: {console: OK, timeout: 0.002}\n- type: '1'\n- expect: {server: '123'}\n");
  arrive(Stream::Console, "O", 1 * kMs);
  scheduler_.advance_to(3 * kMs);
  arrive(Stream::Console, "K", 4 * kMs);  // too late
  EXPECT_TRUE(runner_->failed());
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(typed_.empty());
  runner_->finish(5 * kMs);
  EXPECT_EQ(result(0).why, "timed out");
  EXPECT_EQ(*result(0).time, 2 * kMs);
  EXPECT_EQ(result(2).why, "not reached");
  const auto lines = runner_->describe();
  ASSERT_EQ(lines.size(), 2u);
  // Each with what its stream did show.
  EXPECT_EQ(lines[0],
            "wait console \"OK\" (timeout 0.002000000 s) [s.yaml:1]: timed out at 0.002000000 s; the console "
            "stream's last bytes: \"O\"");
  EXPECT_EQ(lines[1],
            "expect server \"123\" [s.yaml:3]: not reached by the end of the run at 0.005000000 s; the server "
            "stream showed nothing");
}

TEST_F(Runner, AFailTextEndsTheRunAtItsLastByteAndUnmetExpectationsFailAtTheEnd) {
  start("- expect: {server: '123'}\n- fail-on: {console: ERROR}\n- expect: {console: \"OK\\r\\n\"}\n");
  arrive(Stream::Console, "OK\r\n", 1 * kMs);
  arrive(Stream::Console, "ERR", 2 * kMs);
  EXPECT_FALSE(runner_->failed());
  arrive(Stream::Console, "OR", 3 * kMs);
  EXPECT_TRUE(runner_->failed());
  EXPECT_EQ(stops_, 1);
  runner_->finish(4 * kMs);
  EXPECT_EQ(result(0).why, "not met");
  EXPECT_EQ(result(1).why, "seen");
  EXPECT_EQ(*result(1).time, 3 * kMs);
  EXPECT_EQ(result(2).why, "met");
  const auto json = nlohmann::json::parse(runner_->to_json());
  ASSERT_EQ(json.size(), 3u);
  EXPECT_EQ(json[1]["result"], "seen");
  EXPECT_EQ(json[1]["failed"], true);
  EXPECT_EQ(json[2]["text"], "OK\\r\\n");
  EXPECT_EQ(json[2]["time_ps"], 1 * kMs);
}

// ---- what the trace shows ----------------------------------------------------

TEST(RegisterNames, ReferenceManualNamesByAddress) {
  const struct {
    std::uint32_t address;
    const char* name;
  } cases[] = {
      {0x40004404, "USART2_DR"},   {0x4001380C, "USART1_CR1"}, {0x40021018, "RCC_APB2ENR"},
      {0x40022000, "FLASH_ACR"},   {0x40010804, "GPIOA_CRH"},  {0x40010014, "AFIO_EXTICR4"},
      {0x4001040C, "EXTI_FTSR"},   {0x40007004, "PWR_CSR"},    {0xE000E010, "STK_CTRL"},
      {0xE000E104, "NVIC_ISER1"},  {0xE000E425, "NVIC_IPR9+1"}, {0xE000ED20, "SCB_SHPR3"},
      {0xE000ED0C, "SCB_AIRCR"},   {0xE000EF00, "NVIC_STIR"},  {0x40013805, "USART1_DR+1"},
      {0x4000441C, "USART2+0x1C"}, {0x50000000, "0x50000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(device::register_name(c.address), c.name) << std::hex << c.address;
}

TEST(FindLoad, TheLoadWhoseSourceHoldsTheAddress) {
  std::array<std::uint32_t, 16> r{};
  r[2] = 0x40004400;
  r[3] = 4;
  r[4] = 0x40013800;
  auto code = [](std::initializer_list<std::uint16_t> halfwords) {
    std::vector<std::uint8_t> bytes;
    for (auto h : halfwords) bytes.insert(bytes.end(), {static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8)});
    return bytes;
  };
  const struct {
    std::vector<std::uint8_t> code;
    std::uint32_t address;
    std::optional<std::uint32_t> found;  // offset from 0x08000100
  } cases[] = {
      // strh r3,[r2,#4]; ldrh r3,[r2,#0]: the store is no load
      {code({0x8093, 0x8813}), 0x40004400, 2},
      {code({0x8813, 0x8893}), 0x40004404, 2},                 // ldrh r3,[r2,#4]
      {code({0x6810, 0x5cd1}), 0x40004404, 2},                 // ldrb r1,[r2,r3]
      {code({0x2000, 0xf8d4, 0x100c}), 0x4001380C, 2},         // ldr.w r1,[r4,#12]
      {code({0xf834, 0x1b02}), 0x40013800, 0},                 // ldrh.w r1,[r4],#2 (post-index)
      {code({0xca03}), 0x40004404, 0},                         // ldmia r2!,{r0,r1}
      {code({0x4801, 0xf8df, 0x1004}), 0x40004400, std::nullopt},  // PC-relative loads
  };
  for (const auto& c : cases) {
    const auto at = sim::find_load(c.code, 0x08000100, r, c.address);
    EXPECT_EQ(at, c.found ? std::optional<std::uint32_t>(0x08000100 + *c.found) : std::nullopt) << std::hex << c.address;
  }
}

TEST(ServerStream, IpsendPayloadDecodesTheCommandsHex) {
  EXPECT_EQ(sim::ipsend_payload("AT%IPSEND=\"313233\""), (std::vector<std::uint8_t>{'1', '2', '3'}));
  for (const char* bad : {"AT%IPSEND=\"31323\"", "AT%IPSEND=\"3G\"", "AT%IPSEND=313233", "AT%IPOPEN=\"31\""})
    EXPECT_TRUE(sim::ipsend_payload(bad).empty()) << bad;
}

// ---- board-sim end to end on the firmware image -----------------------------

// A loopback port on which nothing listens (bound, then released).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Board : public test_support::ScratchTest {
 protected:
  // Without the image the test fails (or is skipped) here, before its body runs.
  void SetUp() override { (void)test_support::require_image(test_support::target_image()); }

  // board-sim on the image with `args` (a transcript and a report besides); fills out_ and err_.
  int run(std::vector<std::string> args) {
    args.insert(args.end(), {"--transcript", file("t.txt").string(), "--report", file("r.json").string(),
                             test_support::target_image().path});
    auto r = test_support::run(test_support::board_sim(args));
    out_ = std::move(r.out);
    err_ = std::move(r.err);
    return r.exit.status();
  }
  nlohmann::json report() const { return nlohmann::json::parse(read_file(file("r.json"))); }
  // The transcript's bytes from the firmware on `port` ("console" or "modem").
  std::vector<test_support::TranscriptEvent> sent_on(const std::string& port) const {
    return test_support::Transcript::read(file("t.txt")).on(port);
  }
  std::string text_on(const std::string& port) const {
    return test_support::Transcript::read(file("t.txt")).bytes(port);
  }
  std::string scenario(const std::string& yaml, const std::string& name = "s.yaml") const {
    std::ofstream(file(name)) << yaml;
    return file(name).string();
  }

  std::string out_, err_;
};

TEST_F(Board, ExpectationsOnServerAndConsolePass) {
  ASSERT_EQ(run({"--module", "default", "--serve", "--server", "127.0.0.1:0", "--console-input", "1",
                 "--expect-server", "123", "--expect-console", "OK", "--expect-module", "AT%IPSEND=\\x22313233\\x22\\r"}),
            0)
      << err_;
  EXPECT_NE(err_.find("expect server \"123\" [--expect-server]: met at 0."), std::string::npos) << err_;
  EXPECT_NE(err_.find("expect console \"OK\" [--expect-console]: met at 0."), std::string::npos) << err_;
  const auto r = report();
  EXPECT_EQ(r["end"], "idle");
  ASSERT_EQ(r["expectations"].size(), 3u);
  for (const auto& e : r["expectations"]) EXPECT_EQ(e["failed"], false) << e;
  // The module sends the payload to the server as the command's CR arrives: at that very instant.
  EXPECT_EQ(r["expectations"][2]["text"], "AT%IPSEND=\"313233\"\\r");
  EXPECT_EQ(r["expectations"][2]["time_ps"], r["expectations"][0]["time_ps"]);
  // The console's first "OK" ends the run at once with --until expect.
  ASSERT_EQ(run({"--console-input", "1", "--until", "expect", "--expect-console", "OK\\r\\n"}), 0) << err_;
  EXPECT_EQ(report()["end"], "expectations met");
  EXPECT_EQ(out_, "AT\r\r\nOK\r\n");
}

TEST_F(Board, AnExpectedServerTextThatNeverArrivesIsStatus4) {
  module::TcpSink listener;  // a server of the test's own: without --serve the module's sent payload counts
  const std::string elsewhere = "127.0.0.1:" + std::to_string(listener.port());
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--module", "error", "--serve", "--server", "127.0.0.1:0"}, 4},
      {{"--server", "127.0.0.1:" + std::to_string(free_port())}, 4},  // nobody listens
      {{"--server", elsewhere}, 0},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.insert(args.end(), {"--console-input", "1", "--expect-server", "123"});
    EXPECT_EQ(run(args), c.status) << args[1] << "\n" << err_;
    EXPECT_EQ(report()["exit_status"], c.status);
    EXPECT_EQ(report()["expectations"][0]["result"], c.status ? "not met" : "met");
    if (c.status) {
      EXPECT_NE(err_.find("expect server \"123\" [--expect-server]: not met by the end of the run at 0."),
                std::string::npos)
          << err_;
    }
  }
  EXPECT_TRUE(listener.wait_for_bytes(3, std::chrono::seconds(3)));
}

TEST_F(Board, AFailTextEndsTheRunAtItsFirstAppearance) {
  ASSERT_EQ(run({"--module", "error", "--console-input", "1", "--fail-console", "ERROR"}), 4) << err_;
  // The run stopped at the first ERROR on the console, at the time of its last byte.
  ASSERT_GE(out_.size(), 5u);
  EXPECT_EQ(out_.substr(out_.size() - 5), "ERROR");
  EXPECT_EQ(out_.find("ERROR"), out_.size() - 5);
  const auto console = sent_on("console");
  const auto r = report();
  EXPECT_EQ(r["end"], "expectation failed");
  EXPECT_EQ(r["exit_status"], 4);
  const auto& e = r["expectations"][0];
  EXPECT_EQ(e["result"], "seen");
  EXPECT_NE(err_.find("fail-on console \"ERROR\" [--fail-console]: seen at "), std::string::npos) << err_;
  // The transcript stamps a byte's start; the match, the end of its frame at 9600 baud.
  std::string text;
  for (const auto& b : console) text += b.byte;
  const auto at = text.find("ERROR");
  ASSERT_NE(at, std::string::npos);
  const double last_start = std::stod(console[at + 4].time);
  EXPECT_NEAR(e["time_ps"].get<double>() / 1e12, last_start + 10.0 / 9600, 1e-6);
}

TEST_F(Board, AScenarioTypesWaitsAndChecksInVirtualTime) {
  // A first line "2" CR LF locks the console's line receiver: the "1" after it
  // does not start the dialogue, and the wait for the module times out.
  EXPECT_EQ(run({"--scenario", scenario("- type: \"2\\r\\n\"\n- delay: 0.1\n- type: '1'\n"
                                        "- wait: {module: AT, timeout: 1}\n")}),
            4)
      << err_;
  EXPECT_NE(err_.find("wait module \"AT\" (timeout 1.000000000 s) [" + file("s.yaml").string() +
                      ":4]: timed out at 1.1"),
            std::string::npos)
      << err_;
  EXPECT_EQ(text_on("modem"), "");

  // "2" CR and a byte other than LF restart the line: then "1" runs the
  // dialogue, once.
  ASSERT_EQ(run({"--serve", "--server", "127.0.0.1:0", "--until", "expect", "--scenario",
                 scenario("steps:\n"
                          "  - type: \"2\\rx\"\n"
                          "  - delay: 0.1\n"
                          "  - fail-on: {console: ERROR}\n"
                          "  - type: '1'\n"
                          "  - wait: {server: '123', timeout: 2}\n"
                          "  - fail-on: {module: AT%IPSEND}\n"
                          "  - delay: 1\n")}),
            0)
      << err_;
  const std::string modem = text_on("modem");
  EXPECT_EQ(modem.rfind("AT\r\n", 0), 0u);
  EXPECT_EQ(modem.find("AT%IPSEND=\"313233\"\r\n"), modem.size() - 20);
  const auto r = report();
  EXPECT_EQ(r["end"], "expectations met");
  EXPECT_EQ(r["server_received"], "123");
  EXPECT_GT(r["virtual_time_ps"].get<double>(), 1.4e12);  // the last delay ran to its end
}

TEST_F(Board, BadChecksAreUsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--until", "expect", "--fail-console", "ERROR"}, "--until expect: nothing to wait for"},
      {{"--expect-console", ""}, "--expect-console: the text is empty"},
      {{"--expect-module", "\\q"}, "--expect-module: unknown escape \\q"},
      {{"--expect-console-regex", "O(K"}, "--expect-console-regex: not a regular expression: missing )"},
      {{"--fail-console-regex", "(x|)"}, "--fail-console-regex: the regular expression matches the empty text"},
      {{"--scenario", "/nonexistent/s.yaml"}, "--scenario: /nonexistent/s.yaml: cannot open the file"},
      {{"--scenario", scenario("- wait: {consle: OK}\n")}, "s.yaml:1:10: wait: unknown key 'consle'"},
      {{"--until", "expect", "--scenario", scenario("- type: '1'\n", "typing.yaml")},
       "--until expect: nothing to wait for"},
      {{"--trace", "/nonexistent/trace.txt"}, "--trace /nonexistent/trace.txt: cannot write"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.args), 2) << c.message;
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  }
}

// Files a careless or hostile user may name as a scenario or a module script:
// each is refused before the run, at once and in little memory, with one line
// that names the file (and the line and column where the text is at fault).
TEST_F(Board, HostileYamlFilesAreRefusedBeforeTheRun) {
  const std::string fifo = file("pipe.yaml").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::filesystem::create_directory(file("folder.yaml"));
  std::ofstream(file("large.yaml")) << "# " << std::string(1 << 20, 'x') << "\n";
  // Ten levels of ten aliases: 10^10 nodes once expanded, from 500 bytes.
  std::string bomb = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level < 10; ++level) {
    const std::string previous = "*l" + std::to_string(level - 1);
    bomb += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [" + previous;
    for (int i = 1; i < 10; ++i) bomb += ", " + previous;
    bomb += "]\n";
  }
  std::ofstream(file("bomb.yaml")) << bomb;
  std::ofstream(file("unclosed.yaml")) << "- type: \"1\n- delay: 1\n- wait: {console: OK}\n";

  const struct {
    std::string path, message;
  } cases[] = {
      {fifo, fifo + ": not a regular file (a FIFO)"},
      {file("folder.yaml").string(), "folder.yaml: not a regular file (a directory)"},
      {"/dev/urandom", "/dev/urandom: not a regular file (a character device)"},
      {file("large.yaml").string(), "large.yaml: larger than 1 MiB"},
      {file("bomb.yaml").string(), "bomb.yaml:1:35: the document is too large with its aliases expanded"},
      {file("unclosed.yaml").string(), "unclosed.yaml:1:9: a double-quoted text is not closed"},
  };
  for (const char* option : {"--scenario", "--module-script"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(option) + " " + c.path);
      auto r = test_support::run(test_support::board_sim({option, c.path, test_support::target_image().path}), {},
                                 test_support::Seconds(20));
      EXPECT_EQ(r.exit.status(), 2) << r.exit;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
      EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
      EXPECT_LT(r.peak_kib, 200 * 1024);
    }
  }
}

TEST_F(Board, TheTraceNamesTheModemWritesInTheOrderOfTheCommands) {
  ASSERT_EQ(run({"--console-input", "1", "--trace", file("trace.txt").string()}), 0) << err_;
  const auto traced = report();
  const std::string transcript = read_file(file("t.txt"));
  // Tracing changes nothing in the run.
  ASSERT_EQ(run({"--console-input", "1"}), 0) << err_;
  EXPECT_EQ(read_file(file("t.txt")), transcript);
  EXPECT_EQ(report()["instructions"], traced["instructions"]);

  std::istringstream in(read_file(file("trace.txt")));
  std::string line, written;
  int entries = 0, returns = 0;
  bool inside = false;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string time, event, what, size, value, pc, where;
    f >> time >> event >> what;
    if (event == "write" && what == "USART2_DR") {
      f >> size >> value >> pc >> where;
      EXPECT_EQ(size, "2");
      EXPECT_EQ(where.rfind("<transfer_USART2", 0), 0u) << line;
      written += static_cast<char>(std::stoul(value, nullptr, 16));
    } else if (event == "entry" || event == "return") {
      // Entries and returns alternate: the two handlers never nest.
      EXPECT_EQ(inside, event == "return") << line;
      inside = event == "entry";
      ++(inside ? entries : returns);
      EXPECT_NE(line.find(" interrupt (exception 5"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(written, text_on("modem"));
  // The commands, in order: identification first, the payload last.
  std::vector<std::string> commands;
  for (std::size_t at = 0, end; (end = written.find("\r\n", at)) != std::string::npos; at = end + 2)
    commands.push_back(written.substr(at, end - at));
  ASSERT_GE(commands.size(), 10u);
  EXPECT_EQ(commands[0], "AT");
  EXPECT_NE(std::find(commands.begin(), commands.end(), "AT+CIMI"), commands.end());
  EXPECT_LT(std::find(commands.begin(), commands.end(), "ATE0"), std::find(commands.begin(), commands.end(), "AT+CIMI"));
  EXPECT_EQ(commands.back(), "AT%IPSEND=\"313233\"");
  EXPECT_GT(entries, 100);
  EXPECT_EQ(entries, returns);
}

}  // namespace
