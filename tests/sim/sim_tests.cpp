// board-sim on tiny Thumb images: bad input, faults, the memory guard,
// interrupts, idle and time, the console line, transcript and VCD. Then the
// real firmware image of the target preset end to end:
// the dialogue with the default module, and a matrix of module profiles and
// console inputs, all under the memory guard.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/analysis/elf_image.h"
#include "sim/analysis/thumb_store.h"
#include "tests/sim/test_images.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

using sim_test::image;
using test_support::read_file;

class SimRun : public test_support::ScratchTest {
 protected:
  // Runs board-sim with `args` (stdin from /dev/null); fills out_, err_ and returns the exit status.
  int run(const std::vector<std::string>& args) {
    auto r = test_support::run(test_support::board_sim(args));
    out_ = std::move(r.out);
    err_ = std::move(r.err);
    return r.exit.status();
  }
  // The bytes the firmware sent on `port` ("console" or "modem"), from the transcript file "t.txt".
  std::string sent_on(const std::string& port) const {
    return test_support::Transcript::read(file("t.txt")).bytes(port);
  }
  // The value of "key" in report.json as written: a quoted string, or the text up to ',', '}' or the line's end.
  // (A plain search: std::regex trips GCC's maybe-uninitialized warning under the sanitizers.)
  std::string report_value(const std::string& key) const {
    const std::string report = read_file(file("report.json"));
    const std::string tag = "\"" + key + "\": ";
    const auto at = report.find(tag);
    if (at == std::string::npos) return "<missing " + key + ">";
    const auto start = at + tag.size();
    if (report[start] == '"') return report.substr(start, report.find('"', start + 1) + 1 - start);
    return report.substr(start, report.find_first_of(",}\n", start) - start);
  }

  std::string out_, err_;
};

TEST_F(SimRun, BadInputIsAOneLineErrorWithStatus2) {
  std::ofstream(file("text.elf")) << "not an image\n";
  // An ARM image relabelled as an x86 one.
  std::string bytes = read_file(image("idle"));
  bytes[18] = 3;  // e_machine = EM_386
  bytes[19] = 0;
  std::ofstream(file("x86.elf"), std::ios::binary) << bytes;
  // The smallest flat binary: SP at the top of RAM, reset into a "b ." at 8.
  std::ofstream(file("idle.bin"), std::ios::binary) << std::string("\x00\x50\x00\x20\x09\x00\x00\x08\xFE\xE7", 10);

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{file("missing.elf").string()}, "cannot open file"},
      {{file("text.elf").string()}, "neither an ELF file, an Intel HEX file nor a flat binary"},
      {{file("x86.elf").string()}, "another machine (x86)"},
      {{image("in_ram")}, "not in flash"},
      {{"--until", "soon", image("idle")}, "--until: 'soon' is neither idle, expect nor a number of seconds"},
      {{"--server", "10.0.0.1:52130", image("idle")}, "not a loopback address"},
      {{"--console-input", "\\xZZ", image("idle")}, "two hex digits"},
      {{"--bogus", image("idle")}, "unknown option --bogus (see board-sim --help)"},
      {{"--expect-consle", "OK", image("idle")}, "unknown option --expect-consle (did you mean --expect-console?)"},
      {{"--vcd-timescale=1ps", image("idle")}, "--vcd-timescale: '1ps' is none of 1ns, 10ns, 100ns, 1us"},
      {{"--gtkw", file("w.gtkw").string(), image("idle")}, "--gtkw: a set-up for the VCD file: give --vcd FILE too"},
      {{"--guard", file("idle.bin").string()}, "--guard: " + file("idle.bin").string() + " has no symbols"},
      {{"--timing", "fast", image("idle")}, "neither cycles nor instructions"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(run(c.args), 2);
    EXPECT_EQ(out_, "");
    EXPECT_NE(err_.find(c.message), std::string::npos) << err_;
    EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
  }
}

TEST_F(SimRun, FaultsStopTheRunWithAReport) {
  const struct {
    std::string image, exception, reason, symbol;
    std::uint32_t offset;  // of the reported PC from `symbol`
  } cases[] = {
      // Data faults are placed at the start of the faulting instruction's block.
      {"fault_unmapped", "BusFault", "read of unmapped address 0x40030000", "Reset_Handler", 6},
      {"fault_undefined", "UsageFault", "undefined instruction", "Reset_Handler", 6},
      {"fault_default_handler", "WWDG interrupt", "default handler reached", "Default_Handler", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(run({"--report", file("report.json").string(), image(c.image)}), 3);
    EXPECT_EQ(report_value("end"), "\"fault\"");
    EXPECT_EQ(report_value("exception"), "\"" + c.exception + "\"");
    EXPECT_NE(report_value("reason").find(c.reason), std::string::npos) << report_value("reason");
    EXPECT_NE(err_.find(c.reason), std::string::npos) << err_;
    EXPECT_NE(report_value("r0"), "<missing r0>");
    const auto elf = sim::ElfImage::load(image(c.image));
    const auto* symbol = elf.find_symbol(c.symbol);
    ASSERT_NE(symbol, nullptr);
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", (symbol->value & ~1u) + c.offset);
    EXPECT_EQ(report_value("pc"), "\"" + std::string(pc) + "\"");
  }
}

TEST_F(SimRun, MemoryGuardStopsStrayWritesAndStackOverflow) {
  const struct {
    std::string image, reason, symbol;  // `symbol`: the label of the instruction to blame
    std::string address;
  } cases[] = {
      {"guard_overrun", "1-byte write to 0x20000002 outside the image's RAM objects and stack (1 byte past the end of counter",
       "overrun", "0x20000002"},
      {"guard_push_below", "stack overflow: 4-byte write to 0x200001FC below the stack's bottom 0x20000200", "push_below",
       "0x200001FC"},
      // No write at all below the stack: seen when the engine's slice ends (here at the idle loop).
      {"guard_sp_below", "stack pointer 0x20000000 is 512 bytes below the stack's bottom 0x20000200", "", "0x20000000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image);
    EXPECT_EQ(run({"--guard", "--report", file("report.json").string(), image(c.image)}), 3) << err_;
    EXPECT_EQ(report_value("exception"), "\"MemoryGuard\"");
    EXPECT_NE(report_value("reason").find(c.reason), std::string::npos) << report_value("reason");
    EXPECT_EQ(report_value("address"), "\"" + c.address + "\"");
    EXPECT_NE(err_.find(c.reason), std::string::npos) << err_;
    if (c.symbol.empty()) continue;
    const auto elf = sim::ElfImage::load(image(c.image));
    const auto* symbol = elf.find_symbol(c.symbol);
    ASSERT_NE(symbol, nullptr);
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", symbol->value & ~1u);
    EXPECT_EQ(report_value("pc"), "\"" + std::string(pc) + "\"");
  }
  // The same image without the guard: the stray byte goes unnoticed and the run idles.
  EXPECT_EQ(run({"--report", file("report.json").string(), image("guard_overrun")}), 0) << err_;
  EXPECT_EQ(report_value("guard"), "false");
}

TEST_F(SimRun, IdleEndsTheRunAndInstructionsAreCountedExactly) {
  ASSERT_EQ(run({"--report", file("report.json").string(), image("idle")}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"idle\"");
  EXPECT_EQ(report_value("instructions"), "2001");  // movw, 1000 x (subs, bne); the B . only idles

  // A time limit instead of idle: the idle loop skips to exactly that time.
  ASSERT_EQ(run({"--until", "0.25", "--report", file("report.json").string(), image("idle")}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"time\"");
  EXPECT_EQ(report_value("virtual_time_ps"), "250000000000");
  EXPECT_EQ(report_value("instructions"), "2001");

  // --max-time shorter than --until bounds the run (status 1: not the end asked for).
  EXPECT_EQ(run({"--until", "2", "--max-time", "1", image("idle")}), 1);
}

TEST_F(SimRun, ReceiveInterruptEntersAndReturnsWithRegistersIntact) {
  ASSERT_EQ(run({"--console-input", "abc", "--report", file("report.json").string(), image("irq")}), 0) << err_;
  EXPECT_EQ(out_, "ABC");  // the handler stored them; the main flow resumed intact and printed them
  EXPECT_EQ(report_value("exceptions_taken"), "3");
  EXPECT_EQ(report_value("end"), "\"idle\"");
  EXPECT_EQ(report_value("fault"), "null");
  const int high_water = std::stoi(report_value("high_water_bytes"));
  EXPECT_GE(high_water, 4 + 4 + 32);  // the pushed word, the alignment pad and the frame
  EXPECT_LE(high_water, 64);
}

// Decodes one 8N1 wire of a VCD at `baud` as a logic analyser does.
std::string decode_vcd_uart(const std::string& vcd, char id, double baud) {
  std::vector<std::pair<unsigned long long, int>> edges;
  std::istringstream in(vcd);
  std::string line;
  unsigned long long t = 0;
  bool body = false;
  while (std::getline(in, line)) {
    if (line == "$enddefinitions $end") body = true;
    if (!body || line.empty()) continue;
    if (line[0] == '#') t = std::stoull(line.substr(1));
    else if ((line[0] == '0' || line[0] == '1') && line.size() == 2 && line[1] == id) edges.emplace_back(t, line[0] - '0');
  }
  auto level_at = [&](double when) {
    int level = 1;
    for (const auto& [at, v] : edges) {
      if (static_cast<double>(at) > when) break;
      level = v;
    }
    return level;
  };
  // Time stamps count the file's timescale: 1 us by default, 1 ns asked for.
  const double bit = (vcd.find("$timescale 1 ns $end") != std::string::npos ? 1e9 : 1e6) / baud;
  std::string text;
  double scan = 0;
  for (const auto& [at, v] : edges) {
    if (v != 0 || static_cast<double>(at) < scan) continue;
    const double start = static_cast<double>(at);
    unsigned byte = 0;
    for (int i = 0; i < 8; ++i) byte |= static_cast<unsigned>(level_at(start + (1.5 + i) * bit)) << i;
    if (level_at(start + 9.5 * bit) != 1) text += "<framing error>";
    text += static_cast<char>(byte);
    scan = start + 9.5 * bit;
  }
  return text;
}

TEST_F(SimRun, ConsoleLineTranscriptAndVcd) {
  ASSERT_EQ(run({"--console-input", "ok\\r", "--transcript", file("t.txt").string(), "--vcd", file("w.vcd").string(),
                 "--report", file("report.json").string(), image("uart_echo")}),
            0)
      << err_;
  EXPECT_EQ(out_, "Hi\nok\r");
  EXPECT_EQ(report_value("end"), "\"idle\"");  // WFI with nothing enabled

  const std::string transcript = read_file(file("t.txt"));
  EXPECT_NE(transcript.find("console  firmware->peer  0x48 'H'"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("console  peer->firmware  0x6F 'o'"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("console  firmware->peer  0x0D"), std::string::npos) << transcript;
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 1 + 6 + 3);

  const std::string vcd = read_file(file("w.vcd"));
  EXPECT_EQ(decode_vcd_uart(vcd, '!', 9600), "Hi\nok\r");  // PA9, USART1 TX
  EXPECT_EQ(decode_vcd_uart(vcd, '"', 9600), "ok\r");      // PA10, USART1 RX
  EXPECT_EQ(decode_vcd_uart(vcd, '#', 9600), "");          // the modem line stayed idle
}

// ---- the firmware image end to end ------------------------------------------

constexpr int kStackBytes = 512;
const std::string kNotice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";  // the send notice, GBK

// The identification and GPRS commands in the order the firmware sends them.
const std::vector<std::string> kDialogue = {
    "AT", "ATE0", "AT+CGMI", "AT+CGMM", "AT+CGSN", "AT+CIMI", "AT%IOMODE=1,1,1", "AT+CGDCONT=1,\"IP\",\"CMNET\"",
    "AT%ETCPIP=\"USER\",\"KWTZ\"", "AT%ETCPIP?", "AT%IPOPEN=\"TCP\",\"127.0.0.1\",52130", "AT%IPSEND=\"313233\""};

std::vector<std::string> first(std::size_t n) { return {kDialogue.begin(), kDialogue.begin() + static_cast<long>(n)}; }

struct Commands {
  std::vector<std::string> sequence;  // distinct commands in order, back-to-back repeats merged
  std::size_t last_repeats = 0;       // how often the last one was sent in a row
};

// Splits what went out on the modem line into its CR LF-terminated commands.
// A run that ends while a command is being resent leaves the start of it at
// the end: that is dropped, any other unfinished text is kept as a command.
Commands commands_of(const std::string& line) {
  Commands c;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = line.find("\r\n", at);
    const std::string command = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos && !c.sequence.empty() && (c.sequence.back() + "\r\n").starts_with(command)) break;
    if (!c.sequence.empty() && c.sequence.back() == command) {
      ++c.last_repeats;
    } else {
      c.sequence.push_back(command);
      c.last_repeats = 1;
    }
    at = end == std::string::npos ? line.size() : end + 2;
  }
  return c;
}

class EndToEnd : public SimRun {
 protected:
  // Without the image the test fails (or is skipped) here, before its body runs.
  void SetUp() override { (void)test_support::require_image(test_support::target_image()); }
  // Runs the image under the guard with a TCP sink on an ephemeral loopback port.
  int run_firmware(std::vector<std::string> args) {
    for (const char* a : {"--guard", "--serve", "--server", "127.0.0.1:0", "--transcript"}) args.emplace_back(a);
    args.push_back(file("t.txt").string());
    args.emplace_back("--report");
    args.push_back(file("report.json").string());
    args.push_back(test_support::target_image().path);
    return run(args);
  }
  int high_water() const { return std::stoi(report_value("high_water_bytes")); }
};

TEST_F(EndToEnd, DefaultModuleRunsTheDialogueToIdleAndTheSinkGets123) {
  ASSERT_EQ(run_firmware({"--console-input", "1", "--module", "default"}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"idle\"");
  EXPECT_EQ(report_value("fault"), "null");
  EXPECT_EQ(report_value("server_received"), "\"123\"");
  EXPECT_EQ(commands_of(sent_on("modem")).sequence, kDialogue);
  // The replies, the notice right after the send command, then that command's reply.
  for (const char* reply : {"\r\nQuillmoor Radio\r\n", "\r\n004401870521636\r\n", "%ETCPIP: 1", "\r\nCONNECT\r\n"})
    EXPECT_NE(out_.find(reply), std::string::npos) << reply;
  EXPECT_NE(out_.find(kNotice + "\r\n%IPSEND: 3\r\n\r\nOK\r\n"), std::string::npos) << out_;
  EXPECT_EQ(out_.find("ERROR"), std::string::npos) << out_;
  EXPECT_EQ(sent_on("console"), out_);
  // What main uses: it is entered on a zeroed stack with nothing pushed, and the
  // stack is painted for the measure there. A paint that the start-up's zero fill
  // wipes out reads as 512 bytes used.
  EXPECT_EQ(high_water(), 184);
  EXPECT_EQ(report_value("reached_bottom"), "false");
}

TEST_F(EndToEnd, SilentModuleHearsOnlyAtAndTheConsoleNothing) {
  ASSERT_EQ(run_firmware({"--console-input", "1", "--module", "silent", "--until", "2"}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"time\"");
  const std::string modem = sent_on("modem");
  const Commands c = commands_of(modem);
  EXPECT_EQ(c.sequence, std::vector<std::string>{"AT"}) << modem.substr(0, 64);
  EXPECT_GT(c.last_repeats, 400u);  // back to back: 4 characters of 1.04 ms each, for about 2 s
  EXPECT_EQ(out_, "");
  EXPECT_LE(high_water(), kStackBytes);
}

TEST_F(EndToEnd, WithoutConsoleInputNothingIsSentOnEitherLine) {
  ASSERT_EQ(run_firmware({"--console-input", "", "--until", "2"}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"time\"");
  EXPECT_EQ(sent_on("modem"), "");
  EXPECT_EQ(sent_on("console"), "");
  EXPECT_EQ(report_value("server_received"), "\"\"");
}

// One row of the fault matrix: a module profile and console input, how the
// run must end, and what the modem line must carry.
struct MatrixRow {
  std::string name, profile, input;
  std::string until;                   // "idle", or seconds of virtual time where the row cannot finish
  std::vector<std::string> sequence;   // the commands sent, back-to-back repeats merged
  bool last_repeats = false;           // the last command is resent until the run's end
  bool notice = false;                 // the send notice is on the console
  std::string server;                  // what the TCP sink received
};

// Expected sequences are derived from the firmware: identification steps are
// `while (count == 0) send; echo at once`, GPRS steps `if (count == 0) send;
// wait (up to 65500 x 20000 polls), echo`, and the count is cleared after each echo.
const MatrixRow kMatrix[] = {
    {"default", "default", "1", "idle", kDialogue, false, true, "123"},
    // Nothing ever arrives: step 1 resends "AT\r\n" for ever.
    {"silent", "silent", "1", "2", {"AT"}, true, false, ""},
    // AT answered, then nothing: step 2 resends ATE0.
    {"silent_after_1", "silent-after:1", "1", "2", first(2), true, false, ""},
    // The five identification commands answered; step 6 (+CIMI) resends: it also loops until a reply.
    {"silent_after_5", "silent-after:5", "1", "2", first(6), true, false, ""},
    // From the GPRS set-up on, an unanswered command is sent once and its wait
    // runs the full bound (minutes): still waiting after 3 s.
    {"silent_after_6", "silent-after:6", "1", "3", first(7), false, false, ""},
    {"silent_after_9", "silent-after:9", "1", "3", first(10), false, false, ""},
    // The send command itself unanswered: sent once, the notice follows it, the sink gets nothing.
    {"silent_after_11", "silent-after:11", "1", "3", kDialogue, false, true, ""},
    // Late replies: the echo comes at once, so each identification step sees
    // its echo, echoes it and moves on; the late reply then lands in a later
    // step. A step whose count is still 0 after a whole sending resends (the
    // repeats are merged here), but no command is skipped: a skip needs a byte
    // between one step's clear and the next step's first test, a window of a
    // few instructions that a reply at 9600 baud does not hit here. The GPRS
    // steps wait 20000 polls after the first byte, which outlasts the delays.
    {"late_20ms", "late:20", "1", "idle", kDialogue, false, true, "123"},
    {"late_200ms", "late:200", "1", "idle", kDialogue, false, true, "123"},
    // A pause inside each reply: the same reasoning; the second half arrives
    // as a later step's reply, and identification commands may be resent.
    {"split_50ms", "split", "1", "idle", kDialogue, false, true, "123"},
    {"split_5ms", "split:5", "1", "idle", kDialogue, false, true, "123"},
    // A banner before the modem port is open is lost; one at 100 ms arrives
    // during a reply wait and is echoed with that step's reply.
    {"banner_at_power_up", "banner:0", "1", "idle", kDialogue, false, true, "123"},
    {"banner_at_100ms", "banner:100", "1", "idle", kDialogue, false, true, "123"},
    // ERROR counts as an answer: every command goes out once; the connection is refused.
    {"error", "error", "1", "idle", kDialogue, false, true, ""},
    // Replies over 64 bytes wrap the receive count; the firmware stays in its buffer.
    {"long_replies", "long", "1", "idle", kDialogue, false, true, "123"},
    {"nul_in_replies", "nul", "1", "idle", kDialogue, false, true, "123"},
    {"no_echo", "no-echo", "1", "idle", kDialogue, false, true, "123"},
    // Console inputs: only the first data byte of the current line counts.
    {"console_1_crlf", "default", "1\r\n", "idle", kDialogue, false, true, "123"},
    {"console_21", "default", "21", "2", {}, false, false, ""},
    {"console_2_cr_x_1", "default", "2\rX1", "idle", kDialogue, false, true, "123"},
    {"console_2_crlf_1", "default", "2\r\n1", "2", {}, false, false, ""},  // the first line is complete: frozen
    {"console_64_then_1", "default", std::string(64, '2') + "1", "idle", kDialogue, false, true, "123"},
    {"console_lf_1", "default", "\n1", "2", {}, false, false, ""},  // an LF not after CR is data
};

TEST_F(EndToEnd, FaultMatrixUnderTheGuard) {
  int worst = -1;
  std::string worst_row;
  std::string table;
  for (const auto& row : kMatrix) {
    SCOPED_TRACE(row.name);
    std::string input;
    for (char ch : row.input) input += ch == '\r' ? std::string("\\r") : ch == '\n' ? std::string("\\n") : std::string(1, ch);
    const int status = run_firmware({"--console-input", input, "--module", row.profile, "--until", row.until});
    ASSERT_EQ(status, 0) << err_;
    EXPECT_EQ(report_value("end"), row.until == "idle" ? "\"idle\"" : "\"time\"");
    EXPECT_EQ(report_value("fault"), "null");
    const Commands c = commands_of(sent_on("modem"));
    EXPECT_EQ(c.sequence, row.sequence);
    if (row.last_repeats) {
      EXPECT_GT(c.last_repeats, 100u);
    } else if (!row.sequence.empty() && row.until != "idle") {
      EXPECT_EQ(c.last_repeats, 1u);  // sent once, then waiting
    }
    EXPECT_EQ(out_.find(kNotice) != std::string::npos, row.notice) << out_;
    if (row.sequence.empty()) {
      EXPECT_EQ(out_, "");
    }
    EXPECT_EQ(report_value("server_received"), "\"" + row.server + "\"");
    const int hw = high_water();
    EXPECT_LE(hw, kStackBytes);
    table += "  " + row.name + ": " + std::to_string(hw) + " bytes\n";
    if (hw > worst) {
      worst = hw;
      worst_row = row.name;
    }
  }
  std::cout << "stack high-water marks:\n" << table << "worst: " << worst << " bytes (" << worst_row << ")\n";
  RecordProperty("worst_stack_high_water_bytes", worst);
  RecordProperty("worst_stack_high_water_row", worst_row);
}

// The store that made a write is found among a block's instructions from the
// registers at the write; loads of the same shape are never taken for stores.
TEST(ThumbStore, FindsTheStoreThatWroteAnAddress) {
  const std::vector<std::uint16_t> block = {
      0x2000,          // +0  movs r0, #0           (not a store)
      0xF8D0, 0x1100,  // +2  ldr.w r1, [r0, #0x100] (a load: never matches)
      0xF8C0, 0x1100,  // +6  str.w r1, [r0, #0x100]
      0xF800, 0x1C04,  // +10 strb.w r1, [r0, #-4]
      0xF820, 0x1012,  // +14 strh.w r1, [r0, r2, lsl #1]
      0xE9CD, 0x1202,  // +18 strd r1, r2, [sp, #8]
      0xE92D, 0x4FF0,  // +22 push.w {r4-r11, lr}
      0xE880, 0x0006,  // +26 stmia.w r0, {r1, r2}
      0xB410,          // +30 push {r4}
      0x9101,          // +32 str r1, [sp, #4]
  };
  std::vector<std::uint8_t> code;
  for (auto hw : block) {
    code.push_back(static_cast<std::uint8_t>(hw));
    code.push_back(static_cast<std::uint8_t>(hw >> 8));
  }
  std::array<std::uint32_t, 16> regs{};
  regs[0] = 0x20001000;
  regs[2] = 0x30;
  regs[13] = 0x20000800;
  const std::uint32_t base = 0x08000400;
  const struct {
    std::uint32_t address;
    std::optional<std::uint32_t> pc;
  } cases[] = {
      {0x20001100, base + 6},  {0x20000FFC, base + 10}, {0x20001060, base + 14},
      {0x2000080C, base + 18}, {0x200007DC, base + 22}, {0x20001004, base + 26},
      {0x200007FC, base + 22},  // push.w covers it first; push {r4} would too
      {0x20000804, base + 32}, {0x20002000, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(sim::find_store(code, base, regs, c.address), c.pc);
  }
}

TEST(ElfImage, ReadsSegmentsSectionsAndSymbols) {
  const auto elf = sim::ElfImage::load(image("irq"));
  const auto* vectors = elf.find_section(".vectors");
  ASSERT_NE(vectors, nullptr);
  EXPECT_EQ(vectors->addr, 0x08000000u);
  EXPECT_EQ(vectors->size, 59u * 4);
  EXPECT_EQ(elf.read_word(0x08000000), 0x20000400u);
  const auto* handler = elf.find_symbol("USART1_IRQ");
  ASSERT_NE(handler, nullptr);
  EXPECT_EQ(elf.read_word(0x08000000 + 53 * 4), handler->value);
  // A label without a size still names its own address, and only that.
  ASSERT_NE(elf.symbol_containing(handler->value & ~1u), nullptr);
  EXPECT_EQ(elf.symbol_containing(handler->value & ~1u)->name, "USART1_IRQ");
  EXPECT_EQ(elf.symbol_containing((handler->value & ~1u) + 2), nullptr);
  EXPECT_FALSE(elf.read_word(0x20000000).has_value());
}

}  // namespace
