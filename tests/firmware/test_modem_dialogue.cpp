// Reply collection and the scripted dialogue, against scripted modem peers.
#include <gtest/gtest.h>

#include <string>

#include "GPRS/GPRS.h"
#include "board_fixture.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

namespace fwtest {
namespace {

using port::host::RunEnd;

// The fixed bytes the firmware prints to the console just before the payload command's reply.
const std::string kNotice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";
const std::string kOk = "\r\nOK\r\n";

// Before each test, SetUp opens the console port at 72 MHz and the modem port at 36 MHz, both at
// 9600 baud.
class ModemTest : public BoardTest {
 protected:
  void SetUp() override {
    start_clocks();
    ASSERT_EQ(run([] {
      uart_init(72, 9600);
      uart2_init(36, 9600);
    }, device::milliseconds(1)), RunEnd::Returned);
  }
  // Puts bytes in the modem buffer as if they had been received.
  void preload(const std::string& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) USART2_RX_BUF[i].raw = static_cast<u8>(bytes[i]);
    // The count is stored modulo 64, so a 64-byte preload leaves it at 0, the same wrap the
    // receive handler makes.
    USART2_RX_STA.raw = static_cast<u8>(bytes.size() % 64);
  }
  // Every reply step must leave the count and all 64 buffer bytes at zero.
  void expect_modem_buffer_clear() {
    EXPECT_EQ(USART2_RX_STA.raw, 0);
    for (const auto& b : USART2_RX_BUF) EXPECT_EQ(b.raw, 0);
  }
  // Counts the main flow's polls of the modem count; at poll `deliver_at` a byte arrives.
  std::uint64_t polls_with_byte_at(std::uint64_t deliver_at) {
    std::uint64_t polls = 0;
    // Only the main flow's reads of the count are polls. Writes and the handler's own accesses are
    // skipped. With deliver_at 0 no byte is injected, since polls starts counting at 1.
    board.on_shared_access([&](const volatile void* where, bool is_write, bool in_handler) {
      if (where != &USART2_RX_STA.raw || is_write || in_handler) return;
      if (++polls == deliver_at) dev().usart2().inject_received('R');
    });
    EXPECT_EQ(run(wait_usart2, device::seconds(5)), RunEnd::Returned);
    // The hook captures polls by reference, so it is removed before this function returns.
    board.on_shared_access(nullptr);
    return polls;
  }
};

// A module that answers every command line: at its first byte ("early", as a
// module with echo on does) or once its LF has arrived ("late").
enum class AnswerAt { FirstByte, LineEnd };

ScriptedPeer::Script answer_every_line(AnswerAt when, std::string answer = kOk) {
  // The line lives behind a shared_ptr, so every copy of the returned script adds to the same
  // partly received line.
  auto line = std::make_shared<std::string>();
  return [=](ScriptedPeer& peer, std::uint8_t byte) {
    line->push_back(static_cast<char>(byte));
    // first is taken before an LF clears the line, so it still holds for the byte that opened the
    // line.
    const bool first = line->size() == 1;
    if (byte == '\n') line->clear();
    if ((when == AnswerAt::FirstByte && first) || (when == AnswerAt::LineEnd && byte == '\n')) peer.send(answer);
  };
}

TEST_F(ModemTest, ReplyWindowEndsAt19999PollsAfterThePollThatSawTheFirstByte) {
  for (const std::uint64_t p : {1ull, 2ull, 12345ull}) {
    SCOPED_TRACE(p);
    // A byte seen at poll p ends the wait at poll p + 19999. For p = 12345 that is 32,344 polls.
    EXPECT_EQ(polls_with_byte_at(p), p + 19999);
    expect_modem_buffer_clear();
  }
  EXPECT_EQ(console.received().bytes, "RRR");
}

TEST_F(ModemTest, CountAlreadyNonZeroGivesExactly20000Polls) {
  preload("x");
  // The count is already nonzero at the first poll, so that poll opens the window and exactly
  // 20000 polls follow.
  EXPECT_EQ(polls_with_byte_at(0), 20000u);
  EXPECT_EQ(console.received().bytes, "x");
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, NoReplyAtAllWaitsTheFullBoundAndPrintsNothing) {
  board.count_reads_of(&USART2_RX_STA.raw);
  ASSERT_EQ(run(wait_usart2, device::seconds(600)), RunEnd::Returned);
  // With no reply the wait runs to its bound of 1,310,000,000 reads of the count. The 600 s budget
  // is sized so that it can finish.
  EXPECT_EQ(board.watched_reads(), 1'310'000'000u);
  EXPECT_EQ(console.received().bytes, "");
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, EchoKeepsPaceWithAStreamingReplyAndEndsWhenCaughtUp) {
  const std::string reply = "\r\n+CGMI: a reply of forty bytes or so\r\n";
  modem.send(reply, device::microseconds(200));
  ASSERT_EQ(run(wait_usart2, device::seconds(1)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, reply);
  const Picoseconds last_in = modem.sent().times.back();
  EXPECT_GT(console.received().times.back(), last_in);
  // The echo must end within three byte times of the last reply byte, so it stops once it has
  // caught up.
  EXPECT_LT(now() - last_in, 3 * kByteTime);  // it ended soon after the reply did
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, RepliesAreEchoedVerbatimNeverInterpreted) {
  // Format directives must come out unchanged, so the reply is not passed through a format string.
  modem.send("%d%s%n\r\n", device::microseconds(100));
  ASSERT_EQ(run(wait_usart2, device::seconds(1)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, "%d%s%n\r\n");
}

TEST_F(ModemTest, SixtyFourNonZeroBytesEchoExactly64Bytes) {
  std::string full;
  for (int i = 0; i < 64; ++i) full.push_back(static_cast<char>('A' + i % 26));
  // The count wraps to 0 after 64 bytes, yet all 64 are echoed. The echo stops at a zero byte or
  // at the end of the buffer.
  preload(full);
  ASSERT_EQ(run(test_usart2, device::seconds(1)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, full);
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, EchoStopsAtAZeroByteAndClearsWhatFollows) {
  preload(std::string("ab\0cd", 5));
  ASSERT_EQ(run(test_usart2, device::seconds(1)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, "ab");
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, EmptyBufferTestWritesNothing) {
  ASSERT_EQ(run(test_usart2, device::seconds(1)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, "");
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, ByteArrivingDuringTheClearIsKeptForTheNextStep) {
  preload("old");
  // The first non-handler write to the count is the start of the clear. The byte injected there
  // must still be held once the clear is done.
  board.on_shared_access([&](const volatile void* where, bool is_write, bool in_handler) {
    // The clear's first write (the count) is the moment the byte lands.
    if (where == &USART2_RX_STA.raw && is_write && !in_handler) dev().usart2().inject_received('N');
  });
  ASSERT_EQ(run(test_usart2, device::seconds(1)), RunEnd::Returned);
  board.on_shared_access(nullptr);
  // Idling 100 µs lets the handler store the injected byte.
  ASSERT_EQ(board.idle_until(now() + device::microseconds(100)), RunEnd::Idle);
  EXPECT_EQ(console.received().bytes, "old");
  EXPECT_EQ(USART2_RX_STA.raw, 1);
  EXPECT_EQ(USART2_RX_BUF[0].raw, 'N');
  EXPECT_EQ(USART2_RX_BUF[1].raw, 0);
  EXPECT_EQ(dev().read(0x40004400, 2).value & 0x8, 0u);  // no overrun
}

TEST_F(ModemTest, CopyPrintsTheCountThenTheReplyAndKeeps29Characters) {
  const std::string reply = "0123456789abcdefghijklmnopqrstuvwxyz!";  // 37 characters
  preload(reply);
  ASSERT_EQ(run(copy_usart2, device::seconds(1)), RunEnd::Returned);
  // The decimal count, here 37, is printed before the reply. The copy keeps the first 29
  // characters and puts a zero at index 29.
  EXPECT_EQ(console.received().bytes, "37" + reply);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer)), reply.substr(0, 29));
  EXPECT_EQ(buffer[29], 0);
  expect_modem_buffer_clear();
}

TEST_F(ModemTest, CopyOfAShortReply) {
  preload("OK");
  ASSERT_EQ(run(copy_usart2, device::seconds(1)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, "2OK");
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffer)), "OK");
}

// The identification commands em310_init sends, in the order they go out.
const char* const kIdentification[] = {"AT\r\n", "ATE0\r\n", "AT+CGMI\r\n", "AT+CGMM\r\n", "AT+CGSN\r\n", "AT+CIMI\r\n"};

TEST_F(ModemTest, FirstAnswerDuringTheThirdCopyStopsAfterThreeWholeCopies) {
  auto early = answer_every_line(AnswerAt::FirstByte);
  int received = 0;
  modem.set_script([&](ScriptedPeer& peer, std::uint8_t byte) {
    // Each "AT\r\n" is 4 bytes, so byte 9 is the first byte of the third copy. After byte 12 the
    // early script answers the commands that follow.
    if (++received == 9) peer.send(kOk);  // the first byte of the third copy has arrived
    if (received > 12) early(peer, byte);
  });
  ASSERT_EQ(run(em310_init, device::seconds(5)), RunEnd::Returned);
  EXPECT_EQ(modem.received().bytes.substr(0, 18), "AT\r\nAT\r\nAT\r\nATE0\r\n");
  EXPECT_EQ(modem.count("AT\r\n"), 3u);
  EXPECT_EQ(console.received().bytes.substr(0, kOk.size()), kOk);
  expect_no_fault();
}

TEST_F(ModemTest, ModuleAnsweringWhileTheCommandIsSentGetsEachCommandOnce) {
  modem.set_script(answer_every_line(AnswerAt::FirstByte, "\r\nanswer\r\n"));
  ASSERT_EQ(run(em310_init, device::seconds(5)), RunEnd::Returned);
  std::string expected_line, expected_console;
  for (const char* command : kIdentification) {
    expected_line += command;
    expected_console += "\r\nanswer\r\n";
  }
  EXPECT_EQ(modem.received().bytes, expected_line);
  EXPECT_EQ(console.received().bytes, expected_console);
  // Each answer is echoed whole before the next command goes out.
  const auto& out = modem.received();
  const auto& echoed = console.received();
  std::size_t command_start = 0;
  for (std::size_t n = 0; n + 1 < std::size(kIdentification); ++n) {
    command_start += std::string(kIdentification[n]).size();
    // Each answer "\r\nanswer\r\n" is 10 bytes, so answer n ends at console index (n + 1) × 10 −
    // 1. For n = 0 that is index 9, and command_start is then 4, the first byte of "ATE0\r\n".
    const std::size_t last_echo_of_answer = (n + 1) * 10 - 1;
    // The next command's first byte ends one frame after it was written.
    EXPECT_LT(echoed.times[last_echo_of_answer], out.times[command_start] - kByteTime + device::microseconds(1))
        << "answer " << n;
  }
}

TEST_F(ModemTest, ModuleAnsweringOnlyAfterTheLineEndGetsCommandsRepeated) {
  modem.set_script(answer_every_line(AnswerAt::LineEnd));
  ASSERT_EQ(run(em310_init, device::seconds(5)), RunEnd::Returned);
  // A module that answers only after the LF is too late for the firmware's check, so every command
  // goes out at least twice.
  EXPECT_GE(modem.count("AT\r\n"), 2u);
  for (const char* command : kIdentification) EXPECT_GE(modem.count(command), 2u) << command;
}

TEST_F(ModemTest, ReplyPendingWhenStepThreeBeginsSkipsTheManufacturerQuery) {
  modem.set_script(answer_every_line(AnswerAt::FirstByte));
  int clears = 0;
  board.on_shared_access([&](const volatile void* where, bool is_write, bool in_handler) {
    // A byte lands during step 2's clear; it is still pending when step 3 begins.
    if (where == &USART2_RX_STA.raw && is_write && !in_handler && ++clears == 2) dev().usart2().inject_received('T');
  });
  ASSERT_EQ(run(em310_init, device::seconds(5)), RunEnd::Returned);
  EXPECT_EQ(modem.count("AT+CGMI\r\n"), 0u);
  for (const char* command : {"AT\r\n", "ATE0\r\n", "AT+CGMM\r\n", "AT+CGSN\r\n", "AT+CIMI\r\n"})
    EXPECT_EQ(modem.count(command), 1u) << command;
  // Step 3 prints the pending T in place of sending AT+CGMI. Each of the other steps echoes one
  // OK.
  EXPECT_EQ(console.received().bytes, kOk + kOk + "T" + kOk + kOk + kOk);
}

TEST_F(ModemTest, PayloadStepSendsTheCommandThenTheNotice) {
  modem.set_script(answer_every_line(AnswerAt::LineEnd));
  ASSERT_EQ(run(TCPIP_send, device::seconds(5)), RunEnd::Returned);
  EXPECT_EQ(modem.received().bytes, "AT%IPSEND=\"313233\"\r\n");
  EXPECT_EQ(console.received().bytes, kNotice + kOk);
  // The notice appears only after the whole command has left on the modem line.
  EXPECT_GT(console.received().times.front(), modem.received().times.back());
}

TEST_F(ModemTest, TailPendingAtThePayloadStepSuppressesCommandAndNotice) {
  preload("tail");
  board.count_reads_of(&USART2_RX_STA.raw);
  ASSERT_EQ(run(TCPIP_send, device::seconds(5)), RunEnd::Returned);
  EXPECT_EQ(modem.received().bytes, "");
  EXPECT_EQ(console.received().bytes, "tail");
  // The pending tail takes the place of the reply: the guard reads the count once, then the
  // 20000-poll window runs.
  EXPECT_EQ(board.watched_reads(), 1u + 20000u);  // the guard's read, then the window
}

TEST_F(ModemTest, PayloadCommandIsBuiltWithinItsBuffer) {
  struct Case {
    std::string payload;  // the ten bytes of GPRS_BUF
    std::string command;
  };
  const Case cases[] = {
      {std::string("414243444\0", 10), "AT%IPSEND=\"414243444\"\r\n"},  // the longest text: 23 characters
      {"0123456789", "AT%IPSEND=\"0123456789\"\r\n"},                     // no terminator: stops at 10
  };
  modem.set_script(answer_every_line(AnswerAt::LineEnd));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // All ten bytes are copied from the case, so the zero at index 9 or its absence reaches the
    // firmware as written.
    for (std::size_t i = 0; i < sizeof GPRS_BUF; ++i) GPRS_BUF[i] = static_cast<u8>(c.payload[i]);
    // Modem output builds up across cases, so only the part added by this case is compared.
    const std::size_t before = modem.received().bytes.size();
    ASSERT_EQ(run(TCPIP_send, device::seconds(5)), RunEnd::Returned);
    EXPECT_EQ(modem.received().bytes.substr(before), c.command);
  }
}

TEST_F(ModemTest, GprsSetUpAndTransferSendEachCommandOnce) {
  modem.set_script(answer_every_line(AnswerAt::LineEnd));
  ASSERT_EQ(run([] {
    GPRS_init();
    GPRS_TRANSFER();
  }, device::seconds(5)), RunEnd::Returned);
  EXPECT_EQ(modem.received().bytes,
            "AT%IOMODE=1,1,1\r\n"
            "AT+CGDCONT=1,\"IP\",\"CMNET\"\r\n"
            "AT%ETCPIP=\"USER\",\"KWTZ\"\r\n"
            "AT%ETCPIP?\r\n"
            "AT%IPOPEN=\"TCP\",\"" SERVER_ADDRESS "\",52130\r\n"
            "AT%IPSEND=\"313233\"\r\n");
  // Each of the five set-up commands echoes one OK, and the transfer prints the notice before its
  // OK.
  EXPECT_EQ(console.received().bytes, kOk + kOk + kOk + kOk + kOk + kNotice + kOk);
}

TEST_F(ModemTest, ModemPinsAfterBringUp) {
  u32 crl_after_uart = 0;
  ASSERT_EQ(run([&] {
    uart2_init(36, 9600);
    // CRL is captured right after the UART set-up, so the check can show that em310_initIO changes
    // only bits 4 to 7, setting them to 0x8.
    crl_after_uart = GPIOA_CRL;
    em310_initIO();
  }, device::milliseconds(5)), RunEnd::Returned);
  const u32 crl = dev().read(0x40010800, 4).value;
  EXPECT_EQ((crl >> 4) & 0xF, 0x8u);
  EXPECT_EQ(crl & ~0xF0u, crl_after_uart & ~0xF0u);
}

}  // namespace
}  // namespace fwtest
