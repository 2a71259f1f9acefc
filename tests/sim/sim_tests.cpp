// board-sim on tiny Thumb images: bad input, faults, interrupts, idle and
// time, the console line, transcript and VCD.
//
// End-to-end runs of the real firmware image (build/target) go in a separate
// test that is registered only when that image exists.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "sim/elf_image.h"

namespace {

namespace fs = std::filesystem;

std::string image(const std::string& name) { return std::string(SIM_IMAGE_DIR) + "/" + name + ".elf"; }

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class SimRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("sim_tests_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path file(const std::string& name) const { return dir_ / name; }

  // Runs board-sim with `args` (stdin from /dev/null); fills out_, err_ and returns the exit status.
  int run(const std::vector<std::string>& args) {
    std::string cmd = quote(BOARD_SIM) + " --no-progress";
    for (const auto& a : args) cmd += " " + quote(a);
    cmd += " </dev/null >" + quote(file("out").string()) + " 2>" + quote(file("err").string());
    const int raw = std::system(cmd.c_str());
    out_ = slurp(file("out"));
    err_ = slurp(file("err"));
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }
  std::string report_value(const std::string& key) const {
    const std::string report = slurp(file("report.json"));
    std::smatch m;
    const std::regex re("\"" + key + "\": (\"[^\"]*\"|[^,}\\n]*)");
    return std::regex_search(report, m, re) ? m[1].str() : "<missing " + key + ">";
  }

  fs::path dir_;
  std::string out_, err_;
};

TEST_F(SimRun, BadInputIsAOneLineErrorWithStatus2) {
  std::ofstream(file("text.elf")) << "not an image\n";
  // An ARM image relabelled as an x86 one.
  std::string bytes = slurp(image("idle"));
  bytes[18] = 3;  // e_machine = EM_386
  bytes[19] = 0;
  std::ofstream(file("x86.elf"), std::ios::binary) << bytes;

  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{file("missing.elf").string()}, "cannot open file"},
      {{file("text.elf").string()}, "not an ELF file"},
      {{file("x86.elf").string()}, "another machine (x86)"},
      {{image("in_ram")}, "not in flash"},
      {{"--until", "soon", image("idle")}, "not a number of seconds"},
      {{"--server", "10.0.0.1:52130", image("idle")}, "not a loopback address"},
      {{"--console-input", "\\xZZ", image("idle")}, "two hex digits"},
      {{"--bogus", image("idle")}, "unknown option"},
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
    const auto* symbol = sim::ElfImage::load(image(c.image)).find_symbol(c.symbol);
    ASSERT_NE(symbol, nullptr);
    char pc[16];
    std::snprintf(pc, sizeof pc, "0x%08X", (symbol->value & ~1u) + c.offset);
    EXPECT_EQ(report_value("pc"), "\"" + std::string(pc) + "\"");
  }
}

TEST_F(SimRun, IdleEndsTheRunAndInstructionsAreCountedExactly) {
  ASSERT_EQ(run({"--report", file("report.json").string(), image("idle")}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"idle\"");
  EXPECT_EQ(report_value("instructions"), "2002");  // movw, 1000 x (subs, bne), one pass of B .

  // A time limit instead of idle: the idle loop skips to exactly that time.
  ASSERT_EQ(run({"--until", "0.25", "--report", file("report.json").string(), image("idle")}), 0) << err_;
  EXPECT_EQ(report_value("end"), "\"time\"");
  EXPECT_EQ(report_value("virtual_time_ps"), "250000000000");
  EXPECT_EQ(report_value("instructions"), "2002");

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
  const double bit = 1e12 / baud;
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

  const std::string transcript = slurp(file("t.txt"));
  EXPECT_NE(transcript.find("console  firmware->peer  0x48 'H'"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("console  peer->firmware  0x6F 'o'"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("console  firmware->peer  0x0D"), std::string::npos) << transcript;
  EXPECT_EQ(std::count(transcript.begin(), transcript.end(), '\n'), 1 + 6 + 3);

  const std::string vcd = slurp(file("w.vcd"));
  EXPECT_EQ(decode_vcd_uart(vcd, '!', 9600), "Hi\nok\r");  // PA9, USART1 TX
  EXPECT_EQ(decode_vcd_uart(vcd, '"', 9600), "ok\r");      // PA10, USART1 RX
  EXPECT_EQ(decode_vcd_uart(vcd, '#', 9600), "");          // the modem line stayed idle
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
