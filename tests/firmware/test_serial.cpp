// The two serial ports: set-up, reception into the buffers, transmission, and
// the console's line receiver.
#include <gtest/gtest.h>

#include "GPRS/GPRS.h"
#include "board_fixture.h"
#include "device/nvic.h"
#include "device/usart.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

namespace fwtest {
namespace {

using port::host::RunEnd;

class SerialTest : public BoardTest {
 protected:
  void SetUp() override { start_clocks(); }
  u32 reg(u32 address, unsigned size = 4) { return dev().read(address, size).value; }
  void open_ports() {
    ASSERT_EQ(run([] {
      uart_init(72, 9600);
      uart2_init(36, 9600);
    }, device::milliseconds(1)), RunEnd::Returned);
  }
  // Bytes completing reception one after the other, each served by its handler.
  void receive(device::Usart& usart, const std::string& bytes) {
    for (const char c : bytes) {
      usart.inject_received(static_cast<std::uint8_t>(c));
      ASSERT_EQ(board.idle_until(now() + device::microseconds(50)), RunEnd::Idle);
    }
  }
  std::string modem_buffer() {
    std::string s;
    for (const auto& b : USART2_RX_BUF) s.push_back(static_cast<char>(b.raw));
    return s;
  }
};

TEST_F(SerialTest, BaudDivisorRule) {
  EXPECT_EQ(usart_brr_value(36, 9600), 3750);
  EXPECT_EQ(usart_brr_value(72, 9600), 7500);
  EXPECT_EQ(usart_brr_value(72, 115200), 0x271);  // 39.0625: mantissa 39, fraction 1
  EXPECT_EQ(usart_brr_value(72, 0), 0);           // no divisor: defined, not a division by zero
}

TEST_F(SerialTest, PortSetUpRegisters) {
  open_ports();
  EXPECT_EQ(reg(0x40013808, 2), 7500u);
  EXPECT_EQ(reg(0x40004408, 2), 3750u);
  EXPECT_EQ(reg(0x40010804), 0x444444B4u);
  EXPECT_EQ((reg(0x40010800) >> 8) & 0xFF, 0x8Bu);
  EXPECT_EQ(reg(0x40010800) & ~0xFF00u, 0x44440044u);  // the other pins keep their reset configuration
  EXPECT_EQ(reg(0x4001380C, 2), 0x212Cu);  // UE TE RE PEIE RXNEIE
  EXPECT_EQ(reg(0x4000440C, 2), 0x202Cu);  // UE TE RE RXNEIE
  expect_no_fault();
}

TEST_F(SerialTest, BytesLeaveBothLinesAtExactly9600Baud) {
  open_ports();
  static constexpr u8 kText[] = "AT\r\n";
  ASSERT_EQ(run([] {
    EXPECT_EQ(transfer_USART2(kText), 1);
    EXPECT_EQ(transfer_USART1(kText), 1);
  }, device::milliseconds(20)), RunEnd::Returned);
  for (const ScriptedPeer* peer : {&modem, &console}) {
    ASSERT_EQ(peer->received().bytes, "AT\r\n");
    // Back-to-back bytes end one frame time apart (10 bit times of 1/9600 s),
    // plus the few cycles the firmware takes between TC and the next write.
    const auto& t = peer->received().times;
    for (std::size_t i = 1; i < t.size(); ++i) {
      EXPECT_GE(t[i] - t[i - 1], kByteTime - 1000);
      EXPECT_LT(t[i] - t[i - 1], kByteTime + device::microseconds(2));
    }
  }
  EXPECT_EQ(dev().usart2().bit_time(), device::bit_time_for_baud(9600));
  EXPECT_EQ(dev().usart1().bit_time(), device::bit_time_for_baud(9600));
}

TEST_F(SerialTest, EmptyStringSendsNothing) {
  open_ports();
  static constexpr u8 kEmpty[] = "";
  ASSERT_EQ(run([] {
    EXPECT_EQ(transfer_USART2(kEmpty), 1);
    EXPECT_EQ(transfer_USART1(kEmpty), 1);
  }, device::milliseconds(5)), RunEnd::Returned);
  EXPECT_EQ(modem.received().bytes, "");
  EXPECT_EQ(console.received().bytes, "");
}

TEST_F(SerialTest, ModemBufferStoresEveryByteAndWrapsAt64) {
  open_ports();
  receive(dev().usart2(), std::string("\0A", 2));
  EXPECT_EQ(USART2_RX_STA.raw, 2);  // a zero byte is stored and counted like any other
  EXPECT_EQ(modem_buffer().substr(0, 2), std::string("\0A", 2));
  std::string bytes;
  for (int i = 2; i < 64; ++i) bytes.push_back(static_cast<char>('0' + i % 64));
  receive(dev().usart2(), bytes);
  EXPECT_EQ(USART2_RX_STA.raw, 0);  // the 64th byte went to index 63 and the count wrapped
  EXPECT_EQ(static_cast<char>(USART2_RX_BUF[63].raw), bytes.back());
  receive(dev().usart2(), "Z");
  EXPECT_EQ(USART2_RX_STA.raw, 1);
  EXPECT_EQ(USART2_RX_BUF[0].raw, 'Z');
  // The console's buffer and the reply copy are untouched.
  for (const auto& b : USART_RX_BUF) EXPECT_EQ(b.raw, 0);
  for (const auto b : buffer) EXPECT_EQ(b, 0);
}

TEST_F(SerialTest, InterruptEntryWithoutAByteChangesNothing) {
  open_ports();
  receive(dev().usart2(), "Q");
  // Pend both channels by software: the handlers find RXNE clear.
  ASSERT_TRUE(dev().write(0xE000E204, 4, 0x60).ok);
  ASSERT_EQ(board.idle_until(now() + device::microseconds(10)), RunEnd::Idle);
  EXPECT_FALSE(dev().nvic().pending(38));
  EXPECT_EQ(USART2_RX_STA.raw, 1);
  EXPECT_EQ(USART2_RX_BUF[0].raw, 'Q');
  EXPECT_EQ(USART2_RX_BUF[1].raw, 0);
  EXPECT_EQ(USART_RX_STA.raw, 0);
}

struct LineCase {
  const char* name;
  std::string input;
  u8 status;
  std::string stored;  // the first bytes of the line buffer
};

TEST_F(SerialTest, ConsoleLineReceiverStateTable) {
  const std::string sixty_four(64, 'x');
  const LineCase cases[] = {
      {"data then CR LF completes the line", "AB\r\n", 0xC2, "AB"},
      {"nothing is accepted after a complete line", "AB\r\nCD\r\n", 0xC2, "AB\0\0"},
      {"CR then another byte restarts and drops it", "AB\rZ", 0x00, "AB"},
      {"after a restart the next byte lands at 0", "AB\rZC", 0x01, "CB"},
      {"CR CR LF: the LF is data at index 0", "\r\r\n", 0x01, "\n"},
      {"LF first is data", "\n1", 0x02, "\n1"},
      {"CR waits for LF", "A\r", 0x41, "A"},
      {"CR LF alone completes an empty line", "\r\n", 0xC0, std::string("\0", 1)},
      {"64 bytes wrap the count", sixty_four, 0x00, "xx"},
      {"the 65th byte lands at 0", sixty_four + "1", 0x01, "1x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto& b : USART_RX_BUF) b.raw = 0;
    USART_RX_STA.raw = 0;
    open_ports();
    receive(dev().usart1(), c.input);
    EXPECT_EQ(USART_RX_STA.raw, c.status);
    std::string stored;
    for (std::size_t i = 0; i < c.stored.size(); ++i) stored.push_back(static_cast<char>(USART_RX_BUF[i].raw));
    EXPECT_EQ(stored, c.stored);
  }
}

TEST_F(SerialTest, FputcSendsTheLowByteAndReturnsItsArgument) {
  open_ports();
  ASSERT_EQ(run([] {
    EXPECT_EQ(fputc(0x141, &__stdout), 0x141);
    EXPECT_EQ(fputc(-1, &__stdout), -1);
  }, device::milliseconds(5)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, "A\xFF");
}

TEST_F(SerialTest, FormattedOutputReachesTheConsoleByteForByte) {
  open_ports();
  ASSERT_EQ(run([] { port::host_stdio::printf("%d|%s\n", -42, "\xD6\xB4"); }, device::milliseconds(20)), RunEnd::Returned);
  EXPECT_EQ(console.received().bytes, "-42|\xD6\xB4\n");  // no LF to CR LF translation
}

TEST_F(SerialTest, ExitHookDoesNothing) {
  ASSERT_EQ(run([] { EXPECT_EQ(_sys_exit(3), 0); }, device::milliseconds(1)), RunEnd::Returned);
  EXPECT_TRUE(console.received().bytes.empty());
}

}  // namespace
}  // namespace fwtest
