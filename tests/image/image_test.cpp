// Checks of the built firmware image: vector table, RAM layout and budget, the
// initialised data, what the C runtime links, and the flash figure.
// The image comes from the target build; without it every test fails
// (tests/support/images.h).
#include <elf.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/analysis/elf_image.h"
#include "sim/analysis/hex.h"
#include "tests/support/files.h"
#include "tests/support/images.h"

namespace {

using u32 = std::uint32_t;

using test_support::read_file;

// Every other file the tests read (firmware.bin, firmware.map, firmware.hex) is looked up in the
// directory of this ELF path, which is fixed once at static initialisation.
const std::string kElfPath = test_support::target_image().path;
const std::filesystem::path kImageDir = std::filesystem::path(kElfPath).parent_path();

constexpr u32 kFlashStart = 0x08000000;
constexpr u32 kFlashSize = 64 * 1024;
constexpr u32 kRamStart = 0x20000000;
// Two words (stack top and reset), 14 core exception words (2 to 15) and 43 device interrupt words
// (16 to 58) make 59 words, 236 bytes, so code may start at 0x080000EC.
constexpr u32 kTableWords = 59;
constexpr u32 kStackBytes = 512;
// Upper bound on everything from kRamStart to the stack top, the 512-byte stack and any alignment
// padding included.
constexpr u32 kRamBudget = 792;
// flash_bytes() must stay strictly below this figure.
constexpr u32 kFlashGoal = 4096;

// Words 2 to 15; an empty name is a reserved slot.
constexpr std::array<const char*, 14> kCoreExceptions = {
    "NMI_Handler", "HardFault_Handler", "MemManage_Handler", "BusFault_Handler", "UsageFault_Handler",
    "", "", "", "", "SVC_Handler", "DebugMon_Handler", "", "PendSV_Handler", "SysTick_Handler"};

// Words 16 to 58: device interrupts 0 to 42.
constexpr std::array<std::string_view, 43> kDeviceInterrupts = {
    "WWDG_IRQHandler",         "PVD_IRQHandler",           "TAMPER_IRQHandler",
    "RTC_IRQHandler",          "FLASH_IRQHandler",         "RCC_IRQHandler",
    "EXTI0_IRQHandler",        "EXTI1_IRQHandler",         "EXTI2_IRQHandler",
    "EXTI3_IRQHandler",        "EXTI4_IRQHandler",         "DMAChannel1_IRQHandler",
    "DMAChannel2_IRQHandler",  "DMAChannel3_IRQHandler",   "DMAChannel4_IRQHandler",
    "DMAChannel5_IRQHandler",  "DMAChannel6_IRQHandler",   "DMAChannel7_IRQHandler",
    "ADC_IRQHandler",          "USB_HP_CAN_TX_IRQHandler", "USB_LP_CAN_RX0_IRQHandler",
    "CAN_RX1_IRQHandler",      "CAN_SCE_IRQHandler",       "EXTI9_5_IRQHandler",
    "TIM1_BRK_IRQHandler",     "TIM1_UP_IRQHandler",       "TIM1_TRG_COM_IRQHandler",
    "TIM1_CC_IRQHandler",      "TIM2_IRQHandler",          "TIM3_IRQHandler",
    "TIM4_IRQHandler",         "I2C1_EV_IRQHandler",       "I2C1_ER_IRQHandler",
    "I2C2_EV_IRQHandler",      "I2C2_ER_IRQHandler",       "SPI1_IRQHandler",
    "SPI2_IRQHandler",         "USART1_IRQHandler",        "USART2_IRQHandler",
    "USART3_IRQHandler",       "EXTI15_10_IRQHandler",     "RTCAlarm_IRQHandler",
    "USBWakeUp_IRQHandler"};

// Device interrupt n sits at word 16 + n, so USART1 (interrupt 37) is word 53; the static_asserts
// below check both indices against the name table at compile time.
constexpr u32 kUsart1Word = 53;
constexpr u32 kUsart2Word = 54;
static_assert(kDeviceInterrupts[kUsart1Word - 16] == "USART1_IRQHandler");
static_assert(kDeviceInterrupts[kUsart2Word - 16] == "USART2_IRQHandler");

// One record of an Intel HEX file, with the address extended by any linear
// or segment address record before it.
struct HexRecord {
  // Record type byte as Intel HEX defines it: 0 data, 1 end of file, 2 extended segment address, 4
  // extended linear address.
  unsigned type = 0;
  // The record's 16-bit offset plus the base set by the last type 2 or type 4 record before it.
  u32 address = 0;
  std::vector<std::uint8_t> data;
};

// The records of `text`; a malformed line or a wrong checksum fails the test.
std::vector<HexRecord> read_hex_records(const std::string& text) {
  std::vector<HexRecord> records;
  std::istringstream lines(text);
  std::string line;
  // Upper address part from the last extended address record; it starts at 0, so records before
  // any such record keep their bare 16-bit offset.
  u32 base = 0;
  while (std::getline(lines, line)) {
    // Drops the carriage return of CRLF line endings so the length and digit checks see only the
    // record.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::uint8_t> bytes;
    // A colon and an even number of hex digits, at least 5 bytes (count, two address bytes, type,
    // checksum), which is 11 characters.
    const bool framed = line[0] == ':' && line.size() % 2 == 1 && line.size() >= 11;
    for (std::size_t at = 1; framed && at < line.size(); at += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(at, 2), nullptr, 16)));
    // bytes[0] is the data length, so a record must hold 4 header bytes, that many data bytes and
    // a checksum: ":10..." needs 21 bytes, 43 characters. An empty result also trips the caller's
    // ASSERT_FALSE(records.empty()).
    if (!framed || bytes.size() != 5u + bytes[0]) {
      ADD_FAILURE() << "not a hex record: " << line;
      return {};
    }
    // The checksum makes all bytes of a record sum to 0 modulo 256; a mismatch is reported but the
    // record is still kept.
    std::uint8_t sum = 0;
    for (const auto b : bytes) sum = static_cast<std::uint8_t>(sum + b);
    EXPECT_EQ(sum, 0) << "checksum of " << line;
    HexRecord r;
    r.type = bytes[3];
    // The address is computed before this record can change base, so an address record moves only
    // the records after it; after a type 4 record with data 08 00, offset 0x0100 becomes
    // 0x08000100.
    r.address = base + (u32{bytes[1]} << 8 | bytes[2]);
    // The data is everything between the four header bytes and the final checksum byte.
    r.data.assign(bytes.begin() + 4, bytes.end() - 1);
    if (r.type == 4 && r.data.size() == 2) base = (u32{r.data[0]} << 8 | r.data[1]) << 16;
    // A segment base is shifted by 4 instead of 16: data 10 00 gives base 0x10000.
    if (r.type == 2 && r.data.size() == 2) base = (u32{r.data[0]} << 8 | r.data[1]) << 4;
    records.push_back(std::move(r));
  }
  return records;
}

// The image is loaded once for the whole suite and shared by every test through static members.
class FirmwareImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A missing file leaves image_ empty and no error, so SetUp's require_image check is what
    // reports it.
    if (!std::filesystem::exists(kElfPath)) return;
    try {
      image_.emplace(sim::ElfImage::load(kElfPath));
    } catch (const std::exception& e) {
      // A load failure is kept and reported by every test rather than thrown out of the suite
      // set-up.
      load_error_ = e.what();
    }
  }

  void SetUp() override {
    if (!test_support::require_image(test_support::target_image())) return;
    // A fatal failure in SetUp keeps the test body from running, so image() is never dereferenced
    // while image_ is empty.
    if (!load_error_.empty()) FAIL() << load_error_;
  }

  // No check here: callers rely on SetUp having passed.
  static const sim::ElfImage& image() { return *image_; }

  static const sim::ElfSymbol& symbol(const std::string& name) {
    const sim::ElfSymbol* found = image().find_symbol(name);
    // An exception out of a test body is caught by googletest and reported as a failure of that
    // test, naming the missing symbol.
    if (found == nullptr) throw std::runtime_error("symbol " + name + " is not in the image");
    return *found;
  }

  static u32 address(const std::string& name) { return symbol(name).value; }

  // Word index to flash address, 4 bytes per word: word 53 is read from 0x080000D4.
  static u32 table_word(u32 index) {
    const auto word = image().read_word(kFlashStart + 4 * index);
    if (!word) throw std::runtime_error("vector table word " + std::to_string(index) + " is not stored");
    return *word;
  }

  // End of the stored image in flash: what firmware.bin holds.
  static u32 flash_bytes() {
    u32 end = kFlashStart;
    for (const auto& segment : image().segments()) {
      // Only loadable segments with stored bytes count; a segment whose data is empty takes no
      // room in flash.
      if (segment.type == PT_LOAD && !segment.data.empty()) {
        // The end is the highest paddr plus stored size; with no such segment it stays at
        // kFlashStart and the result is 0.
        end = std::max(end, segment.paddr + static_cast<u32>(segment.data.size()));
      }
    }
    return end - kFlashStart;
  }

  // The load address of a RAM address inside an initialised segment.
  static std::optional<u32> load_address_of(u32 ram_address) {
    for (const auto& segment : image().segments()) {
      // The subtraction runs only after the >= check, so it cannot wrap; addresses past the stored
      // bytes of a segment (such as .bss) match no segment.
      if (segment.type == PT_LOAD && ram_address >= segment.vaddr &&
          ram_address - segment.vaddr < segment.data.size()) {
        // Keeps the offset inside the segment: a segment at vaddr 0x20000000 loaded at paddr
        // 0x08000F00 maps 0x20000004 to 0x08000F04.
        return segment.paddr + (ram_address - segment.vaddr);
      }
    }
    return std::nullopt;
  }

  static u32 section_size(const std::string& name) {
    const sim::ElfSection* section = image().find_section(name);
    // A missing section counts as size 0, so the size printouts need no checks.
    return section == nullptr ? 0 : section->size;
  }

  static inline std::optional<sim::ElfImage> image_;
  static inline std::string load_error_;
};

TEST_F(FirmwareImage, VectorTableStartsFlashWithStackTopResetAndZeroReservedWords) {
  const sim::ElfSymbol& vectors = symbol("__Vectors");
  EXPECT_EQ(vectors.value, kFlashStart);
  EXPECT_EQ(vectors.size, kTableWords * 4);

  EXPECT_EQ(table_word(0), address("__initial_sp"));
  // Word 0 is the initial stack pointer and must equal the linker's stack top symbol.
  EXPECT_EQ(table_word(0) % 8, 0u) << "the stack top must be 8-byte aligned";

  // Code addresses in the table carry bit 0 set, so the reset word is the handler address with 1
  // or-ed in.
  EXPECT_EQ(table_word(1), address("Reset_Handler") | 1);
  EXPECT_EQ(table_word(1) & 1, 1u) << "Thumb bit";
  // The ELF entry must match the reset word exactly, Thumb bit included.
  EXPECT_EQ(image().entry(), table_word(1));
  EXPECT_EQ(symbol("Reset_Handler").bind, STB_WEAK);

  for (u32 word = 2; word < 16; ++word) {
    // An empty name in kCoreExceptions marks a reserved word, which must hold 0.
    if (*kCoreExceptions[word - 2] == '\0') {
      EXPECT_EQ(table_word(word), 0u) << "reserved word " << word;
    }
  }
}

TEST_F(FirmwareImage, EachCoreExceptionHasAWeakEndlessLoopOfItsOwn) {
  // The shared loop's address as the table would store it, Thumb bit set.
  const u32 shared = address("Default_IRQHandler") | 1;
  std::set<u32> seen;
  for (u32 word = 2; word < 16; ++word) {
    const std::string name = kCoreExceptions[word - 2];
    if (name.empty()) continue;
    SCOPED_TRACE(name);
    const sim::ElfSymbol& handler = symbol(name);
    EXPECT_EQ(table_word(word), handler.value | 1) << "word " << word;
    EXPECT_NE(table_word(word), shared);
    // insert fails on an address already seen, so two exceptions sharing one handler are caught.
    EXPECT_TRUE(seen.insert(table_word(word)).second) << "shares its loop with another exception";
    EXPECT_EQ(handler.bind, STB_WEAK) << "a default must stay replaceable";
    // Thumb "b ." is the half-word 0xE7FE.
    EXPECT_EQ(image().read_stored(handler.value & ~1u, 2), (std::vector<std::uint8_t>{0xFE, 0xE7}));
  }
}

TEST_F(FirmwareImage, DeviceInterruptsShareTheDefaultLoopExceptTheTwoReceiveHandlers) {
  const sim::ElfSymbol& fallback = symbol("Default_IRQHandler");
  EXPECT_EQ(fallback.bind, STB_WEAK);
  EXPECT_EQ(image().read_stored(fallback.value & ~1u, 2), (std::vector<std::uint8_t>{0xFE, 0xE7}));

  for (u32 word = 16; word < kTableWords; ++word) {
    const std::string name(kDeviceInterrupts[word - 16]);
    SCOPED_TRACE(name + " (word " + std::to_string(word) + ")");
    const sim::ElfSymbol& handler = symbol(name);
    EXPECT_EQ(table_word(word), handler.value | 1);
    // Only the two USART words may point away from the shared default loop.
    if (word == kUsart1Word || word == kUsart2Word) {
      EXPECT_EQ(handler.bind, STB_GLOBAL) << "the firmware's own handler must replace the default";
      EXPECT_NE(table_word(word), fallback.value | 1);
    } else {
      EXPECT_EQ(handler.bind, STB_WEAK);
      EXPECT_EQ(table_word(word), fallback.value | 1);
    }
  }
}

TEST_F(FirmwareImage, CodeBeginsRightAfterTheTable) {
  // 0x08000000 + 59 * 4 = 0x080000EC; the static_assert keeps the constants and this figure in
  // step.
  constexpr u32 kCodeStart = kFlashStart + kTableWords * 4;
  static_assert(kCodeStart == 0x080000ECu);
  // Stays UINT32_MAX, and fails the check below, if no function symbol lies in flash.
  u32 lowest_code = UINT32_MAX;
  for (const auto& s : image().symbols()) {
    if (s.type == STT_FUNC && s.value >= kFlashStart && s.value < kFlashStart + kFlashSize) {
      // Bit 0 is cleared so a Thumb function address compares as the plain code address.
      lowest_code = std::min(lowest_code, s.value & ~1u);
    }
  }
  EXPECT_EQ(lowest_code, kCodeStart) << sim::hex(lowest_code);
  // Word 0 is the stack top, not a code address, so the scan starts at word 1; zero words are
  // reserved and skipped.
  for (u32 word = 1; word < kTableWords; ++word) {
    const u32 target = table_word(word);
    if (target != 0) {
      EXPECT_GE(target, kCodeStart) << "word " << word << " points into the table";
    }
  }
}

TEST_F(FirmwareImage, MainEndsInABranchToItself) {
  // The idle loop is well-defined C++ that must still compile to "b ." (0xE7FE).
  const sim::ElfSymbol& main_fn = symbol("main");
  const u32 start = main_fn.value & ~1u;
  ASSERT_GT(main_fn.size, 0u);
  const auto code = image().read_stored(start, main_fn.size);
  ASSERT_TRUE(code.has_value());
  bool self_branch = false;
  // Steps by half-words from the function start; the little-endian bytes FE E7 form 0xE7FE, and a
  // trailing odd byte is never paired.
  for (std::size_t at = 0; at + 1 < code->size(); at += 2) self_branch |= (*code)[at] == 0xFE && (*code)[at + 1] == 0xE7;
  EXPECT_TRUE(self_branch) << "no b . in main";
}

TEST_F(FirmwareImage, RamFitsTheBudgetWithA512ByteStackOnTopAndAnEmptyHeap) {
  const u32 stack_top = address("__initial_sp");
  const u32 stack_base = address("Stack_Mem");
  const u32 heap_base = address("Heap_Mem");
  const u32 heap_limit = address("__heap_limit");
  EXPECT_EQ(stack_top - stack_base, kStackBytes);
  EXPECT_EQ(heap_limit, heap_base) << "the heap must be empty";
  // An empty heap whose base equals the stack base leaves no RAM between data and stack unused by
  // the layout.
  EXPECT_EQ(heap_base, stack_base) << "the empty heap sits at the stack's limit";

  // Nothing is placed in RAM above the stack top, so the RAM in use is
  // everything from the start of RAM to it.
  u32 data_and_bss = 0;
  for (const auto& section : image().sections()) {
    // Only sections that take address space and lie at or above kRamStart are RAM.
    if ((section.flags & SHF_ALLOC) == 0 || section.addr < kRamStart) continue;
    EXPECT_LE(section.addr + section.size, stack_top) << section.name << " lies above the stack";
    // Everything but the stack is summed, so the alignment figure printed below is ram_used minus
    // that sum minus the stack.
    if (section.name != ".stack") data_and_bss += section.size;
  }
  const u32 ram_used = stack_top - kRamStart;
  std::cout << "RAM: " << ram_used << " of " << kRamBudget << " bytes (.data " << section_size(".data")
            << ", .bss " << section_size(".bss") << ", stack " << stack_top - stack_base << ", alignment "
            << ram_used - data_and_bss - (stack_top - stack_base) << ")\n";
  // Stores the figure in googletest's report output next to the pass or fail result.
  RecordProperty("ram_bytes", static_cast<int>(ram_used));
  EXPECT_LE(ram_used, kRamBudget);
}

TEST_F(FirmwareImage, InitialisedDataHoldsThePayloadAtTheEndOfTheFlashImage) {
  const sim::ElfSymbol& payload = symbol("GPRS_BUF");
  ASSERT_EQ(payload.size, 10u);
  const sim::ElfSection* data = image().find_section(".data");
  ASSERT_NE(data, nullptr);
  ASSERT_GE(payload.value, data->addr);
  ASSERT_LE(payload.value + payload.size, data->addr + data->size);

  const std::vector<std::uint8_t> expected = {'3', '1', '3', '2', '3', '3', 0, 0, 0, 0};
  // RAM contents are not stored in the image, so the payload is read from its load copy in flash.
  const auto load = load_address_of(payload.value);
  ASSERT_TRUE(load.has_value());
  EXPECT_EQ(image().read_stored(*load, payload.size), expected);

  // The initial bytes of .data close the flash image, and firmware.bin holds
  // them where the start-up copies them from.
  const auto data_load = load_address_of(data->addr);
  ASSERT_TRUE(data_load.has_value());
  // The load copy of .data must end exactly where the stored flash image ends.
  EXPECT_EQ(*data_load + data->size - kFlashStart, flash_bytes());
  EXPECT_EQ(*data_load, address("__data_load_start"));
  const std::string bin = read_file(kImageDir / "firmware.bin");
  // Bounds check so the slice below stays inside the binary file.
  ASSERT_GE(bin.size(), *load - kFlashStart + payload.size);
  EXPECT_EQ(std::vector<std::uint8_t>(bin.begin() + (*load - kFlashStart),
                                      bin.begin() + (*load - kFlashStart + payload.size)),
            expected);
}

// A routine of the soft-float library: the EABI's (__aeabi_fadd, __aeabi_d2iz,
// __aeabi_ui2f, ...) or libgcc's generic names (__mulsf3, __fixunssfsi,
// __floatunsisf, __eqdf2, __extendsfdf2, ...).
bool soft_float_routine(std::string_view name) {
  if (name.starts_with("__aeabi_")) {
    // Skips the 8 characters of "__aeabi_"; f and d prefixes cover float and double operations, 2f
    // and 2d suffixes conversions to them, while __aeabi_uidiv ("uidiv") matches none.
    const std::string_view rest = name.substr(8);
    return rest.starts_with('f') || rest.starts_with('d') || rest.ends_with("2f") || rest.ends_with("2d");
  }
  if (!name.starts_with("__")) return false;
  // libgcc names end in mode suffixes: __mulsf3 ends in "sf3", __floatunsisf in "sisf".
  for (const std::string_view suffix : {"sf3", "df3", "sf2", "df2", "sfsi", "dfsi", "sfdi", "dfdi", "sisf", "sidf",
                                        "disf", "didf"})
    if (name.ends_with(suffix)) return true;
  return false;
}

// The divisors of both ports are evaluated at build time: the single-precision
// rule they come from must not bring the soft-float library into the image.
TEST_F(FirmwareImage, RuntimeLinksNoHeapNoSemihostingNoSoftFloatNoConstructorsAndTheIntegerPrintf) {
  const std::set<std::string> banned_exact = {"free", "calloc", "realloc", "_start", "__f_vfprintf",
                                              "__d_vfprintf"};
  for (const auto& s : image().symbols()) {
    // Besides the exact names, any symbol containing malloc, sbrk or semihost is rejected.
    const bool banned = banned_exact.count(s.name) != 0 || s.name.find("malloc") != std::string::npos ||
                        s.name.find("sbrk") != std::string::npos ||
                        s.name.find("semihost") != std::string::npos || soft_float_routine(s.name);
    EXPECT_FALSE(banned) << "linked: " << s.name;
  }
  EXPECT_NE(image().find_symbol("__i_vfprintf"), nullptr) << "the integer-only printf must be the one linked";
  // Equal start and end symbols mean an empty constructor array.
  EXPECT_EQ(address("__init_array_start"), address("__init_array_end")) << "static constructors are linked";
  EXPECT_EQ(address("__preinit_array_start"), address("__preinit_array_end"));

  const std::string map = read_file(kImageDir / "firmware.map");
  // Plain text search of the linker map for these library and script names.
  for (const char* library : {"libsemihost", "libdummyhost", "crt0", "picolibc.ld"}) {
    EXPECT_EQ(map.find(library), std::string::npos) << library << " appears in the link map";
  }
}

TEST_F(FirmwareImage, StandardOutputIsTheFirmwaresStreamWithItsOwnFputc) {
  const auto stdout_pointer = image().read_word(address("stdout"));
  // read_word yields a value only for bytes stored in the image.
  ASSERT_TRUE(stdout_pointer.has_value()) << "stdout must be a constant in flash";
  EXPECT_EQ(*stdout_pointer, address("__stdout"));
  // The firmware's fputc replaces the library's, so that member is never linked.
  const std::string map = read_file(kImageDir / "firmware.map");
  EXPECT_EQ(map.find("libc_tinystdio_fputc"), std::string::npos);
  EXPECT_NE(image().find_symbol("fputc"), nullptr);
}

TEST_F(FirmwareImage, FlashImageIsUnderItsGoalAndMatchesTheBinaryAndHexFiles) {
  const u32 flash = flash_bytes();
  std::cout << "Flash: " << flash << " bytes (goal under " << kFlashGoal << "): .text " << section_size(".text")
            << ", .rodata " << section_size(".rodata") << ", .data " << section_size(".data");
  // .ARM.exidx is printed only when the image has one.
  if (const u32 exidx = section_size(".ARM.exidx"); exidx != 0) std::cout << ", .ARM.exidx " << exidx;
  std::cout << "\n";
  RecordProperty("flash_bytes", static_cast<int>(flash));
  EXPECT_LT(flash, kFlashGoal);

  const std::string bin = read_file(kImageDir / "firmware.bin");
  // Size first, so a mismatch stops before the byte comparison.
  ASSERT_EQ(bin.size(), flash);
  const auto stored = image().read_stored(kFlashStart, flash);
  ASSERT_TRUE(stored.has_value()) << "the flash image has a gap";
  EXPECT_TRUE(*stored == std::vector<std::uint8_t>(bin.begin(), bin.end())) << "firmware.bin differs from the ELF";

  // The hex file's data records, at their addresses, hold the ELF's bytes and
  // no others; every record's checksum holds, and the end record closes it.
  const auto records = read_hex_records(read_file(kImageDir / "firmware.hex"));
  ASSERT_FALSE(records.empty());
  std::map<u32, std::uint8_t> from_hex;
  for (const auto& r : records) {
    // Only data records carry image bytes; address and end records are skipped.
    if (r.type != 0) continue;
    for (std::size_t i = 0; i < r.data.size(); ++i)
      EXPECT_TRUE(from_hex.emplace(r.address + static_cast<u32>(i), r.data[i]).second) << "address given twice";
  }
  // The hex file must hold exactly as many bytes as the flash image, starting at kFlashStart.
  ASSERT_EQ(from_hex.size(), flash);
  EXPECT_EQ(from_hex.begin()->first, kFlashStart);
  std::vector<std::uint8_t> hex_bytes;
  for (const auto& [address, byte] : from_hex) hex_bytes.push_back(byte);
  EXPECT_TRUE(hex_bytes == *stored) << "firmware.hex differs from the ELF";
  // The end-of-file record (type 1) must be the last record.
  EXPECT_EQ(records.back().type, 1) << "hex file lacks its end record";
}

}  // namespace
