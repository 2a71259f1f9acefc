// board-sim on tiny Thumb images: bad input, faults, the memory guard,
// interrupts, idle and time, the console line, transcript and VCD. Then the
// real firmware image of the target preset end to end under the memory guard:
// the dialogue with the default module, a silent module, no console input (the
// rows of module profiles and console inputs are in end_to_end_rows_test.cpp).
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
#include "tests/sim/dialogue.h"
#include "tests/sim/test_images.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"
#include "tests/support/transcript.h"

namespace {

using sim_test::commands_of;
using sim_test::Commands;
using sim_test::image;
using sim_test::kDialogue;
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

// The exit status when a check is not met: it outranks a run that ended
// "waiting" or at --max-time (both 1 on their own), never a fault.
TEST_F(SimRun, AnUnmetCheckOutranksALimitButNotAFault) {
  const struct {
    std::string name;
    std::vector<std::string> args;
    std::string end;
    int status;
  } cases[] = {
      {"waiting", {image("count")}, "waiting", 4},
      {"--max-time", {"--until", "2", "--max-time", "1", image("idle")}, "max-time", 4},
      {"fault", {image("fault_unmapped")}, "fault", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.begin(), {"--expect-console", "OK", "--report", file("report.json").string()});
    EXPECT_EQ(run(args), c.status) << err_;
    EXPECT_EQ(report_value("end"), "\"" + c.end + "\"");
    EXPECT_EQ(report_value("exit_status"), std::to_string(c.status));
    EXPECT_NE(err_.find("expect console \"OK\" [--expect-console]: not met by the end of the run"), std::string::npos)
        << err_;
  }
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
  // What main uses: it is entered on a zeroed stack with nothing pushed; the
  // measure counts the stores from there on.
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
