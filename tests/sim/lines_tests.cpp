// board-sim's console and module line to the outside, with real clients:
// module-sim on the module line's pty (the firmware's dialogue to a server),
// picocom on the console's pty, a Python client on the console's TCP port,
// socat's pty pair standing in for a serial device; and bad line arguments.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/test_images.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;

// What `process` printed on stderr after `prefix`, up to the end of that line.
std::string announced(Process& process, const std::string& prefix) {
  std::string value;
  process.wait_until([&] {
    const std::string err = process.err();
    const auto at = err.find(prefix);
    const auto end = at == std::string::npos ? at : err.find('\n', at);
    if (end == std::string::npos) return false;
    value = err.substr(at + prefix.size(), end - at - prefix.size());
    if (value.ends_with('\r')) value.pop_back();
    return true;
  }, 20s);
  return value;
}

bool says(Process& process, const std::string& text) {
  return process.wait_until([&] { return process.err().find(text) != std::string::npos; }, 20s);
}

// The first `count` bytes that come on `fd` (fewer if 10 s pass first).
std::string read_bytes(int fd, std::size_t count) {
  std::string got;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

class Lines : public test_support::ScratchTest {};

// The firmware's whole dialogue crosses a pty to module-sim, which plays the
// module on it as on a serial device and passes the payload to its server.
// The run goes on with the line open until a signal ends it.
TEST_F(Lines, ModuleLinePtyCarriesTheDialogueToModuleSim) {
  if (!test_support::require_image(test_support::target_image())) return;
  Process board(test_support::board_sim({"--module-line", "pty", "--expect-module", "AT%IPSEND=\"313233\"\r\n",
                                         "--report", file("report.json").string(), "--console-input", "1",
                                         test_support::target_image().path}));
  const std::string pty = announced(board, "board-sim: module line on ");
  ASSERT_TRUE(pty.starts_with("/dev/pts/")) << board.err();

  Process module_sim({MODULE_SIM, "--line", "serial:" + pty, "--server", "127.0.0.1:0", "--serve"});
  ASSERT_TRUE(module_sim.wait_until([&] { return module_sim.out() == "123"; }, 60s))
      << module_sim.out() << "\n" << module_sim.err() << "\n" << board.err();
  EXPECT_TRUE(says(board, "board-sim: module line at 9600 baud 8N1")) << board.err();
  EXPECT_TRUE(board.running()) << board.err();  // not idle while the line is there
  module_sim.signal(SIGTERM);  // first: a device that hangs up ends module-sim with a failure
  EXPECT_EQ(module_sim.wait(10s).status(), 0) << module_sim.err();

  board.signal(SIGTERM);
  const auto exit = board.wait(20s);
  EXPECT_EQ(exit.status(), 128 + SIGTERM) << exit << "\n" << board.err();
  EXPECT_NE(board.err().find("run ended (interrupted by SIGTERM)"), std::string::npos) << board.err();
  EXPECT_NE(board.err().find("checks: 1 met, 0 failed"), std::string::npos) << board.err();
  EXPECT_EQ(board.err().find("module: "), std::string::npos) << "the model spoke:\n" << board.err();
  // The report has no model state to give: the module was outside.
  EXPECT_EQ(test_support::read_file(file("report.json")).find("module_state"), std::string::npos);
}

// Halted under the debugger for a while, the run keeps pace with the module
// from where it resumes: it does not race to catch the wall clock up, which
// the firmware would see as a module that does not answer (it resends AT).
TEST_F(Lines, ModuleLineKeepsPaceAfterAHaltUnderTheDebugger) {
  if (!test_support::require_image(test_support::debug_image())) return;
  const auto gdb = test_support::find_program("gdb-multiarch");
  ASSERT_TRUE(gdb) << "gdb-multiarch is not installed (tools/install-deps)";
  Process board(test_support::board_sim({"--gdb", "0", "--module-line", "pty", "--console-input", "1",
                                         "--transcript", file("transcript.txt").string(),
                                         test_support::debug_image().path}));
  const std::string pty = announced(board, "board-sim: module line on ");
  const std::string server = announced(board, "board-sim: gdb server listening on ");
  ASSERT_TRUE(server.starts_with("127.0.0.1:")) << board.err();
  Process module_sim({MODULE_SIM, "--line", "serial:" + pty, "--server", "127.0.0.1:0", "--serve"});
  ASSERT_TRUE(says(module_sim, "module-sim: module line on ")) << module_sim.err();

  const auto session = test_support::run({gdb->string(), "-batch", "-nx", "-ex", "target remote " + server, "-ex",
                                          "shell sleep 1", "-ex", "break GPRS_TRANSFER", "-ex", "continue", "-ex",
                                          "delete", "-ex", "detach", test_support::debug_image().path});
  EXPECT_EQ(session.exit.status(), 0) << session.out << session.err;
  ASSERT_TRUE(module_sim.wait_until([&] { return module_sim.out() == "123"; }, 30s)) << module_sim.err();
  module_sim.signal(SIGTERM);
  EXPECT_EQ(module_sim.wait(10s).status(), 0) << module_sim.err();
  board.signal(SIGTERM);
  EXPECT_EQ(board.wait(20s).status(), 128 + SIGTERM) << board.err();

  // "AT" as the firmware sent it: once, or a few times where the module's echo
  // comes a little late through the pty (each byte is a frame on both sides);
  // a race to catch the second's halt up sends it some two hundred times.
  std::string sent;
  std::istringstream transcript(test_support::read_file(file("transcript.txt")));
  for (std::string row; std::getline(transcript, row);) {
    if (row.find("modem    firmware->peer") == std::string::npos) continue;
    const auto hex = row.find("0x");
    sent += static_cast<char>(std::stoi(row.substr(hex + 2, 2), nullptr, 16));
  }
  std::size_t ats = 0;
  for (auto at = sent.find("AT\r\n"); at != std::string::npos; at = sent.find("AT\r\n", at + 1)) ++ats;
  EXPECT_GE(ats, 1u);
  EXPECT_LE(ats, 5u) << sent.substr(0, 200);
}

// picocom in a pseudo-terminal on the console's pty: what it types is echoed
// by the firmware and shown; stdout carries nothing of the console.
TEST_F(Lines, PicocomOnTheConsolePty) {
  const auto picocom = test_support::find_program("picocom");
  ASSERT_TRUE(picocom) << "picocom is not installed (tools/install-deps)";
  Process board(test_support::board_sim({"--console", "pty", sim_test::image("uart_echo")}));
  const std::string pty = announced(board, "board-sim: console on ");
  ASSERT_TRUE(pty.starts_with("/dev/pts/")) << board.err();

  test_support::Options in_terminal;
  in_terminal.input = test_support::Input::Terminal;
  Process terminal({picocom->string(), "-b", "9600", pty}, in_terminal);
  ASSERT_TRUE(terminal.wait_for_terminal_text("Terminal ready", 10s)) << terminal.terminal_output();
  terminal.write("echo me\r");
  EXPECT_TRUE(terminal.wait_for_terminal_text("echo me\r", 10s)) << terminal.terminal_output();
  terminal.write("\x01\x18");  // C-a C-x: picocom quits
  EXPECT_EQ(terminal.wait(10s).status(), 0);

  EXPECT_TRUE(board.running()) << board.err();
  board.signal(SIGINT);
  EXPECT_EQ(board.wait(20s).status(), 128 + SIGINT) << board.err();
  EXPECT_EQ(board.out(), "");
}

// A Python client on the console's TCP port (0: a free one, printed): raw
// bytes both ways; the run ends once its expectation is met.
TEST_F(Lines, PythonClientOnTheConsoleTcpPort) {
  Process board(test_support::board_sim({"--console", "tcp:0", "--until", "expect", "--expect-console", "ab\\r",
                                         "--transcript", file("transcript.txt").string(),
                                         sim_test::image("uart_echo")}));
  const std::string where = announced(board, "board-sim: console on ");
  ASSERT_TRUE(where.starts_with("127.0.0.1:")) << board.err();
  const std::string script =
      "import socket\n"
      "s = socket.create_connection(('127.0.0.1', " + where.substr(10) + "), timeout=10)\n"
      "s.sendall(b'\\xff\\xfbab\\r')\n"  // telnet-like bytes are data here
      "got = b''\n"
      "while not got.endswith(b'\\r'):\n"
      "    got += s.recv(64)\n"
      "print(got.hex())\n";
  const auto client = test_support::run({"/usr/bin/python3", "-c", script});
  EXPECT_EQ(client.exit.status(), 0) << client.err;
  EXPECT_EQ(client.out, "fffb61620d\n");
  const auto exit = board.wait(30s);
  EXPECT_EQ(exit.status(), 0) << exit << "\n" << board.err();
  EXPECT_NE(board.err().find("board-sim: console: client 127.0.0.1:"), std::string::npos) << board.err();
  EXPECT_NE(board.err().find("run ended (expectations met)"), std::string::npos) << board.err();
  EXPECT_NE(test_support::read_file(file("transcript.txt")), "");
  EXPECT_EQ(board.out(), "");
}

// socat's pty pair is the cable to a "real" module: board-sim sets its end to
// the rate the firmware programs (read back with termios while it runs); a
// rate that is not a standard one is said, and the nearest one is used.
TEST_F(Lines, SerialModuleLineTakesTheProgrammedRate) {
  const auto socat = test_support::find_program("socat");
  ASSERT_TRUE(socat) << "socat is not installed (tools/install-deps)";
  struct Case {
    std::string image, message;
    speed_t speed;
    bool clean;  // the bytes arrive as sent (the programmed rate is the line's)
  };
  const Case cases[] = {
      {"usart2_115200", "board-sim: module line at 115200 baud 8N1\r\n", B115200, true},
      {"usart2_100000",
       "board-sim: warning: USART2 is programmed to 100000 baud, not a standard rate; the module line at 115200 "
       "baud 8N1, the nearest one",
       B115200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.image);
    const auto device = file(c.image + ".board"), module = file(c.image + ".module");
    Process cable({socat->string(), "pty,raw,echo=0,link=" + device.string(), "pty,raw,echo=0,link=" + module.string()});
    ASSERT_TRUE(cable.wait_until([&] { return std::filesystem::exists(device) && std::filesystem::exists(module); }));
    const int module_fd = ::open(module.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(module_fd, 0);

    Process board(test_support::board_sim({"--module-line", "serial:" + device.string(), "--until", "30",
                                           sim_test::image(c.image)}));
    EXPECT_EQ(announced(board, "board-sim: module line on "), device.string());
    ASSERT_TRUE(says(board, c.message)) << board.err();
    {
      const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      ASSERT_GE(fd, 0);
      termios t{};
      ASSERT_EQ(::tcgetattr(fd, &t), 0);
      ::close(fd);
      EXPECT_EQ(cfgetospeed(&t), c.speed);
      EXPECT_EQ(cfgetispeed(&t), c.speed);
      EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
      EXPECT_EQ(t.c_iflag & (IXON | IXOFF), 0u);
    }
    // One byte a frame; at a rate other than the programmed one, the wrong
    // bytes, as on the bench.
    const std::string got = read_bytes(module_fd, 4);
    EXPECT_EQ(got.size(), 4u);
    EXPECT_EQ(got == "ok\r\n", c.clean) << testing::PrintToString(got);
    ::close(module_fd);
    board.signal(SIGTERM);
    EXPECT_EQ(board.wait(20s).status(), 128 + SIGTERM) << board.err();
    cable.signal(SIGTERM);
  }
}

TEST(LinesCommandLine, RefusesBadLinesInOneLine) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--console", "bogus"}, "board-sim: --console: 'bogus' is not a line"},
      {{"--console", "serial:/dev/ttyUSB0"}, "board-sim: --console: 'serial:/dev/ttyUSB0' is not a console"},
      {{"--console", "tcp:10.0.0.1:5"}, "board-sim: --console: tcp:10.0.0.1:5: 10.0.0.1 is not a loopback address"},
      {{"--module-line", "tcp:80x"}, "board-sim: --module-line: tcp:80x: "},
      {{"--module-line", "serial:"}, "board-sim: --module-line: serial: expected serial:DEVICE"},
      {{"--module-line", "serial:/nonexistent/tty"},
       "board-sim: --module-line: serial:/nonexistent/tty: cannot open it: No such file"},
      {{"--module-line", "serial:/dev/null"}, "board-sim: --module-line: serial:/dev/null: not a terminal device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    auto args = c.args;
    args.push_back(sim_test::image("idle"));
    const auto r = test_support::run(test_support::board_sim(args), {}, 20s);
    EXPECT_EQ(r.exit.status(), 2) << r.exit;
    EXPECT_TRUE(r.err.starts_with(c.message)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
