// The debug target in process, on the debug image: exact positions, stepping
// backwards, watchpoints, memory as a probe sees it, the packet table, monitor
// commands, and re-execution that sends nothing twice.
#include <elf.h>
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <memory>
#include <string>
#include <vector>

#include "module/profile.h"
#include "module/tcp_sink.h"
#include "sim/gdb/packet.h"
#include "sim/gdb/target.h"
#include "sim/run/world.h"
#include "tests/support/images.h"

namespace {

const std::string kImage = test_support::debug_image().path;

std::string hex_address(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", address);
  return text;
}

std::string hex_pc(std::uint32_t address) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", address);
  return text;
}

std::string from_hex_text(const std::string& hex) {
  std::vector<std::uint8_t> bytes;
  return sim::gdb::from_hex(hex, bytes) ? std::string(bytes.begin(), bytes.end()) : "<not hex: " + hex + ">";
}

// The debug image with the default module and "1\r" typed, its TCP bridge
// going to a sink on loopback, under a debug target.
class Debugged : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test_support::require_image(test_support::debug_image())) return;
    image_ = std::make_unique<sim::ElfImage>(sim::ElfImage::load(kImage));
    options_.profile = module::load_profile("default");
    options_.console_input = "1\r";
    options_.console_output = [this](std::uint8_t byte) { console_ += static_cast<char>(byte); };
    options_.server = sink_.endpoint();
    options_.redirect_loopback = true;
    target_ = std::make_unique<sim::gdb::Target>(make_world(), make_world()(), limits_);
  }
  sim::gdb::Target::WorldFactory make_world() {
    return [this] { return std::make_unique<sim::World>(*image_, options_, &journal_); };
  }
  std::uint32_t symbol(const std::string& name) const {
    const auto* s = image_->find_symbol(name);
    EXPECT_NE(s, nullptr) << name;
    return s ? s->value & ~1u : 0;
  }
  std::string send(const std::string& packet) { return target_->handle(packet); }
  std::string break_at(const std::string& name) { return send("Z1," + hex_address(symbol(name)) + ",2"); }
  std::uint32_t pc() { return target_->world().board().engine_register(UC_ARM_REG_PC) & ~1u; }
  std::uint64_t position() { return target_->world().board().instruction_count(); }

  module::TcpSink sink_;
  std::unique_ptr<sim::ElfImage> image_;
  sim::WorldOptions options_;
  sim::Journal journal_;
  sim::RunLimits limits_;
  std::string console_;
  std::unique_ptr<sim::gdb::Target> target_;
};

// The board's count is exact at a stop inside a block, and a re-execution to
// an earlier position (which pauses where the first execution paused) gives
// the core and RAM exactly as they were there.
TEST_F(Debugged, SteppingAndReExecutionAgree) {
  auto ram = [&] {
    std::string all;
    for (std::uint32_t at = 0x20000000; at < 0x20005000; at += 0x800) all += send("m" + hex_address(at) + ",800");
    return all;
  };
  std::vector<std::string> registers, memory;
  for (std::uint64_t n = 1; n <= 60; ++n) {
    ASSERT_EQ(send("s"), "T05");
    EXPECT_EQ(position(), n);
    registers.push_back(send("g"));
  }
  for (std::uint64_t n = 60; n-- > 50;) {
    ASSERT_EQ(send("bs"), "T05");
    EXPECT_EQ(position(), n);
    EXPECT_EQ(send("g"), registers[n - 1]) << n;
  }
  // Across interrupts, polls and idle skips: the third reply wait, twice.
  ASSERT_EQ(break_at("_Z11wait_usart2v"), "OK");
  std::uint64_t third = 0;
  for (int hit = 0; hit < 3; ++hit) ASSERT_EQ(send("c"), "T05hwbreak:;");
  third = position();
  registers.push_back(send("g"));
  memory.push_back(ram());
  ASSERT_EQ(send("bc"), "T05hwbreak:;");
  ASSERT_EQ(send("bc"), "T05hwbreak:;");
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  EXPECT_EQ(position(), third);
  EXPECT_EQ(send("g"), registers.back());
  EXPECT_EQ(ram(), memory.back());
}

TEST_F(Debugged, ReverseContinueAndStepReturnToEarlierStates) {
  EXPECT_EQ(send("?"), "T05");
  EXPECT_EQ(pc(), symbol("Reset_Handler"));
  ASSERT_EQ(break_at("_Z11wait_usart2v"), "OK");
  const std::string buffer = "m" + hex_address(symbol("USART2_RX_BUF")) + ",40";
  std::vector<std::string> registers, memory;
  std::vector<std::uint64_t> positions;
  for (int hit = 0; hit < 3; ++hit) {
    ASSERT_EQ(send("c"), "T05hwbreak:;") << hit;
    EXPECT_EQ(pc(), symbol("_Z11wait_usart2v"));
    registers.push_back(send("g"));
    memory.push_back(send(buffer));
    positions.push_back(position());
  }
  EXPECT_NE(registers[0], registers[1]);  // called from elsewhere: the comparisons below mean something

  // One instruction back, then back to the previous hits, as they were.
  ASSERT_EQ(send("bs"), "T05");
  EXPECT_EQ(position(), positions[2] - 1);
  ASSERT_EQ(send("bc"), "T05hwbreak:;");
  EXPECT_EQ(position(), positions[1]);
  EXPECT_EQ(send("g"), registers[1]);
  EXPECT_EQ(send(buffer), memory[1]);
  ASSERT_EQ(send("bc"), "T05hwbreak:;");
  EXPECT_EQ(send("g"), registers[0]);
  EXPECT_EQ(send(buffer), memory[0]);
  // Forward again from there: the same second hit.
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  EXPECT_EQ(position(), positions[1]);
  EXPECT_EQ(send("g"), registers[1]);
  // Before the first hit lies only the start of the history.
  ASSERT_EQ(send("bc"), "T05hwbreak:;");
  EXPECT_EQ(send("bc"), "T05replaylog:begin;");
  EXPECT_EQ(position(), 0u);
  EXPECT_EQ(pc(), symbol("Reset_Handler"));
  EXPECT_EQ(send("bs"), "T05replaylog:begin;");
}

TEST_F(Debugged, WatchpointStopsBeforeTheWriteInTheReceiveHandler) {
  const std::uint32_t status = symbol("USART2_RX_STA");
  ASSERT_EQ(send("Z2," + hex_address(status) + ",1"), "OK");
  // The start-up's zeroing writes it first, then the main flow; then the handler.
  const sim::ElfSymbol* writer = nullptr;
  for (int hit = 0; hit < 10 && !(writer && writer->name == "USART2_IRQHandler"); ++hit) {
    ASSERT_EQ(send("c"), "T05watch:" + hex_address(status) + ";");
    writer = image_->symbol_containing(pc());
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(send("z2," + hex_address(status) + ",1"), "OK");  // step over the write, as gdb does
    ASSERT_EQ(send("s"), "T05");
    ASSERT_EQ(send("Z2," + hex_address(status) + ",1"), "OK");
  }
  ASSERT_EQ(writer->name, "USART2_IRQHandler");
  ASSERT_EQ(send("bs"), "T05");  // back before the handler's write
  const std::string before = send("m" + hex_address(status) + ",1");
  // The write happens in the next instruction; gdb steps over it with the watchpoint removed.
  ASSERT_EQ(send("z2," + hex_address(status) + ",1"), "OK");
  ASSERT_EQ(send("s"), "T05");
  EXPECT_NE(send("m" + hex_address(status) + ",1"), before);

  // Backwards: the last write before here is the one just stepped over.
  ASSERT_EQ(send("Z2," + hex_address(status) + ",1"), "OK");
  ASSERT_EQ(send("c"), "T05watch:" + hex_address(status) + ";");
  const std::uint64_t second = position();
  ASSERT_EQ(send("bc"), "T05watch:" + hex_address(status) + ";");
  EXPECT_LT(position(), second);
  EXPECT_EQ(send("m" + hex_address(status) + ",1"), before);
}

TEST_F(Debugged, PacketTable) {
  struct Case {
    const char* packet;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"qFooBar", ""},                      // unknown: empty
      {"", ""},
      {"vMustReplyEmpty", ""},
      {"m30000000,4", "E14"},               // unmapped
      {"m20005000,4", "E14"},               // just past RAM
      {"m2000000,4", "E14"},                // between the flash alias and flash
      {"mzz,4", "E01"},                     // malformed
      {"m20000000", "E01"},
      {"m20000000,100000", "E01"},          // more than a packet holds
      {"M8000000,2:0000", "E14"},           // flash is read-only for the debugger
      {"M20000000,2:zz11", "E01"},
      {"M20000000,2:11", "E01"},            // length and data disagree
      {"X20000010,0:", "OK"},               // gdb's probe for X
      {"p99", "E01"},
      {"P99=00000000", "E01"},
      {"Z1,zz,2", ""},
      {"Z9,0,2", ""},
      {"Z2,20000000,0", "E01"},
      {"Z2,40004400,4", "E01"},             // watchpoints are for RAM
      {"Z3,20004ffe,4", "E01"},
      {"qRcmd,zz", "E01"},
      {"qSupported:swbreak+", "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;hwbreak+;"
                              "ReverseStep+;ReverseContinue+;vContSupported+"},
      {"qXfer:features:read:target.xml:zz", "E01"},
  };
  for (const auto& c : cases) EXPECT_EQ(send(c.packet), c.reply) << c.packet;

  // Binary data with escapes: the reader has undone them; the bytes land as sent.
  EXPECT_EQ(send(std::string("X20000100,4:#$}\x03", 16)), "OK");
  EXPECT_EQ(send("m20000100,4"), "23247d03");
  EXPECT_EQ(send("M20000104,2:beef"), "OK");
  EXPECT_EQ(send("m20000104,2"), "beef");
  // Registers: one written is read back; pc keeps the Thumb state.
  EXPECT_EQ(send("P0=78563412"), "OK");
  EXPECT_EQ(send("p0"), "78563412");
  EXPECT_EQ(send("g").substr(0, 8), "78563412");
  EXPECT_EQ(send("g").size(), 23u * 8);

  const std::string features = send("qXfer:features:read:target.xml:0,3fff");
  EXPECT_EQ(features[0], 'l');
  for (const char* name : {"org.gnu.gdb.arm.m-profile", "\"xpsr\"", "\"msp\"", "\"psp\"", "\"primask\"", "\"basepri\"",
                           "\"faultmask\"", "\"control\""})
    EXPECT_NE(features.find(name), std::string::npos) << name;
  const std::string part = send("qXfer:features:read:target.xml:0,10");
  EXPECT_EQ(part, "m" + features.substr(1, 16));
  const std::string map = send("qXfer:memory-map:read::0,3fff");
  EXPECT_NE(map.find("type=\"flash\" start=\"0x8000000\""), std::string::npos);
  EXPECT_NE(map.find("type=\"ram\" start=\"0x20000000\" length=\"0x5000\""), std::string::npos);
}

// Which entry serves a packet: a whole-packet name matches only itself, a
// prefix also what follows it. None of these resumes the core.
TEST_F(Debugged, PacketsGoToTheCommandTheyName) {
  struct Case {
    const char* packet;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"?", "T05"},
      {"??", ""},
      {"gg", ""},
      {"cx", ""},
      {"sx", ""},
      {"bcx", ""},
      {"bsx", ""},
      {"b", ""},
      {"vCont?", "vCont;c;C;s;S"},
      {"vCont?x", ""},
      {"vCont", ""},
      {"vContx", ""},
      // Resume requests that are malformed or ask for what is not supported: an error, no run.
      {"vCont;", "E01"},
      {"vCont;x", "E01"},
      {"vCont;c;", "E01"},
      {"vCont;c;x", "E01"},
      {"vCont;C5", "E01"},
      {"vCont;Szz", "E01"},
      {"vCont;c:", "E01"},
      {"vCont;c:zz", "E01"},
      {"vCont;t", "E01"},
      {"vCont;r8000000,8000010", "E01"},
      {"C", "E01"},
      {"Cx", "E01"},
      {"C05;8000000", "E01"},
      {"S123", "E01"},
      // A register number is the whole number, never truncated.
      {"p100000015", "E01"},
      {"p17", "E01"},
      {"P100000000=00000000", "E01"},
      {"G0", "E01"},
      {"qAttached", "1"},
      {"qAttached:1", ""},
      {"H", "OK"},
      {"Hg0", "OK"},
      {"Hc-1", "OK"},
      {"hg0", ""},
      {"p", "E01"},
      {"m", "E01"},
      {"M", "E01"},
      {"X", "E01"},
      {"Z", ""},
      {"z1,8000000", ""},
      {"z1,8000000,2", "OK"},  // removing what is not there
      {"z3,20000000,4", "OK"},
      {"qRcmd", ""},
      {"qRcmd,", sim::gdb::to_hex("unknown monitor command '' (monitor help lists them)\n")},
      {"qXfer:features:read:other.xml:0,10", ""},
      {"qXfer:memory-map:read:x:0,10", ""},
      {"qSupported", "PacketSize=4000;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;hwbreak+;"
                     "ReverseStep+;ReverseContinue+;vContSupported+"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.packet), c.reply) << c.packet;
    EXPECT_EQ(position(), 0u) << c.packet;
  }
}

// Every form of step and continue, each after the other: a step moves one
// instruction, a continue runs to the breakpoint at main, backwards goes back.
TEST_F(Debugged, ResumePacketsStepOrContinue) {
  ASSERT_EQ(break_at("main"), "OK");
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  const std::uint64_t main_at = position();
  ASSERT_EQ(send("bc"), "T05replaylog:begin;");
  struct Case {
    const char* packet;
    std::string reply;
    std::uint64_t position;
  };
  const std::vector<Case> cases = {
      {"s", "T05", 1},
      {"S05", "T05", 2},
      {"vCont;s:1", "T05", 3},
      {"vCont;S05:1", "T05", 4},
      {"bs", "T05", 3},
      {"C05", "T05hwbreak:;", main_at},
      {"bc", "T05replaylog:begin;", 0},
      {"vCont;c", "T05hwbreak:;", main_at},
      {"bs", "T05", main_at - 1},
      {"vCont;C05", "T05hwbreak:;", main_at},
      {"bs", "T05", main_at - 1},
      {"vCont;c:p1.-1", "T05hwbreak:;", main_at},
      {"bs", "T05", main_at - 1},
      {"vCont;s:1;c", "T05", main_at},  // the first action applies
  };
  for (const auto& c : cases) {
    EXPECT_EQ(send(c.packet), c.reply) << c.packet;
    EXPECT_EQ(position(), c.position) << c.packet;
  }
}

TEST_F(Debugged, PeripheralReadsHaveNoSideEffects) {
  ASSERT_EQ(break_at("USART2_IRQHandler"), "OK");
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  // A byte waits in USART2: RXNE is set. A probe's reads of SR and DR leave it set.
  auto& usart2 = target_->world().board().device().usart2();
  const std::uint16_t sr = usart2.peek(0);
  ASSERT_TRUE(sr & 0x20u);
  EXPECT_EQ(send("m40004400,8"), send("m40004400,8"));
  EXPECT_EQ(usart2.peek(0), sr);
  // The core's own read in the handler still finds the byte.
  const std::uint8_t expected = static_cast<std::uint8_t>(usart2.peek(4));
  const std::string before = send("m" + hex_address(symbol("USART2_RX_BUF")) + ",1");
  ASSERT_EQ(send("z1," + hex_address(symbol("USART2_IRQHandler")) + ",2"), "OK");
  ASSERT_EQ(break_at("_Z11wait_usart2v"), "OK");
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  EXPECT_NE(send("m" + hex_address(symbol("USART2_RX_BUF")) + ",1"), before);
  EXPECT_EQ(expected, 'A');  // the echo of the first command
}

TEST_F(Debugged, FaultsStopWithASignal) {
  // An instruction fetch from nowhere: a HardFault, SIGSEGV.
  ASSERT_EQ(send("Pf=00000030"), "OK");
  EXPECT_EQ(send("c"), "T0b");
  // A load from nowhere (ldr r0, [r1] placed in RAM): a BusFault, SIGBUS.
  target_ = std::make_unique<sim::gdb::Target>(make_world(), make_world()(), limits_);  // a fresh run
  ASSERT_EQ(send("M20004000,2:0868"), "OK");
  ASSERT_EQ(send("P1=00000030"), "OK");  // r1 = 0x30000000
  ASSERT_EQ(send("Pf=00400020"), "OK");  // pc = 0x20004000
  EXPECT_EQ(send("c"), "T0a");
  EXPECT_EQ(send("c"), "T0a");  // the core stays faulted
  EXPECT_FALSE(target_->finished());
}

TEST_F(Debugged, MonitorCommands) {
  auto monitor = [&](const std::string& command) { return from_hex_text(send("qRcmd," + sim::gdb::to_hex(command))); };
  // Time at a stop is that of the instructions executed, not of the whole block charged ahead.
  ASSERT_EQ(send("s"), "T05");
  ASSERT_EQ(send("bs"), "T05");
  EXPECT_EQ(monitor("time"), "virtual time 0.000000000 s, 0 instructions, 0 cycles\n");
  ASSERT_EQ(break_at("main"), "OK");
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  const std::string time = monitor("time");
  EXPECT_EQ(time.rfind("virtual time ", 0), 0u) << time;
  EXPECT_NE(time.find(" instructions, "), std::string::npos) << time;
  EXPECT_NE(time.find(" cycles"), std::string::npos) << time;
  EXPECT_NE(monitor("console x\\r").find("typed 2 bytes"), std::string::npos);
  EXPECT_NE(monitor("console \\q").find("unknown escape"), std::string::npos);
  EXPECT_NE(monitor("frobnicate").find("unknown monitor command"), std::string::npos);
  EXPECT_EQ(monitor("reset halt").rfind("system reset: the core is halted at the reset vector", 0), 0u);
  EXPECT_EQ(pc(), symbol("Reset_Handler"));
  EXPECT_EQ(target_->world().board().stats().resets, 1u);
  // A reset is an input of the run: going back over it and forward again repeats it.
  ASSERT_EQ(send("c"), "T05hwbreak:;");  // main again, after the reset
  const auto again = position();
  ASSERT_EQ(send("bc"), "T05hwbreak:;");  // main before the reset
  ASSERT_EQ(send("c"), "T05hwbreak:;");
  EXPECT_EQ(position(), again);
  EXPECT_EQ(target_->world().board().stats().resets, 1u);
}

// A monitor command is its whole name, except console, which takes the rest.
TEST_F(Debugged, MonitorCommandNames) {
  struct Case {
    const char* command;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"", "unknown monitor command '' (monitor help lists them)\n"},
      {"resetx", "unknown monitor command 'resetx' (monitor help lists them)\n"},
      {"reset ", "unknown monitor command 'reset ' (monitor help lists them)\n"},
      {"time now", "unknown monitor command 'time now' (monitor help lists them)\n"},
      {"console", "unknown monitor command 'console' (monitor help lists them)\n"},
      {"consolex", "unknown monitor command 'consolex' (monitor help lists them)\n"},
      {"console ", "typed 0 bytes on the console\n"},
      {"console reset", "typed 5 bytes on the console\n"},
      {"reset halt", "system reset: the core is halted at the reset vector (pc " + hex_pc(symbol("Reset_Handler")) + ")\n"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(from_hex_text(send("qRcmd," + sim::gdb::to_hex(c.command))), c.shown) << c.command;
  EXPECT_EQ(target_->world().board().stats().resets, 1u);
}

// OpenOCD's habits: a run that would end stops instead and says why; resume and
// reset run go on to the next stop; the extended mode's run starts again from reset.
TEST_F(Debugged, StopsInsteadOfEndingAndResumesAsOpenOcdDoes) {
  auto monitor = [&](const std::string& command) { return from_hex_text(send("qRcmd," + sim::gdb::to_hex(command))); };
  const std::string help = monitor("help");
  for (const char* name : {"why", "halt", "resume", "reset halt", "reset run", "time", "console TEXT"})
    EXPECT_NE(help.find(name), std::string::npos) << name;
  EXPECT_EQ(monitor("why"), "halted by the debugger (pc " + hex_pc(symbol("Reset_Handler")) + ")\n");

  ASSERT_EQ(break_at("main"), "OK");
  EXPECT_EQ(monitor("resume"), "stopped at a breakpoint (pc " + hex_pc(symbol("main")) + ")\n");
  const auto at_main = position();
  EXPECT_EQ(monitor("reset run"), "system reset, running: stopped at a breakpoint (pc " + hex_pc(symbol("main")) + ")\n");
  EXPECT_EQ(target_->world().board().stats().resets, 1u);
  EXPECT_GT(position(), at_main);
  ASSERT_EQ(send("z1," + hex_address(symbol("main")) + ",2"), "OK");

  // The dialogue runs to its end: idle. The core stops there, readable, and stays so.
  ASSERT_EQ(send("c"), "T00");
  EXPECT_NE(monitor("why").find("the firmware is idle"), std::string::npos) << monitor("why");
  EXPECT_EQ(send("g").size(), 23u * 8);
  const auto idle_at = position();
  EXPECT_EQ(send("c"), "T00");
  EXPECT_EQ(position(), idle_at);
  EXPECT_FALSE(target_->finished());

  // Extended mode: vRun goes back to the reset vector (before the reset above too).
  EXPECT_EQ(send("vRun;"), "E01");  // not in the extended mode
  ASSERT_EQ(send("!"), "OK");
  EXPECT_EQ(send("vRun;"), "T05");
  EXPECT_EQ(position(), 0u);
  EXPECT_EQ(pc(), symbol("Reset_Handler"));
  EXPECT_EQ(monitor("halt"), "the core is halted: halted by the debugger (pc " + hex_pc(symbol("Reset_Handler")) + ")\n");
}

// Going back over the whole dialogue and running it again: the payload reaches
// the server once, the console shows every byte once.
TEST_F(Debugged, ReExecutionSendsAndShowsNothingTwice) {
  ASSERT_EQ(break_at("_Z11wait_usart2v"), "OK");
  std::string reply;
  while ((reply = send("c")) == "T05hwbreak:;" && target_->world().modem().tcp_bytes_sent() == 0) {
  }
  ASSERT_EQ(reply, "T05hwbreak:;");
  ASSERT_TRUE(sink_.wait_for_bytes(3, std::chrono::seconds(3)));
  const std::string shown = console_;
  ASSERT_EQ(send("z1," + hex_address(symbol("_Z11wait_usart2v")) + ",2"), "OK");
  ASSERT_EQ(send("bc"), "T05replaylog:begin;");
  EXPECT_EQ(console_, shown);
  EXPECT_EQ(send("c"), "T00");  // the run would end idle: it stops instead
  EXPECT_FALSE(target_->finished());
  EXPECT_EQ(target_->world().modem().tcp_bytes_sent(), 3u);
  sink_.wait_for_bytes(4, std::chrono::milliseconds(300));
  EXPECT_EQ(sink_.received_text(), "123");

  // The same console bytes as a run without the debugger.
  std::string plain;
  sim::WorldOptions options = options_;
  options.console_output = [&](std::uint8_t byte) { plain += static_cast<char>(byte); };
  sim::World world(*image_, options, nullptr);
  world.run(limits_);
  EXPECT_EQ(console_, plain);
}

}  // namespace

namespace {

// Every stepi executes exactly one instruction, also inside IT blocks (whose
// conditional instructions the engine runs as one unit): the position and the
// PC after each step are those at which a hook that never stops sees the
// instructions.
TEST_F(Debugged, StepiExecutesExactlyOneInstruction) {
  constexpr std::uint64_t kSteps = 2500;
  std::vector<std::uint32_t> trace;  // the PC of the instruction at each position
  {
    auto world = make_world()();
    world->board().enable_debugging();
    world->board().set_debug_hook([&](std::uint32_t pc, std::uint64_t position) {
      if (position == trace.size()) trace.push_back(pc);
      return position >= kSteps;
    });
    world->run(limits_);
  }
  ASSERT_EQ(trace.size(), kSteps + 1);
  std::uint64_t it_blocks = 0;
  for (std::uint64_t n = 1; n <= kSteps; ++n) {
    ASSERT_EQ(send("s"), "T05") << n;
    ASSERT_EQ(position(), n);
    ASSERT_EQ(hex_address(pc()), hex_address(trace[n])) << "step " << n << " from " << hex_address(trace[n - 1]);
    std::vector<std::uint8_t> bytes;
    target_->world().board().debug_read(trace[n - 1], 2, bytes);
    if (bytes[1] == 0xBF && (bytes[0] & 0x0F) != 0) ++it_blocks;
  }
  EXPECT_GT(it_blocks, 0u);  // the steps went through IT blocks
}

}  // namespace
