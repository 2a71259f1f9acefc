// gdb-multiarch in batch mode against `board-sim --gdb 0` on the debug image,
// and a client that disconnects while the core runs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/analysis/elf_image.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/remote_client.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
const std::string kImage = test_support::debug_image().path;

// board-sim --gdb 0 in the background, its output in files.
class BoardSimUnderGdb {
 public:
  // `extra`: more options; `gdb`: false for the same run without the debugger.
  explicit BoardSimUnderGdb(const fs::path& dir, const char* console_input = "1\\r", const char* until = "idle",
                            const std::vector<std::string>& extra = {}, bool gdb = true,
                            const std::string& image = kImage)
      : dir_(dir), process_(arguments(console_input, until, extra, gdb, image), options(dir, console_input)) {}

  // The port printed on stderr; 0 if none came within 10 s.
  int port() {
    const std::string line = "gdb server listening on 127.0.0.1:";
    std::string text;
    const auto printed = [&] {
      text = err();
      const auto at = text.find(line);
      return at != std::string::npos && text.find('\n', at) != std::string::npos;
    };
    if (!process_.wait_until(printed, test_support::Seconds(10))) return 0;
    return std::atoi(text.c_str() + text.find(line) + line.size());
  }
  // The exit status (Exit::status), waiting at most 60 s.
  int wait() { return process_.wait().status(); }
  std::string err() const { return read_file(dir_ / "err.txt"); }

 private:
  static std::vector<std::string> arguments(const char* console_input, const char* until,
                                            const std::vector<std::string>& extra, bool gdb,
                                            const std::string& image) {
    std::vector<std::string> args = {"--serve", "--server", "127.0.0.1:0", "--until", until};
    if (console_input) args.insert(args.begin(), {"--console-input", console_input});
    args.insert(args.end(), extra.begin(), extra.end());
    if (gdb) args.insert(args.end(), {"--gdb", "0"});
    args.push_back(image);
    return test_support::board_sim(args);
  }
  // No console input given: stdin is the console, read from the file "in.txt" in `dir`.
  static test_support::Options options(const fs::path& dir, const char* console_input) {
    test_support::Options o;
    if (!console_input) {
      o.input = test_support::Input::File;
      o.input_file = dir / "in.txt";
    }
    o.out = test_support::Output::file(dir / "out.txt");
    o.err = test_support::Output::file(dir / "err.txt");
    return o;
  }

  fs::path dir_;
  test_support::Process process_;
};

bool gdb_installed() { return test_support::find_program("gdb-multiarch").has_value(); }

// gdb-multiarch in batch mode on the debug image with `script`; what it prints goes to `output`.
test_support::Exit run_gdb(const fs::path& script, const fs::path& output) {
  test_support::Options o;
  o.out = test_support::Output::file(output);
  o.err = test_support::Output::same_as_stdout();
  return test_support::run({"gdb-multiarch", "-nx", "-batch", "-x", script.string(), kImage}, o,
                           test_support::Seconds(120))
      .exit;
}

class GdbClient : public test_support::ScratchTest {
 protected:
  // Without the image the test fails (or is skipped) here, before its body runs.
  void SetUp() override { (void)test_support::require_image(test_support::debug_image()); }
  const fs::path& dir() const { return scratch_.path(); }
};

// The text between "@@name" markers that the script echoes.
std::string section(const std::string& output, const std::string& name) {
  const auto start = output.find("@@" + name + "\n");
  if (start == std::string::npos) return "<no section " + name + ">";
  const auto from = start + name.size() + 3;
  return output.substr(from, output.find("@@", from) - from);
}

TEST_F(GdbClient, BatchSessionThroughTheDialogue) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  BoardSimUnderGdb sim(dir());
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string script = R"(set pagination off
set confirm off
target remote :)" + std::to_string(port) + R"(
break wait_usart2
continue
continue
echo @@second\n
printf "STA %d\n", USART2_RX_STA
x/8xb USART2_RX_BUF
printf "PC %x SP %x LR %x\n", $pc, $sp, $lr
echo @@watch\n
watch USART2_RX_STA
continue
bt 1
delete 2
echo @@call\n
call MY_NVIC_Init(1, 2, 37, 2)
x/2xw 0xE000E100
x/1xb 0xE000E425
echo @@back\n
reverse-stepi
reverse-continue
printf "STA %d\n", USART2_RX_STA
x/8xb USART2_RX_BUF
printf "PC %x SP %x LR %x\n", $pc, $sp, $lr
echo @@rstep\n
next
next
reverse-step
bt 1
echo @@rfinish\n
reverse-finish
bt 1
x/i $pc
echo @@time\n
monitor time
echo @@end\n
detach
)";
  std::ofstream(file("script.gdb")) << script;
  const auto gdb = run_gdb(file("script.gdb"), file("gdb.txt"));
  const std::string out = read_file(file("gdb.txt"));
  EXPECT_EQ(gdb.status(), 0) << gdb << "\n" << out;

  EXPECT_NE(out.find("Breakpoint 1, wait_usart2 ()"), std::string::npos) << out;
  // A watchpoint on the reply counter hits in the receive handler.
  const std::string watch = section(out, "watch");
  EXPECT_NE(watch.find("Hardware watchpoint 2: USART2_RX_STA"), std::string::npos) << watch;
  EXPECT_NE(watch.find("New value = "), std::string::npos) << watch;
  EXPECT_NE(watch.find("in USART2_IRQHandler ()"), std::string::npos) << watch;
  // Channel 37 (USART1) enabled by the called function next to 38 (USART2, the firmware's own),
  // priority 0x60 (pre-emption 1, sub-priority 2 under group 2).
  const std::string call = section(out, "call");
  EXPECT_NE(call.find("0xe000e100:\t0x00000000\t0x00000060"), std::string::npos) << call;
  EXPECT_NE(call.find("0xe000e425:\t0x60"), std::string::npos) << call;
  // Back at the second stop in wait_usart2, with registers and memory as they were.
  const std::string second = section(out, "second"), back = section(out, "back");
  EXPECT_NE(second.find("STA "), std::string::npos) << out;
  EXPECT_NE(back.find(second), std::string::npos) << "second:\n" << second << "back:\n" << back;
  // Over the reply wait's call and back: stepping back enters the wait at its
  // end; finishing backwards from there stops at the call instruction itself.
  const std::string rstep = section(out, "rstep"), rfinish = section(out, "rfinish");
  EXPECT_NE(rstep.find("#0  0x"), std::string::npos) << rstep;
  EXPECT_NE(rstep.find(" in (anonymous namespace)::reply_wait () at "), std::string::npos) << rstep;
  EXPECT_NE(rfinish.find("#0  wait_usart2 () at "), std::string::npos) << rfinish;
  EXPECT_NE(rfinish.find(">:\tbl\t0x"), std::string::npos) << rfinish;
  EXPECT_NE(rfinish.find(" <(anonymous namespace)::reply_wait()>\n"), std::string::npos) << rfinish;
  EXPECT_NE(section(out, "time").find("virtual time "), std::string::npos) << out;
  EXPECT_NE(out.find("[Inferior 1 (Remote target) detached]"), std::string::npos) << out;

  // Detached: the run goes on to its end and the payload reaches the server once.
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  EXPECT_NE(sim.err().find("server received 3 bytes: 123"), std::string::npos) << sim.err();
}

// Interrupting a core that waits for console input forever, then killing the run.
TEST_F(GdbClient, InterruptStopsARunningCore) {
  // Nothing typed and a far time to run to (fast-forward is on while no
  // breakpoint lies in the loop): the core polls for console input until interrupted.
  BoardSimUnderGdb sim(dir(), "", "100000", {"--max-time", "100000"});
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  test_support::RemoteClient gdb(port);
  ASSERT_TRUE(gdb.connected());
  gdb.send_packet("vCont;c");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  gdb.send_raw("\x03");
  EXPECT_EQ(gdb.reply(), "T02") << gdb.received();
  gdb.send_raw("+");
  gdb.send_packet("k");
  EXPECT_EQ(sim.wait(), 0) << sim.err();
}

// A second gdb while one is attached learns at once why it cannot attach.
TEST_F(GdbClient, SecondDebuggerIsToldOneIsAttached) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  BoardSimUnderGdb sim(dir());
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  test_support::RemoteClient gdb(port);
  ASSERT_TRUE(gdb.connected());
  gdb.send_packet("?");
  EXPECT_EQ(gdb.reply(), "T05") << gdb.received();
  std::ofstream(file("second.gdb")) << "set tcp connect-timeout 30\ntarget remote :" << port << "\n";
  run_gdb(file("second.gdb"), file("second.txt"));
  const std::string second = read_file(file("second.txt"));
  EXPECT_NE(second.find("a debugger is already attached"), std::string::npos) << second;
  // The first session goes on.
  gdb.send_raw("+");
  gdb.send_packet("k");
  EXPECT_EQ(sim.wait(), 0) << sim.err();
}

TEST_F(GdbClient, ClientGoneMidRunLetsTheRunFinish) {
  BoardSimUnderGdb sim(dir());
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  test_support::RemoteClient gdb(port);
  ASSERT_TRUE(gdb.connected());
  gdb.send_raw("$Z1,80000ec,2#d5$vCont;c#a8");  // a breakpoint that is never reached again, then go
  gdb.disconnect();
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  EXPECT_NE(sim.err().find("server received 3 bytes: 123"), std::string::npos) << sim.err();
}

}  // namespace

namespace {

// A client attached that only continues changes nothing the run writes: console
// bytes, transcript, VCD and report are those of the run without the debugger.
TEST_F(GdbClient, AttachedIdleDebuggerChangesNothing) {
  std::map<std::string, std::string> files[2];
  for (const bool gdb : {false, true}) {
    const fs::path dir = file(gdb ? "gdb" : "plain");
    fs::create_directories(dir);
    BoardSimUnderGdb sim(dir, "1\\r", "idle",
                         {"--transcript", (dir / "t.txt").string(), "--vcd", (dir / "w.vcd").string(), "--report",
                          (dir / "r.json").string()},
                         gdb);
    if (gdb) {
      const int port = sim.port();
      ASSERT_NE(port, 0) << sim.err();
      test_support::RemoteClient client(port);
      ASSERT_TRUE(client.connected());
      // The run would end idle: the core stops there; detached, the run ends.
      client.start_no_ack();
      EXPECT_EQ(client.request("vCont;c"), "T00") << client.received();
      EXPECT_NE(client.output().find("the firmware is idle"), std::string::npos) << client.output();
      EXPECT_EQ(client.request("D"), "OK");
    }
    ASSERT_EQ(sim.wait(), 0) << sim.err();
    for (const char* name : {"out.txt", "t.txt", "w.vcd", "r.json"}) files[gdb][name] = read_file(dir / name);
    // Each run's sink listens on its own ephemeral port.
    files[gdb]["r.json"] = test_support::without_ports(files[gdb]["r.json"]);
  }
  for (const auto& [name, text] : files[0]) {
    EXPECT_FALSE(text.empty()) << name;
    EXPECT_EQ(files[1][name], text) << name;
  }
}

TEST_F(GdbClient, ObserversThatReExecutionCannotKeepExactAreRefused) {
  for (const char* option : {"--trace", "--expect-console", "--scenario"}) {
    const fs::path dir = file(std::string(option).substr(2));
    fs::create_directories(dir);
    BoardSimUnderGdb sim(dir, "1\\r", "idle", {option, (dir / "x").string()});
    EXPECT_EQ(sim.wait(), 2) << option;
    EXPECT_NE(sim.err().find("--gdb: "), std::string::npos) << sim.err();
  }
}

// stdin as the console under the debugger: going back over the typed bytes
// and forward again types them at the same points, so the console shows what
// the run without the debugger shows, once.
TEST_F(GdbClient, StdinIsReplayedExactlyWhenSteppingBack) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  std::string console[2];
  for (const bool gdb : {false, true}) {
    const fs::path dir = file(gdb ? "gdb" : "plain");
    fs::create_directories(dir);
    std::ofstream(dir / "in.txt") << "1\r";
    BoardSimUnderGdb sim(dir, nullptr, "idle", {}, gdb);
    if (gdb) {
      const int port = sim.port();
      ASSERT_NE(port, 0) << sim.err();
      std::ofstream(dir / "script.gdb") << "set pagination off\nset confirm off\ntarget remote :" << port
                                        << "\nbreak wait_usart2\ncontinue\ncontinue\ncontinue\nreverse-continue\n"
                                           "reverse-continue\ndelete\ncontinue\n";
      const auto exit = run_gdb(dir / "script.gdb", dir / "gdb.txt");
      EXPECT_EQ(exit.status(), 0) << exit << "\n" << read_file(dir / "gdb.txt");
    }
    ASSERT_EQ(sim.wait(), 0) << sim.err();
    console[gdb] = read_file(dir / "out.txt");
  }
  EXPECT_NE(console[0].find("OK"), std::string::npos) << console[0];
  EXPECT_EQ(console[1], console[0]);
}

}  // namespace

namespace {

std::string hex_text(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

// Whatever a debugger does (steps, reverse steps, continues to breakpoints and
// back, interrupts at any moment), the run it detaches from goes on as if no
// debugger had been there: the same instructions, cycles, time, transcript and
// console bytes as the undisturbed run.
TEST_F(GdbClient, DetachedRunIsTheUndisturbedRunAfterAnySequence) {
  const sim::ElfImage image = sim::ElfImage::load(kImage);
  std::vector<std::uint32_t> stops;  // functions the run passes through often
  for (const char* name : {"_Z11wait_usart2v", "USART2_IRQHandler", "_ZN12_GLOBAL__N_110reply_waitEv",
                           "_Z17usart_send_stringRKN4port3RegItEES3_PKh", "__aeabi_ui2f"}) {
    const auto* symbol = image.find_symbol(name);
    ASSERT_NE(symbol, nullptr) << name;
    stops.push_back(symbol->value & ~1u);
  }
  auto outputs = [](const fs::path& dir) {
    return std::vector<std::string>{"--transcript", (dir / "t.txt").string(), "--report", (dir / "r.json").string()};
  };
  // The report's figures of the run and its outputs; the sink's port differs from run to run.
  auto figures = [](const fs::path& dir) {
    const auto report = nlohmann::json::parse(read_file(dir / "r.json"));
    std::map<std::string, std::string> f;
    for (const char* key : {"end", "instructions", "cycles", "virtual_time_ps", "idle_cycles", "exceptions_taken",
                            "exception_entry_cycles", "server_received"})
      f[key] = report[key].dump();
    f["transcript"] = read_file(dir / "t.txt");
    f["console"] = read_file(dir / "out.txt");
    return f;
  };
  const fs::path plain = file("plain");
  fs::create_directories(plain);
  {
    BoardSimUnderGdb sim(plain, "1\\r", "idle", outputs(plain), false);
    ASSERT_EQ(sim.wait(), 0) << sim.err();
  }
  const auto expected = figures(plain);

  // The set-up's soft-float conversions run IT blocks: every other sequence starts by stepping through them.
  const std::uint32_t conversion = stops.back();
  for (unsigned seed = 1; seed <= 8; ++seed) {
    std::mt19937 random(seed);
    auto pick = [&](unsigned n) { return static_cast<unsigned>(random() % n); };
    const fs::path dir = file("seed" + std::to_string(seed));
    fs::create_directories(dir);
    BoardSimUnderGdb sim(dir, "1\\r", "idle", outputs(dir));
    const int port = sim.port();
    ASSERT_NE(port, 0) << sim.err();
    test_support::RemoteClient gdb(port);
    ASSERT_TRUE(gdb.connected());
    gdb.start_no_ack();
    std::string log;  // what this sequence did, for a failure's message
    bool ended = false;
    for (int op = 0; op < 10 && !ended; ++op) {
      std::string reply;
      if (op == 0 && seed % 2 == 1) {
        log += "continue to the conversion, stepi 80; ";
        EXPECT_EQ(gdb.request("Z1," + hex_text(conversion) + ",2"), "OK");
        EXPECT_EQ(gdb.request("c"), "T05hwbreak:;");
        EXPECT_EQ(gdb.request("z1," + hex_text(conversion) + ",2"), "OK");
        for (int i = 0; i < 80; ++i) EXPECT_EQ(gdb.request("s"), "T05");
        continue;
      }
      switch (pick(5)) {
        case 0: {
          const unsigned n = 1 + pick(60);
          log += "stepi " + std::to_string(n) + "; ";
          for (unsigned i = 0; i < n && reply.empty(); ++i)
            if (const std::string r = gdb.request("s"); r != "T05") reply = r;
          break;
        }
        case 1: {
          const unsigned n = 1 + pick(20);
          log += "reverse-stepi " + std::to_string(n) + "; ";
          for (unsigned i = 0; i < n; ++i) gdb.request("bs");
          break;
        }
        case 2:
        case 3: {
          const std::uint32_t at = stops[pick(static_cast<unsigned>(stops.size()))];
          const bool back = pick(3) == 0;
          log += std::string(back ? "reverse-continue to " : "continue to ") + hex_text(at) + "; ";
          EXPECT_EQ(gdb.request("Z1," + hex_text(at) + ",2"), "OK");
          reply = gdb.request(back ? "bc" : "c");
          if (reply.starts_with("T")) {
            EXPECT_EQ(gdb.request("z1," + hex_text(at) + ",2"), "OK");
          }
          break;
        }
        case 4: {
          const unsigned ms = pick(40);
          log += "continue, interrupt after " + std::to_string(ms) + " ms; ";
          gdb.send_packet("vCont;c");
          std::this_thread::sleep_for(std::chrono::milliseconds(ms));
          gdb.send_raw("\x03");
          reply = gdb.reply();
          break;
        }
      }
      log += "[" + reply + "] ";
      ended = reply.starts_with("W") || reply.starts_with("X");
      EXPECT_FALSE(reply.starts_with("E") || reply.starts_with("X")) << reply << " after " << log;
    }
    if (!ended) {
      EXPECT_EQ(gdb.request("D"), "OK") << log;
    }
    ASSERT_EQ(sim.wait(), 0) << sim.err() << "\n" << log;
    const auto got = figures(dir);
    for (const auto& [name, value] : expected) EXPECT_EQ(got.at(name), value) << name << " after " << log;
  }
}

}  // namespace

namespace {

// The habits of OpenOCD and QEMU users, each as a gdb-multiarch batch session.
class GdbHabits : public GdbClient {
 protected:
  // Runs `commands` after `target remote` (or `target extended-remote`) in a
  // batch session on the debug image; what gdb printed.
  std::string session(int port, const std::string& commands, const char* target = "remote") {
    std::ofstream(file("habit.gdb")) << "set pagination off\nset confirm off\ntarget " << target << " :" << port << "\n"
                                     << commands;
    EXPECT_EQ(run_gdb(file("habit.gdb"), file("habit.txt")).status(), 0);
    return read_file(file("habit.txt"));
  }
};

TEST_F(GdbHabits, RunThatWouldEndStopsTheCoreAndSaysWhy) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  BoardSimUnderGdb sim(dir());
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string out = session(port, R"(continue
echo @@stopped\n
info symbol $pc
printf "SP %x\n", $sp
monitor why
echo @@again\n
continue
detach
)");
  const std::string stopped = section(out, "stopped");
  EXPECT_NE(out.find("the firmware is idle"), std::string::npos) << out;  // shown as the core stops
  EXPECT_NE(out.find("Program stopped."), std::string::npos) << out;
  EXPECT_NE(stopped.find("main"), std::string::npos) << stopped;  // the idle loop, registers readable
  EXPECT_NE(stopped.find("SP 200"), std::string::npos) << stopped;
  EXPECT_NE(stopped.find("the run would end here"), std::string::npos) << stopped;
  EXPECT_NE(section(out, "again").find("Program stopped."), std::string::npos) << out;
  // Detached, the run ends as it would have: idle, the payload delivered once.
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  EXPECT_NE(sim.err().find("board-sim: run ended (idle)"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("server received 3 bytes: 123"), std::string::npos) << sim.err();
}

TEST_F(GdbHabits, OpenOcdMonitorCommands) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  BoardSimUnderGdb sim(dir());
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  // gdb inserts its breakpoints only to resume, unless told to keep them in.
  const std::string out = session(port, R"(echo @@help\n
monitor help
set breakpoint always-inserted on
break main
echo @@resume\n
monitor resume
maintenance flush register-cache
info symbol $pc
echo @@reset_halt\n
monitor reset halt
maintenance flush register-cache
info symbol $pc
echo @@reset_run\n
monitor reset run
monitor halt
echo @@end\n
kill
)");
  const std::string help = section(out, "help");
  for (const char* name : {"why", "halt", "resume", "reset halt", "reset run", "time", "console TEXT"})
    EXPECT_NE(help.find(name), std::string::npos) << name << "\n" << help;
  EXPECT_NE(section(out, "resume").find("stopped at a breakpoint"), std::string::npos) << out;
  EXPECT_NE(section(out, "resume").find("main in section .text"), std::string::npos) << out;
  EXPECT_NE(section(out, "reset_halt").find("Reset_Handler in section .text"), std::string::npos) << out;
  EXPECT_NE(section(out, "reset_run").find("system reset, running: stopped at a breakpoint"), std::string::npos) << out;
  EXPECT_NE(section(out, "reset_run").find("the core is halted: stopped at a breakpoint"), std::string::npos) << out;
  EXPECT_EQ(sim.wait(), 0) << sim.err();
}

// `run` in the extended mode restarts from reset; kill with no run after it ends the session.
TEST_F(GdbHabits, ExtendedRemoteRunRestartsFromReset) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  BoardSimUnderGdb sim(dir());
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string out = session(port, R"(break main
continue
echo @@first\n
monitor time
run
echo @@again\n
monitor time
kill
)", "extended-remote");
  auto time_line = [](const std::string& text) { return text.substr(0, text.find('\n')); };
  const std::string first = time_line(section(out, "first")), again = time_line(section(out, "again"));
  EXPECT_NE(first.find(" instructions"), std::string::npos) << out;
  EXPECT_EQ(again, first) << out;  // main again, at the same instruction count
  EXPECT_NE(out.find("Breakpoint 1, main ()"), out.rfind("Breakpoint 1, main ()")) << out;
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  EXPECT_NE(sim.err().find("run ended (stopped)"), std::string::npos) << sim.err();
}

// A rebuilt image loaded into a board-sim started on another: the debug image
// into one on the release image runs the dialogue.
TEST_F(GdbHabits, LoadProgramsTheFlashAndTheNewImageRuns) {
  if (!gdb_installed()) GTEST_SKIP() << "gdb-multiarch not installed";
  if (!test_support::require_image(test_support::target_image())) return;
  BoardSimUnderGdb sim(dir(), "1\\r", "idle", {}, true, test_support::target_image().path);
  const int port = sim.port();
  ASSERT_NE(port, 0) << sim.err();
  const std::string out = session(port, R"(load
echo @@loaded\n
info symbol $pc
break wait_usart2
continue
delete
continue
detach
)");
  EXPECT_NE(out.find("Start address"), std::string::npos) << out;
  EXPECT_NE(section(out, "loaded").find("Reset_Handler in section .text"), std::string::npos) << out;
  // The debug image's own function, at its address in that image.
  EXPECT_NE(out.find("Breakpoint 1, wait_usart2 ()"), std::string::npos) << out;
  EXPECT_EQ(sim.wait(), 0) << sim.err();
  EXPECT_NE(sim.err().find("flash programmed by the debugger"), std::string::npos) << sim.err();
  EXPECT_NE(sim.err().find("server received 3 bytes: 123"), std::string::npos) << sim.err();

  // The same run as the debug image's own, from its start: the console shows the same bytes.
  const fs::path plain = file("plain");
  fs::create_directories(plain);
  BoardSimUnderGdb alone(plain, "1\\r", "idle", {}, false);
  ASSERT_EQ(alone.wait(), 0) << alone.err();
  EXPECT_EQ(read_file(file("out.txt")), read_file(plain / "out.txt"));
}

TEST_F(GdbHabits, WarnsWhenTheImageHasNoDebugInformation) {
  const fs::path stripped = file("stripped.elf");
  test_support::Options quiet;
  quiet.out = test_support::Output::file(file("objcopy.txt"));
  quiet.err = test_support::Output::same_as_stdout();
  ASSERT_EQ(test_support::run({"arm-none-eabi-objcopy", "--strip-debug", kImage, stripped.string()}, quiet,
                              test_support::Seconds(30))
                .exit.status(),
            0);
  for (const bool debug_info : {true, false}) {
    const fs::path run_dir = file(debug_info ? "with" : "without");
    fs::create_directories(run_dir);
    BoardSimUnderGdb sim(run_dir, "1\\r", "idle", {}, true, debug_info ? kImage : stripped.string());
    const int port = sim.port();
    ASSERT_NE(port, 0) << sim.err();
    test_support::RemoteClient client(port);
    ASSERT_TRUE(client.connected());
    client.send_packet("k");
    EXPECT_EQ(sim.wait(), 0) << sim.err();
    EXPECT_EQ(sim.err().find("has no debug information") != std::string::npos, !debug_info) << sim.err();
    if (!debug_info) {
      EXPECT_NE(sim.err().find("--preset target-debug"), std::string::npos) << sim.err();
    }
  }
}

}  // namespace
