// The line endpoints: what a --line argument names, a TCP line's one client at
// a time, a pty and a terminal device set raw at the rate, and the stop signals.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "module/lines/line.h"
#include "module/lines/tcp_line.h"
#include "module/lines/terminal_line.h"

namespace {

using namespace std::chrono_literals;
using lines::LineAddress;

TEST(LineAddress, NamesEachKindAndRefusesTheRest) {
  struct Case {
    const char* text;
    LineAddress::Kind kind;
    const char* endpoint_or_device;
  };
  // The pty row's third column is empty because neither an endpoint nor a device is compared for
  // that kind.
  for (const Case& c : {Case{"pty", LineAddress::Kind::Pty, ""},
                        Case{"tcp:0", LineAddress::Kind::Tcp, "127.0.0.1:0"},
                        Case{"tcp:127.0.0.2:4000", LineAddress::Kind::Tcp, "127.0.0.2:4000"},
                        Case{"tcp:localhost:4000", LineAddress::Kind::Tcp, "127.0.0.1:4000"},
                        Case{"serial:/dev/ttyUSB0", LineAddress::Kind::Serial, "/dev/ttyUSB0"}}) {
    SCOPED_TRACE(c.text);
    const LineAddress address = lines::parse_line_address(c.text);
    EXPECT_EQ(address.kind, c.kind);
    if (c.kind == LineAddress::Kind::Tcp) {
      EXPECT_EQ(address.tcp.to_string(), c.endpoint_or_device);
    }
    if (c.kind == LineAddress::Kind::Serial) {
      EXPECT_EQ(address.device, c.endpoint_or_device);
    }
  }
  struct Bad {
    const char* text;
    const char* message;
  };
  // "PTY" is refused, so the kind must match in lower case only. The hint "expected pty" is a
  // prefix of the full usage text checked for "stdio", so both rows can search for it.
  for (const Bad& b : {Bad{"tcp:10.0.0.1:80", "10.0.0.1 is not a loopback address"},
                       Bad{"tcp:80x", "port"},
                       Bad{"tcp:65536", "port"},
                       Bad{"tcp:", "port"},
                       Bad{"serial:", "expected serial:DEVICE"},
                       Bad{"stdio", "expected pty, tcp:[127.0.0.1:]PORT or serial:DEVICE"},
                       Bad{"PTY", "expected pty"}}) {
    SCOPED_TRACE(b.text);
    try {
      lines::parse_line_address(b.text);
      ADD_FAILURE() << "accepted";
    } catch (const lines::LineError& e) {
      EXPECT_NE(std::string(e.what()).find(b.message), std::string::npos) << e.what();
      // A message must not contain a newline. This lets it sit inside a one-line error report, as
      // module-sim's stderr is checked for in its own test.
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos) << e.what();
    }
  }
}

// ---- helpers: the far side of a line ----------------------------------------

int connect_to(const module::Endpoint& e) {
  // Only the port of `e` is used; the socket always connects to loopback. A failed connect is
  // recorded but the descriptor is still returned, so later reads or writes show the failure.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  return fd;
}

// What `fd` gives within a second, until `count` bytes have come.
std::string read_some(int fd, std::size_t count) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  // The loop ends when `count` bytes have come, at the one-second deadline, or when read returns
  // end of file or an error. Polling in 50 ms slices makes sure the deadline is checked often. A
  // short result is how silence is asserted, as with the second client below.
  while (text.size() < count && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Waits for input on `line` and takes it, as the owner of a line does.
std::string take(lines::Line& line, lines::StopSignals& stop) {
  // Any wait result other than Input becomes "<no input>", so a timeout shows up as a string
  // mismatch and does not stall the test. receive may give no bytes at all: on a TcpLine an accept
  // or a hang-up wakes the wait and yields "".
  if (lines::wait_for_line(line, stop, 1s) != lines::WaitResult::Input) return "<no input>";
  std::vector<std::uint8_t> bytes;
  line.receive(bytes);
  return std::string(bytes.begin(), bytes.end());
}

// Reinterprets the characters in place, without a copy. The span is valid only while the storage
// of `text` lives, which is true for the literals passed here.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(TcpLine, TakesOneClientAtATimeAndDropsBytesWhileNoneIsThere) {
  lines::StopSignals stop;
  // Port 0 lets the kernel pick a free port; endpoint() must then report the port actually bound.
  lines::TcpLine line({{127, 0, 0, 1}, 0});
  ASSERT_NE(line.endpoint().port, 0);
  std::vector<std::string> events;
  line.on_event = [&](std::string_view e) { events.emplace_back(e); };

  // With no client, send reports 0 and drops the bytes. The first client later reads "OK\r\n" and
  // not "lost", which shows nothing was queued.
  EXPECT_EQ(line.send(as_bytes("lost")), 0u);  // nobody connected

  const int first = connect_to(line.endpoint());
  EXPECT_EQ(take(line, stop), "");  // the accept
  ASSERT_TRUE(line.has_client());
  // The kernel completes this connect into the listen backlog, but the line does not accept it
  // while the first client is on.
  const int second = connect_to(line.endpoint());  // waits in the backlog

  ASSERT_EQ(::write(first, "AT\r", 3), 3);
  EXPECT_EQ(take(line, stop), "AT\r");
  EXPECT_EQ(line.send(as_bytes("OK\r\n")), 4u);
  EXPECT_EQ(read_some(first, 4), "OK\r\n");
  // Expecting silence, read_some waits out its full second here.
  EXPECT_EQ(read_some(second, 1), "");  // the second client hears nothing while the first is on

  ::close(first);
  // The close wakes the wait; receive sees end of stream, drops the client and yields no bytes.
  // The next take then accepts the client waiting in the backlog.
  EXPECT_EQ(take(line, stop), "");  // the hang-up
  EXPECT_FALSE(line.has_client());
  EXPECT_EQ(take(line, stop), "");  // the second client's turn
  ASSERT_TRUE(line.has_client());
  EXPECT_EQ(line.send(as_bytes("hi")), 2u);
  EXPECT_EQ(read_some(second, 2), "hi");
  ::close(second);

  // There are three events: the first client connects, it disconnects, and the second connects.
  // The second client's own close is never taken, so it adds no event.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_TRUE(events[0].starts_with("client 127.0.0.1:") && events[0].ends_with(" connected")) << events[0];
  EXPECT_TRUE(events[1].ends_with(" disconnected")) << events[1];
  EXPECT_TRUE(events[2].ends_with(" connected")) << events[2];
}

// Listening on the exact port of a live line must fail, and the OS's "Address already in use" text
// must appear in the message.
TEST(TcpLine, RefusesAPortInUse) {
  lines::TcpLine taken({{127, 0, 0, 1}, 0});
  try {
    lines::TcpLine second(taken.endpoint());
    ADD_FAILURE() << "listened twice on " << taken.endpoint().to_string();
  } catch (const lines::LineError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot listen: Address already in use"), std::string::npos) << e.what();
  }
}

// Raw 8N1 here means: the given speed both ways, 8 data bits, no parity, one stop bit, no RTS/CTS,
// no canonical mode, echo or signal keys, no XON/XOFF or CR-to-NL mapping, and no output
// processing.
void expect_raw_8n1(const termios& t, speed_t speed) {
  EXPECT_EQ(cfgetospeed(&t), speed);
  EXPECT_EQ(cfgetispeed(&t), speed);
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
}

TEST(PtyLine, IsRawAtTheRateBothWaysAndOutlivesItsClients) {
  lines::StopSignals stop;
  auto line = lines::open_pty_line(19200);
  ASSERT_TRUE(line->where().starts_with("/dev/pts/")) << line->where();
  // Each round opens the pty's slave again. After the close, the wait times out rather than
  // reporting input or an error, so a client leaving never ends the line.
  for (int round = 0; round < 2; ++round) {  // a client that leaves does not end the line
    SCOPED_TRACE(round);
    // O_NOCTTY keeps the pty from becoming the test process's controlling terminal.
    const int client = ::open(line->where().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(client, 0);
    termios t{};
    ASSERT_EQ(::tcgetattr(client, &t), 0);
    expect_raw_8n1(t, B19200);
    ASSERT_EQ(::write(client, "AT\r\n", 4), 4);  // no CR-to-LF translation, no echo
    EXPECT_EQ(take(*line, stop), "AT\r\n");
    EXPECT_EQ(line->send(as_bytes("\r\nOK\r\n")), 6u);
    EXPECT_EQ(read_some(client, 6), "\r\nOK\r\n");
    ::close(client);
    EXPECT_EQ(lines::wait_for_line(*line, stop, 50ms), lines::WaitResult::Timeout);
  }
}

// The openpty slave stands in for a serial device. It is first set to 38400 with canonical mode
// and echo, so that restored settings can be told apart from defaults.
TEST(SerialLine, SetsTheDeviceRawAtTheRateRestoresItAndReportsAHangUp) {
  int master = -1, device = -1;
  char name[256];
  ASSERT_EQ(::openpty(&master, &device, name, nullptr, nullptr), 0);
  termios before{};
  ::tcgetattr(device, &before);
  cfsetspeed(&before, B38400);
  before.c_lflag |= ICANON | ECHO;
  ASSERT_EQ(::tcsetattr(device, TCSANOW, &before), 0);

  lines::StopSignals stop;
  {
    // The block scope destroys the line before the device's attributes are read back below.
    auto line = lines::open_serial_line(name, 115200);
    EXPECT_EQ(line->where(), name);
    termios t{};
    ASSERT_EQ(::tcgetattr(device, &t), 0);
    expect_raw_8n1(t, B115200);
    // CLOCAL makes the device ignore the modem status lines.
    EXPECT_NE(t.c_cflag & CLOCAL, 0u);  // no waiting for carrier

    ASSERT_EQ(::write(master, "ATE0\r", 5), 5);
    EXPECT_EQ(take(*line, stop), "ATE0\r");
  }
  termios after{};
  ASSERT_EQ(::tcgetattr(device, &after), 0);
  // Speed and ICANON are back to what was set before, so destroying the line restored the saved
  // attributes.
  EXPECT_EQ(cfgetospeed(&after), B38400);
  EXPECT_NE(after.c_lflag & ICANON, 0u);

  auto line = lines::open_serial_line(name, 9600);
  ::close(master);  // the adapter unplugged
  ASSERT_EQ(lines::wait_for_line(*line, stop, 1s), lines::WaitResult::Input);
  std::vector<std::uint8_t> bytes;
  try {
    line->receive(bytes);
    ADD_FAILURE() << "a hung-up device read as data";
  } catch (const lines::LineError& e) {
    EXPECT_NE(std::string(e.what()).find(std::string(name) + ": the device hung up"), std::string::npos) << e.what();
  }
  ::close(device);

  try {
    lines::open_serial_line("/dev/null", 9600);
    ADD_FAILURE() << "/dev/null taken for a terminal";
  } catch (const lines::LineError& e) {
    // The full message is compared: the device appears in its "serial:" form, as written after
    // --line.
    EXPECT_STREQ(e.what(), "serial:/dev/null: not a terminal device");
  }
  // 12345 has no termios speed constant, so opening must throw rather than fall back to another
  // rate.
  EXPECT_THROW(lines::open_serial_line(name, 12345), lines::LineError);  // not a standard rate
}

// SIGTERM sent to the process must not kill the test. While StopSignals lives it is held for the
// signalfd, and a wait with no limit (nullopt) ends only through it. After the scope, SIGTERM's
// blocked state must be as it was before.
TEST(StopSignals, EndAWaitThatHasNoLimitAndRestoreTheMask) {
  sigset_t before;
  pthread_sigmask(SIG_SETMASK, nullptr, &before);
  {
    lines::StopSignals stop;
    lines::TcpLine line({{127, 0, 0, 1}, 0});
    EXPECT_EQ(lines::wait_for_line(line, stop, 20ms), lines::WaitResult::Timeout);
    // A wait that merely times out does not count as a stop request.
    EXPECT_FALSE(stop.requested());
    ::kill(::getpid(), SIGTERM);  // blocked: it waits in the signalfd
    EXPECT_EQ(lines::wait_for_line(line, stop, std::nullopt), lines::WaitResult::Stopped);
    EXPECT_EQ(stop.signal_number(), SIGTERM);
  }
  sigset_t after;
  pthread_sigmask(SIG_SETMASK, nullptr, &after);
  EXPECT_EQ(sigismember(&after, SIGTERM), sigismember(&before, SIGTERM));
}

}  // namespace
