// The built image's start-up, run in the board simulator and stopped at main:
// RAM up to the stack's top must hold what the image defines, the stack included.
// The image comes from the target build; without it the test fails
// (tests/support/images.h).
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/time.h"
#include "sim/core/board.h"
#include "sim/analysis/elf_image.h"
#include "tests/support/images.h"

namespace {

using u32 = std::uint32_t;

constexpr u32 kRamStart = 0x20000000;
constexpr u32 kScbAircr = 0xE000ED0C;

struct RamAtMain {
  u32 sp = 0;
  std::vector<u32> words;  // from kRamStart up to the stack's top
};

u32 symbol(const sim::ElfImage& image, const char* name) {
  const sim::ElfSymbol* s = image.find_symbol(name);
  if (s == nullptr) throw std::runtime_error(std::string("symbol ") + name + " is not in the image");
  return s->value;
}

// The first run starts from RAM that the simulator maps as zero, so it cannot
// tell a zeroing start-up from one that leaves RAM alone. The second start,
// after a system reset, runs on the RAM the first one used: stack frames,
// the delay factors and the console set-up's state are all there.
TEST(ImageStartup, AfterAWarmResetRamUpToTheStackTopIsAsTheImageDefinesAtEntryToMain) {
  if (!test_support::require_image(test_support::target_image())) return;
  const sim::ElfImage image = sim::ElfImage::load(test_support::target_image().path);
  const u32 stack_top = symbol(image, "__initial_sp");
  const u32 stack_bottom = symbol(image, "Stack_Mem");
  const u32 data_start = symbol(image, "__data_start");
  const u32 data_end = symbol(image, "__data_end");
  const u32 data_load = symbol(image, "__data_load_start");

  sim::Board board(image);
  std::vector<RamAtMain> at_main;
  board.on_main_entered([&] {
    RamAtMain ram{board.registers().sp, {}};
    for (u32 at = kRamStart; at < stack_top; at += 4) ram.words.push_back(board.read_word(at));
    at_main.push_back(std::move(ram));
  });

  // Clock, delays and the console port set up; main then waits for "1".
  sim::RunLimits limits;
  limits.until_idle = false;
  limits.until_time = device::milliseconds(20);
  ASSERT_EQ(board.run(limits), sim::RunEnd::TimeReached);
  ASSERT_EQ(at_main.size(), 1u);
  unsigned nonzero_stack_words = 0;
  for (u32 at = stack_bottom; at < stack_top; at += 4) nonzero_stack_words += board.read_word(at) != 0;
  ASSERT_GT(nonzero_stack_words, 0u) << "the first run must leave the stack dirty";

  board.device().write(kScbAircr, 4, 0x05FA0004);  // SYSRESETREQ
  limits.until_time = device::milliseconds(40);
  ASSERT_EQ(board.run(limits), sim::RunEnd::TimeReached);
  ASSERT_EQ(board.stats().resets, 1u);
  ASSERT_EQ(at_main.size(), 2u);

  for (const RamAtMain& ram : at_main) {
    SCOPED_TRACE(&ram == &at_main.front() ? "first start" : "after the reset");
    EXPECT_EQ(ram.sp, stack_top) << "main is entered with nothing on the stack";
    for (u32 at = kRamStart; at < stack_top; at += 4) {
      const bool in_data = at >= data_start && at < data_end;
      const u32 expected = in_data ? image.read_word(data_load + (at - data_start)).value_or(~0u) : 0;
      const char* where = in_data ? ".data" : at >= stack_bottom ? "the stack" : ".bss";
      ASSERT_EQ(ram.words[(at - kRamStart) / 4], expected) << "word at 0x" << std::hex << at << " in " << where;
    }
  }
}

}  // namespace
