// module-sim with real clients: a socat pty pair standing in for a serial
// device, a Python client on the TCP line, picocom on the pty line; the
// firmware's dialogue through it to a TCP server; bad command lines.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::Process;

// The firmware's commands, in its order, and the module's final line to each.
struct Exchange {
  // `reply` is the module's final text without its surrounding CRLFs, which reply_to adds. A reply
  // with an information line holds that line, CRLF, an empty line, then the final word.
  std::string command;
  std::string reply;
};
const std::vector<Exchange> kDialogue = {
    {"AT", "OK"},
    {"ATE0", "OK"},
    {"AT+CGMI", "Quillmoor Radio\r\n\r\nOK"},
    {"AT+CGMM", "EM310 (simulated)\r\n\r\nOK"},
    {"AT+CGSN", "004401870521636\r\n\r\nOK"},
    {"AT+CIMI", "001010000012345\r\n\r\nOK"},
    {"AT%IOMODE=1,1,1", "OK"},
    {"AT+CGDCONT=1,\"IP\",\"CMNET\"", "OK"},
    {"AT%ETCPIP=\"USER\",\"KWTZ\"", "OK"},
    {"AT%ETCPIP?", "%ETCPIP: 1,\"10.64.0.2\"\r\n\r\nOK"},
    {"AT%IPOPEN=\"TCP\",\"127.0.0.1\",52130", "CONNECT"},
    {"AT%IPSEND=\"313233\"", "%IPSEND: 3\r\n\r\nOK"},
};

// What the module sends back: the echo of the command (until ATE0 has turned it off), then the reply.
std::string reply_to(const Exchange& e) {
  // AT runs with echo on, and ATE0 is still echoed before it turns echo off, so every later
  // command comes back without an echo. For example, "AT" gives "AT\r\r\nOK\r\n" and
  // "AT%IOMODE=1,1,1" gives "\r\nOK\r\n".
  const bool echoed = e.command == "AT" || e.command == "ATE0";
  return (echoed ? e.command + "\r" : "") + "\r\n" + e.reply + "\r\n";
}

// What `process` printed on stderr after `prefix`, up to the end of the line.
std::string announced(Process& process, const std::string& prefix) {
  // Polls stderr until `prefix` appears with a complete line after it, then takes the text between
  // the prefix and that newline. Only the first occurrence counts. If wait_until gives up, the
  // result stays empty, which the callers' assertions then catch.
  std::string value;
  process.wait_until([&] {
    const std::string err = process.err();
    const auto at = err.find(prefix);
    if (at == std::string::npos || err.find('\n', at) == std::string::npos) return false;
    value = err.substr(at + prefix.size(), err.find('\n', at) - at - prefix.size());
    return true;
  });
  return value;
}

// A raw terminal or socket the test talks through.
class Peer {
 public:
  // Peer owns the descriptor and closes it on destruction. A negative descriptor from a failed
  // open_raw is left alone.
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The ASSERT here returns only from send, not from the test. A short write fails the test, but
  // the caller carries on.
  void send(const std::string& text) { ASSERT_EQ(::write(fd_, text.data(), text.size()), ssize_t(text.size())); }
  // What comes until `text` has come (or 5 s have passed).
  std::string read_until(const std::string& text) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Stops as soon as `text` appears anywhere in what has come, so bytes after it from the same
    // read are kept and show up in the comparison. On timeout or end of file, the partial text is
    // returned.
    while (got.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buffer[256];
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }

 private:
  int fd_;
};

// cfmakeraw turns off echo, line editing and CR/LF mapping, so bytes pass through unchanged.
// Results of tcgetattr and tcsetattr are not checked; only a failed open is reported.
int open_raw(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// SIGTERM asks for an orderly stop. The process must exit with status 0 within 10 s and must have
// logged that it is stopping.
void stop_cleanly(Process& module_sim) {
  module_sim.signal(SIGTERM);
  const auto exit = module_sim.wait(10s);
  EXPECT_EQ(exit.status(), 0) << exit << "\n" << module_sim.err();
  EXPECT_NE(module_sim.err().find("module-sim: stopping, "), std::string::npos) << module_sim.err();
}

class ModuleSim : public test_support::ScratchTest {};

// Serial: socat's pty pair is the cable; module-sim holds one end as its
// device, the test is the board on the other end.
TEST_F(ModuleSim, SerialLineSetsTheRateAndCarriesTheDialogueToTheServer) {
  // socat joins two ptys and makes symlinks at `device` and `board`; what is written on one comes
  // out of the other.
  const auto socat = test_support::find_program("socat");
  ASSERT_TRUE(socat) << "socat is not installed (tools/install-deps)";
  const auto device = file("module"), board = file("board");
  Process cable({socat->string(), "pty,raw,echo=0,link=" + device.string(), "pty,raw,echo=0,link=" + board.string()});
  // module-sim cannot open its device before socat has created the links, so both must exist
  // first.
  ASSERT_TRUE(cable.wait_until([&] { return std::filesystem::exists(device) && std::filesystem::exists(board); }));

  // With --serve, the TCP server that the dialogue reaches belongs to module-sim itself. Its
  // received bytes appear on module-sim's stdout and in the "server received" line checked below.
  Process module_sim({MODULE_SIM, "--line", "serial:" + device.string(), "--baud", "19200", "--server",
                      "127.0.0.1:0", "--serve", "--transcript", file("transcript.txt").string()});
  EXPECT_EQ(announced(module_sim, "module-sim: module line on "), device.string() + " at 19200 baud 8N1");

  {
    // O_NONBLOCK keeps the open from waiting. The descriptor is used only to read the attributes
    // module-sim put on the device.
    const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(fd, &t), 0);
    ::close(fd);
    EXPECT_EQ(cfgetospeed(&t), B19200);
    // Masked, the flags must equal CS8 exactly: 8 data bits with parity, two stop bits and RTS/CTS
    // all cleared.
    EXPECT_EQ(t.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
  }

  Peer peer(open_raw(board));
  for (const Exchange& e : kDialogue) {
    SCOPED_TRACE(e.command);
    peer.send(e.command + "\r\n");
    // read_until stops at the final line, so the whole response, echo included, is compared for
    // each command in turn.
    EXPECT_EQ(peer.read_until(e.reply + "\r\n"), reply_to(e));
  }
  // SIGTERM is sent only after all three payload bytes have reached the server, so the stop cannot
  // cut the transfer short.
  ASSERT_TRUE(module_sim.wait_until([&] { return module_sim.out() == "123"; })) << module_sim.out();
  stop_cleanly(module_sim);
  EXPECT_NE(module_sim.err().find("server received 3 bytes"), std::string::npos) << module_sim.err();

  // The replies left at the line's rate: a frame (10 bits at 19200) or more apart.
  std::istringstream transcript(test_support::read_file(file("transcript.txt")));
  std::string row;
  // Each transcript row begins with a time in seconds, which stod reads. A `previous` of -1 means
  // no outgoing row has been seen yet; `closest` starts at one second, far above any expected gap.
  double previous = -1, closest = 1;
  std::size_t sent = 0;
  while (std::getline(transcript, row)) {
    if (row.find("module->line") == std::string::npos) continue;
    const double at = std::stod(row);
    if (previous >= 0) closest = std::min(closest, at - previous);
    previous = at;
    ++sent;
  }
  // More than 100 outgoing rows show that the replies were recorded, so the smallest gap is
  // measured over real traffic.
  EXPECT_GT(sent, 100u);
  // One frame takes 10 bits / 19200 baud, about 520.8 µs. The 1 µs slack absorbs rounding in the
  // printed times.
  EXPECT_GE(closest, 10.0 / 19200 - 1e-6);
}

// TCP: a Python client plays the board; a separate tcp-sink is the server.
TEST_F(ModuleSim, TcpLineServesAPythonClientAndBridgesToTcpSink) {
  // Port 0 makes tcp-sink take a free port, and the address it announces becomes module-sim's
  // --server.
  Process sink({TCP_SINK, "--port", "0"});
  const std::string server = announced(sink, "tcp-sink: listening on ");
  ASSERT_FALSE(server.empty()) << sink.err();

  // Without --serve, module-sim connects out to the external sink and does not run a server of its
  // own.
  Process module_sim({MODULE_SIM, "--line", "tcp:0", "--server", server});
  const std::string line = announced(module_sim, "module-sim: module line listening on ");
  ASSERT_TRUE(line.starts_with("127.0.0.1:")) << module_sim.err();

  std::string script =
      "import socket, sys\n"
      "s = socket.create_connection(('127.0.0.1', " + line.substr(10) + "), timeout=5)\n"
      "for command in sys.argv[1:]:\n"
      "    s.sendall(command.encode() + b'\\r\\n')\n"
      "    got = b''\n"
      "    while not (got.endswith(b'OK\\r\\n') or got.endswith(b'CONNECT\\r\\n') or got.endswith(b'ERROR\\r\\n')):\n"
      "        got += s.recv(256)\n"
      "    sys.stdout.write(got.decode())\n";
  // The commands travel as separate arguments, and `expected` joins every reply_to in order, so
  // the client's stdout must reproduce the whole dialogue.
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  std::string expected;
  for (const Exchange& e : kDialogue) {
    argv.push_back(e.command);
    expected += reply_to(e);
  }
  const auto client = test_support::run(argv);
  EXPECT_EQ(client.exit.status(), 0) << client.exit << "\n" << client.err;
  EXPECT_EQ(client.out, expected);
  EXPECT_TRUE(sink.wait_until([&] { return sink.out() == "123"; })) << sink.out();
  stop_cleanly(module_sim);
  // module-sim logs each client it takes on the TCP line, with the client's loopback address.
  EXPECT_NE(module_sim.err().find("module-sim: client 127.0.0.1:"), std::string::npos) << module_sim.err();
  sink.signal(SIGTERM);
}

// Pty: a client comes and goes (a raw one, then picocom); the line and the profile stay.
TEST_F(ModuleSim, PtyLineOutlivesItsClientsWithTheProfileAsked) {
  // The no-echo profile has echo off from the start, so even the first command comes back without
  // its echo.
  Process module_sim({MODULE_SIM, "--line", "pty", "--module", "no-echo"});
  const std::string path = announced(module_sim, "module-sim: module line on ");
  ASSERT_TRUE(path.starts_with("/dev/pts/")) << module_sim.err();
  {
    Peer peer(open_raw(path));
    // A bare CR ends the command here; no LF follows.
    peer.send("AT+CGMI\r");
    EXPECT_EQ(peer.read_until("OK\r\n"), "\r\nQuillmoor Radio\r\n\r\nOK\r\n");  // no echo
  }
  const auto picocom = test_support::find_program("picocom");
  ASSERT_TRUE(picocom) << "picocom is not installed (tools/install-deps)";
  test_support::Options in_terminal;
  in_terminal.input = test_support::Input::Terminal;
  // Input::Terminal gives picocom a terminal to run in, so the test can type keys and read its
  // screen.
  Process terminal({picocom->string(), "-b", "9600", path}, in_terminal);
  ASSERT_TRUE(terminal.wait_for_terminal_text("Terminal ready", 10s)) << terminal.terminal_output();
  terminal.write("AT+CGMM\r");  // Enter
  EXPECT_TRUE(terminal.wait_for_terminal_text("EM310 (simulated)\r\n\r\nOK\r\n", 10s)) << terminal.terminal_output();
  // C-a is picocom's escape key and C-x then exits; picocom must exit with status 0.
  terminal.write("\x01\x18");  // C-a C-x: picocom quits
  EXPECT_EQ(terminal.wait(10s).status(), 0);
  stop_cleanly(module_sim);
}

// Status 2 is for arguments refused while parsing; status 1 is for a line or profile that fails to
// open or load. Every case must print exactly one stderr line starting "module-sim: " and nothing
// on stdout.
TEST(ModuleSimCommandLine, RefusesBadArgumentsInOneLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{}, 2, "--line is required"},
      {{"--line", "tcp:10.0.0.1:5"}, 2, "--line: tcp:10.0.0.1:5: 10.0.0.1 is not a loopback address"},
      {{"--line", "bogus"}, 2, "--line: 'bogus' is not a line"},
      {{"--line", "serial:/dev/null", "--baud", "12345"}, 2, "--baud: 12345 is not a standard rate"},
      {{"--line", "pty", "--baud", "0"}, 2, "--baud"},
      {{"--line", "pty", "--server", "10.1.1.1:80"}, 2, "--server: 10.1.1.1:80 is not on loopback"},
      {{"--line", "pty", "--module", "error", "--module-script", "x.yaml"}, 2, "excludes"},
      {{"--line", "serial:/dev/null"}, 1, "serial:/dev/null: not a terminal device"},
      {{"--line", "serial:/nonexistent/tty"}, 1, "serial:/nonexistent/tty: cannot open it: No such file"},
      {{"--line", "pty", "--module", "nope"}, 1, "unknown profile 'nope'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {MODULE_SIM};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // A 10 s limit stops a case that unexpectedly starts serving from hanging the test.
    const auto r = test_support::run(argv, {}, 10s);
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(r.exit.status(), c.status) << r.exit;
    EXPECT_TRUE(r.err.starts_with("module-sim: ")) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Exactly one newline on stderr means the whole refusal fits on one line.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
