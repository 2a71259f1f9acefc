// board-sim as a process: stdin as the console, signals, the terminal, output
// files that cannot be written, the JSON report's text, and tcp-sink's
// command line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "module/tcp_sink.h"
#include "sigrok.h"
#include "tests/sim/test_images.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

namespace fs = std::filesystem;
using sim_test::image;
using test_support::board_sim;
using test_support::Input;
using test_support::Options;
using test_support::Output;
using test_support::Process;
using test_support::read_file;
using test_support::target_image;

const std::string kNoticeGbk = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";
const std::string kNoticeUtf8 = "\xE6\x89\xA7\xE8\xA1\x8C\xE5\x91\xBD\xE4\xBB\xA4";

class BoardSimCli : public test_support::ScratchTest {
 protected:
  // stdin a pipe the test writes to; stdout and stderr to the files "out" and "err".
  Options piped() const {
    Options o;
    o.input = Input::Pipe;
    o.out = Output::file(file("out"));
    o.err = Output::file(file("err"));
    return o;
  }
  static Options on_terminal() {
    Options o;
    o.input = Input::Terminal;
    return o;
  }
  // Runs board-sim to its end with an empty stdin; stdout to `out` (default the file "out").
  int run(const std::vector<std::string>& args, const fs::path& out = {}) {
    Options o = piped();
    if (!out.empty()) o.out = Output::file(out);
    const auto r = test_support::run(board_sim(args), o);
    out_ = out.empty() ? read_file(file("out")) : "";
    err_ = read_file(file("err"));
    return r.exit.status();
  }
  nlohmann::json report() const { return nlohmann::json::parse(read_file(file("report.json"))); }

  std::string out_, err_;
};

// ---- stdin is the console ---------------------------------------------------

TEST_F(BoardSimCli, PipedStdinIsTypedAsItArrivesAndTheRunWaitsForItsEnd) {
  Process p(board_sim({"--report", file("report.json").string(), image("uart_echo")}), piped());
  ASSERT_TRUE(p.started()) << p.wait();
  ASSERT_TRUE(p.wait_for_file_text(file("out"), "Hi\n")) << read_file(file("err"));
  p.write("ok\r");
  ASSERT_TRUE(p.wait_for_file_text(file("out"), "Hi\nok\r")) << read_file(file("err"));
  // The firmware now sleeps for good, but more input may come: the run goes on until stdin ends.
  EXPECT_TRUE(p.running());
  p.close_input();
  ASSERT_EQ(p.wait().status(), 0) << read_file(file("err"));
  EXPECT_EQ(read_file(file("out")), "Hi\nok\r");
  EXPECT_EQ(report()["end"], "idle");
}

// As `printf 1 | board-sim --serve ...` would: one byte, then the end of stdin.
TEST_F(BoardSimCli, PrintfIntoServeDeliversThePayloadAndGoesIdle) {
  if (!test_support::require_image(target_image())) return;
  Process p(board_sim({"--serve", "--server", "127.0.0.1:0", "--report", file("report.json").string(),
                       target_image().path}),
            piped());
  p.write("1");
  p.close_input();
  ASSERT_EQ(p.wait().status(), 0) << read_file(file("err"));
  const auto r = report();
  EXPECT_EQ(r["end"], "idle");
  EXPECT_EQ(r["server_received"], "123");
  EXPECT_NE(read_file(file("out")).find(kNoticeGbk + "\r\n%IPSEND: 3\r\n\r\nOK\r\n"), std::string::npos);
}

// What used to end quietly says so: a stdin that is no input, a payload that never left.
TEST_F(BoardSimCli, QuietFailuresAreNamedOnStderr) {
  {
    Options o;
    o.input = Input::File;
    o.input_file = scratch_.path();  // a directory
    const auto r = test_support::run(board_sim({image("uart_echo")}), o);
    EXPECT_EQ(r.exit.status(), 2) << r.err;
    EXPECT_NE(r.err.find("board-sim: stdin is a directory"), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  {
    // A closed stdin is an empty one (as /dev/null), said once; nothing else is read in its place.
    Options o;
    o.input = Input::Closed;
    const auto r = test_support::run(board_sim({image("uart_echo")}), o);
    const auto empty = test_support::run(board_sim({image("uart_echo")}));
    EXPECT_EQ(r.exit.status(), empty.exit.status()) << r.err;
    EXPECT_EQ(r.out, "Hi\n");
    EXPECT_NE(r.err.find("board-sim: warning: stdin is closed: the console gets no input"), std::string::npos) << r.err;
  }
  if (!test_support::require_image(target_image())) return;
  // A loopback port with nothing listening: the module's connection is refused.
  const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(probe);
  const std::string server = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_EQ(run({"--console-input", "1", "--server", server, "--report", file("report.json").string(),
                 target_image().path}),
            0)
      << err_;
  const std::string failure = "AT%IPOPEN: connection to " + server + " failed: Connection refused";
  EXPECT_NE(err_.find("board-sim: warning: the module's TCP bridge failed (" + failure + "); 0 payload bytes were delivered"),
            std::string::npos)
      << err_;
  EXPECT_EQ(report()["module_network_error"], failure);
}

// ---- signals ----------------------------------------------------------------

// A VCD that ends cleanly: complete header, time stamps that only grow, a final time stamp.
void expect_complete_vcd(const std::string& vcd) {
  ASSERT_NE(vcd.find("$enddefinitions $end\n"), std::string::npos);
  std::istringstream lines(vcd.substr(vcd.find("$enddefinitions $end\n")));
  std::string line, last;
  long long previous = -1;
  while (std::getline(lines, line)) {
    if (line.starts_with("#")) {
      const long long t = std::stoll(line.substr(1));
      EXPECT_GE(t, previous) << line;
      previous = t;
    }
    last = line;
  }
  EXPECT_TRUE(last.starts_with("#")) << last;
  EXPECT_EQ(vcd.back(), '\n');
}

TEST_F(BoardSimCli, StopSignalsEndTheRunAsInterruptedWithEveryOutputComplete) {
  if (!test_support::require_image(target_image())) return;
  for (const int number : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(number));
    for (const char* name : {"out", "err", "report.json", "w.vcd", "t.txt"}) fs::remove(file(name));
    // stdin stays open, so the run can only end by the signal.
    Process p(board_sim({"--serve", "--server", "127.0.0.1:0", "--report", file("report.json").string(), "--vcd",
                         file("w.vcd").string(), "--transcript", file("t.txt").string(), target_image().path}),
              piped());
    p.write("1");
    ASSERT_TRUE(p.wait_for_file_text(file("out"), "%IPSEND: 3\r\n\r\nOK\r\n")) << read_file(file("err"));
    p.signal(number);
    ASSERT_EQ(p.wait().status(), 128 + number) << read_file(file("err"));

    const std::string err = read_file(file("err"));
    EXPECT_NE(err.find(std::string("run ended (interrupted by SIG") + sigabbrev_np(number) + ")"), std::string::npos)
        << err;
    const auto r = report();
    EXPECT_EQ(r["end"], "interrupted");
    EXPECT_EQ(r["signal"], number);
    EXPECT_EQ(r["exit_status"], 128 + number);
    EXPECT_EQ(r["server_received"], "123");
    // The transcript has every byte up to the end: the console's match stdout.
    const std::string console = read_file(file("out"));
    EXPECT_EQ(test_support::Transcript::read(file("t.txt")).bytes("console").size(), console.size());
    EXPECT_EQ(r["bytes"]["console"]["firmware_to_peer"], console.size());
    expect_complete_vcd(read_file(file("w.vcd")));
    // A logic analyser's decoder reads the interrupted run's VCD up to the end, once (it takes seconds).
    if (number == SIGTERM && sim_test::sigrok_installed()) {
      const auto sigrok = sim_test::sigrok_uart(file("w.vcd").string(), {"PA9_USART1_TX"});
      EXPECT_EQ(sigrok.exit.status(), 0) << sigrok.exit << ": " << sigrok.output;
      EXPECT_EQ(sigrok.bytes.count(0) ? sigrok.bytes.at(0) : "", console);
    }
  }
}

// A run that the first signal cannot end: its trace goes to a FIFO that the
// test opens but never reads, so board-sim blocks in a write (and retries it
// after the signal). The second signal ends it at once.
TEST_F(BoardSimCli, ASecondSignalEndsARunThatTheFirstCannotEnd) {
  if (!test_support::require_image(target_image())) return;
  const fs::path fifo = file("trace.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Process p(board_sim({"--console-input", "1", "--trace", fifo.string(), target_image().path}), piped());
  const int capacity = ::fcntl(reader, F_GETPIPE_SZ);
  const auto fifo_full = [&] {
    int queued = 0;
    return ::ioctl(reader, FIONREAD, &queued) == 0 && queued == capacity;
  };
  ASSERT_TRUE(p.wait_until(fifo_full)) << read_file(file("err"));
  p.signal(SIGINT);
  // Still blocked a while after the first signal (it was noted, not acted on).
  EXPECT_FALSE(p.wait_until([] { return false; }, test_support::Seconds(1)));
  EXPECT_TRUE(p.running());
  p.signal(SIGTERM);
  const auto exit = p.wait(test_support::Seconds(10));
  ::close(reader);
  EXPECT_EQ(exit.signal, SIGTERM) << exit;
  EXPECT_NE(read_file(file("err")).find("board-sim: second signal, ending at once"), std::string::npos)
      << read_file(file("err"));
}

termios terminal_settings(int fd) {
  termios t{};
  tcgetattr(fd, &t);
  return t;
}

void expect_same_settings(const termios& a, const termios& b) {
  EXPECT_EQ(a.c_iflag, b.c_iflag);
  EXPECT_EQ(a.c_oflag, b.c_oflag);
  EXPECT_EQ(a.c_lflag, b.c_lflag);
  EXPECT_EQ(a.c_cflag, b.c_cflag);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(a.c_cc), NCCS),
            std::string(reinterpret_cast<const char*>(b.c_cc), NCCS));
}

TEST_F(BoardSimCli, TheTerminalIsRestoredOnEveryWayOut) {
  const struct {
    std::string name;
    std::vector<int> signals;  // sent back to back; none: Ctrl-] typed
    int status;                // -1: either a clean end or death by the second signal
  } cases[] = {
      {"SIGTERM", {SIGTERM}, 128 + SIGTERM},
      {"SIGHUP", {SIGHUP}, 128 + SIGHUP},
      {"SIGINT then SIGTERM", {SIGINT, SIGTERM}, -1},
      {"Ctrl-]", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p(board_sim({image("uart_echo")}), on_terminal());
    ASSERT_TRUE(p.started()) << p.wait();
    ASSERT_TRUE(p.wait_for_terminal_text("Ctrl-] ends the run")) << p.terminal_output();
    ASSERT_TRUE(p.wait_for_terminal_text("Hi")) << p.terminal_output();
    const termios raw = terminal_settings(p.terminal());
    EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw while running
    if (c.signals.empty()) p.write("\x1D");
    for (const int number : c.signals) p.signal(number);
    const int status = p.wait().status();
    if (c.status >= 0) {
      EXPECT_EQ(status, c.status) << p.terminal_output();
    } else {
      EXPECT_TRUE(status == 128 + SIGINT || status == 128 + SIGTERM) << status;
    }
    expect_same_settings(terminal_settings(p.terminal()), p.initial_terminal_settings());
  }
}

// ---- the console on a terminal ----------------------------------------------

TEST_F(BoardSimCli, GbkNoticeIsDecodedOnATerminalUnlessRawConsole) {
  if (!test_support::require_image(target_image())) return;
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "--raw-console" : "decoded");
    std::vector<std::string> args = {"--console-input", "1", target_image().path};
    if (raw) args.insert(args.begin(), "--raw-console");
    Options o = on_terminal();
    o.env = {"LC_ALL=C.UTF-8"};
    Process p(board_sim(args), o);
    ASSERT_EQ(p.wait().status(), 0) << p.terminal_output();
    const std::string& shown = p.terminal_output();
    EXPECT_NE(shown.find((raw ? kNoticeGbk : kNoticeUtf8) + "\r"), std::string::npos) << shown;
    EXPECT_EQ(shown.find(raw ? kNoticeUtf8 : kNoticeGbk), std::string::npos);
  }
}

// ---- the report's text ------------------------------------------------------

TEST_F(BoardSimCli, ReportRoundTripsNonAsciiPathsThroughAJsonParser) {
  const std::string utf8_name = "f\xC3\xAFrmware \xE5\x9B\xBE.elf";
  const std::string latin1_name = "f\xEFrmware.elf";  // not UTF-8
  for (const auto& name : {utf8_name, latin1_name}) {
    const fs::path path = file(name);
    fs::copy_file(image("idle"), path);
    ASSERT_EQ(run({"--report", file("report.json").string(), path.string()}), 0) << err_;
    const std::string text = read_file(file("report.json"));
    const auto r = nlohmann::json::parse(text);  // strict: throws on bytes that are not UTF-8
    if (name == utf8_name) {
      EXPECT_EQ(r["image"], path.string());
      EXPECT_FALSE(r.contains("image_hex"));
      EXPECT_NE(text.find(utf8_name), std::string::npos);  // as UTF-8, not as \u escapes
    } else {
      const std::string shown = r["image"];
      EXPECT_NE(shown.find("f\xEF\xBF\xBDrmware.elf"), std::string::npos) << shown;  // U+FFFD for the stray byte
      std::string hex;
      for (unsigned char c : path.string()) {
        char t[3];
        std::snprintf(t, sizeof t, "%02x", c);
        hex += t;
      }
      EXPECT_EQ(r["image_hex"], hex);
    }
  }
}

// ---- outputs that cannot be written -----------------------------------------

TEST_F(BoardSimCli, UnwritableOutputsStopBeforeTheRun) {
  fs::create_directories(file("a_directory"));
  for (const std::string option : {"--transcript", "--vcd", "--report"}) {
    for (const auto& [path, shown] : std::vector<std::pair<std::string, std::string>>{
             {file("a_directory").string(), "Is a directory"},
             {file("missing/out.txt").string(), "No such file or directory"},
             {file("esc\x1B[2Jdir/out.txt").string(), "esc\\x1B[2Jdir/out.txt: cannot write"}}) {
      SCOPED_TRACE(option + " " + shown);
      EXPECT_EQ(run({option, path, image("uart_echo")}), 2);
      EXPECT_EQ(out_, "");  // the firmware never ran
      EXPECT_NE(err_.find("board-sim: " + option + " "), std::string::npos) << err_;
      EXPECT_NE(err_.find(shown), std::string::npos) << err_;
      EXPECT_EQ(err_.find('\x1B'), std::string::npos);
      EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    }
  }
}

TEST_F(BoardSimCli, WriteErrorsAfterTheRunAreReportedAndTheOtherOutputsCompleted) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::string full = "/dev/full";
  for (const std::string failing : {"--transcript", "--vcd", "--report", "stdout"}) {
    SCOPED_TRACE(failing);
    auto path = [&](const std::string& option, const std::string& name) {
      return option == failing ? full : file(name).string();
    };
    const int status = run({"--console-input", "ok\\r", "--transcript", path("--transcript", "t.txt"), "--vcd",
                            path("--vcd", "w.vcd"), "--report", path("--report", "report.json"), image("uart_echo")},
                           failing == "stdout" ? fs::path(full) : fs::path());
    EXPECT_EQ(status, 2);
    const std::string message = failing == "stdout" ? "board-sim: stdout: " : "board-sim: " + failing + " /dev/full: ";
    EXPECT_NE(err_.find(message + (failing == "stdout" ? "cannot write the console's bytes: " : "cannot write: ") +
                        "No space left on device\n"),
              std::string::npos)
        << err_;
    std::size_t failures = 0;
    for (std::size_t at = err_.find("cannot write"); at != std::string::npos; at = err_.find("cannot write", at + 1))
      ++failures;
    EXPECT_EQ(failures, 1u) << err_;
    // Everything else was still written in full.
    if (failing != "--transcript") {
      const std::string transcript = read_file(file("t.txt"));
      EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 1 + 6 + 3);
    }
    if (failing != "--vcd") expect_complete_vcd(read_file(file("w.vcd")));
    if (failing != "--report") {
      EXPECT_EQ(report()["exit_status"], 2);
      EXPECT_EQ(report()["end"], "idle");
    }
    if (failing != "stdout") {
      EXPECT_EQ(out_, "Hi\nok\r");
    }
    for (const char* name : {"t.txt", "w.vcd", "report.json"}) fs::remove(file(name));
  }
}

// ---- tcp-sink's command line ------------------------------------------------

TEST(TcpSinkCommandLine, RefusesBadArgumentsWithStatus2) {
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"--port=70000"}, 2},
      {{"--port", "x"}, 2},
      {{"--address", "10.0.0.1"}, 2},
      {{"--address=127.0.0.1.1"}, 2},
      {{"--bogus"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> argv = {TCP_SINK};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options quiet;
    quiet.out = quiet.err = Output::discard();
    const auto r = test_support::run(argv, quiet);
    EXPECT_EQ(r.exit.status(), c.status) << r.exit;
  }
}

TEST(TcpSinkCommandLine, StopSignalsEndItWithStatus0) {
  for (const int number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(sigabbrev_np(number));
    Process sink({TCP_SINK, "--port", "0"});
    ASSERT_TRUE(sink.wait_until([&] { return sink.err().find("tcp-sink: listening on 127.0.0.1:") != std::string::npos; }))
        << sink.err();
    sink.signal(number);
    EXPECT_EQ(sink.wait().status(), 0) << sink.err();
    EXPECT_NE(sink.err().find("tcp-sink: stopping, 0 bytes received"), std::string::npos) << sink.err();
  }
}

TEST(TcpSinkCommandLine, APortInUseIsStatus1) {
  module::TcpSink taken;  // listens on an ephemeral loopback port
  const auto r = test_support::run({TCP_SINK, "--port", std::to_string(taken.port())});
  EXPECT_EQ(r.exit.status(), 1) << r.exit << ": " << r.err;
  EXPECT_NE(r.err.find("tcp-sink: bind 127.0.0.1:" + std::to_string(taken.port()) + ": Address already in use"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
