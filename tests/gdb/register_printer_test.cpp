// The gdb register printer in gdb-multiarch's batch mode against
// `board-sim --gdb 0` on the debug image.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"

namespace {

using test_support::read_file;

class RegisterPrinter : public test_support::ScratchTest {
 protected:
  void SetUp() override { (void)test_support::require_image(test_support::debug_image()); }

  // board-sim's debug server port from its stderr; 0 if none came within 10 s.
  int port(test_support::Process& sim) {
    const std::string line = "gdb server listening on 127.0.0.1:";
    std::string text;
    const auto printed = [&] {
      text = read_file(file("sim-err.txt"));
      const auto at = text.find(line);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    if (!sim.wait_until(printed, test_support::Seconds(10))) return 0;
    return std::atoi(text.c_str() + text.find(line) + line.size());
  }
};

TEST_F(RegisterPrinter, PrintsTheRegistersValueAndFields) {
  if (!test_support::find_program("gdb-multiarch")) GTEST_SKIP() << "gdb-multiarch not installed";
  const std::string image = test_support::debug_image().path;
  test_support::Options o;
  o.out = test_support::Output::file(file("sim-out.txt"));
  o.err = test_support::Output::file(file("sim-err.txt"));
  test_support::Process sim(
      test_support::board_sim({"--console-input", "1\\r", "--serve", "--server", "127.0.0.1:0", "--gdb", "0", image}),
      o);
  const int gdb_port = port(sim);
  ASSERT_NE(gdb_port, 0) << read_file(file("sim-err.txt"));

  // Before the target is there the register cannot be read; at the first reply
  // wait USART2 runs at 9600 Bd from its 36 MHz bus, its transmitter idle.
  std::ofstream(file("script.gdb")) << "set pagination off\nset confirm off\n"
                                    << "source " REGISTER_PRINTER_FILE "\n"
                                    << "echo @@unread\\n\np USART2_SR\n"
                                    << "target remote :" << gdb_port << "\n"
                                    << "break wait_usart2\ncontinue\n"
                                    << "echo @@sr\\n\np USART2_SR\n"
                                    << "echo @@brr\\n\np USART2_BRR\n"
                                    << "echo @@cr1\\n\np USART2_CR1\n"
                                    << "echo @@rcc\\n\np RCC_APB1ENR\n"
                                    << "echo @@raw\\n\np/r USART2_SR\n"
                                    << "echo @@array\\n\np/x AFIO_EXTICR\n"
                                    << "echo @@end\\n\nkill\n";
  test_support::Options g;
  g.out = test_support::Output::file(file("gdb.txt"));
  g.err = test_support::Output::same_as_stdout();
  const auto gdb = test_support::run({"gdb-multiarch", "-nx", "-batch", "-x", file("script.gdb").string(), image}, g,
                                     test_support::Seconds(120));
  const std::string out = read_file(file("gdb.txt"));
  EXPECT_EQ(gdb.exit.status(), 0) << gdb.exit << "\n" << out;

  const auto section = [&](const std::string& name) {
    const auto start = out.find("@@" + name + "\n");
    if (start == std::string::npos) return "<no section " + name + ">";
    const auto from = start + name.size() + 3;
    return out.substr(from, out.find("@@", from) - from);
  };
  const auto first_line = [&](const std::string& name) {
    const std::string text = section(name);
    return text.substr(0, text.find('\n'));
  };
  EXPECT_EQ(first_line("unread"), "$1 = USART2_SR @ 0x40004400: <unreadable>");
  EXPECT_EQ(section("sr"),
            "$2 = USART2_SR @ 0x40004400: 0x00c0 = {PE = 0, FE = 0, NE = 0, ORE = 0, IDLE = 0, RXNE = 0, TC = 1, "
            "TXE = 1, LBD = 0, CTS = 0}\n");
  // 36 MHz / (16 * 234.375) = 9600 Bd.
  EXPECT_EQ(section("brr"), "$3 = USART2_BRR @ 0x40004408: 0x0ea6 = {DIV_Fraction = 6, DIV_Mantissa = 234}\n");
  EXPECT_NE(section("cr1").find("{SBK = 0, RWU = 0, RE = 1, TE = 1, IDLEIE = 0, RXNEIE = 1,"), std::string::npos)
      << section("cr1");
  EXPECT_NE(section("cr1").find("UE = 1}"), std::string::npos) << section("cr1");
  // A 32-bit register: USART2's clock among the enabled ones.
  EXPECT_NE(section("rcc").find("$5 = RCC_APB1ENR @ 0x4002101c: 0x"), std::string::npos) << section("rcc");
  EXPECT_NE(section("rcc").find("USART2EN = 1,"), std::string::npos) << section("rcc");
  // /r bypasses the printer.
  EXPECT_EQ(section("raw"), "$6 = {address_ = 1073759232}\n");
  // A register array, its elements in gdb's array layout: every EXTI line still on port A.
  EXPECT_EQ(section("array"), "$7 = AFIO_EXTICR1..AFIO_EXTICR4 @ 0x40010008 = {0x0, 0x0, 0x0, 0x0}\n");
}

}  // namespace
