// Time in the board simulator: the instruction count against a loop's own
// registers, across many engine stops.
#include <gtest/gtest.h>

#include <string>

#include "sim/board.h"
#include "sim/elf_image.h"

namespace {

std::string image(const std::string& name) { return std::string(SIM_IMAGE_DIR) + "/" + name + ".elf"; }

sim::RunLimits until(device::Picoseconds when) {
  sim::RunLimits limits;
  limits.until_idle = false;
  limits.until_time = when;
  return limits;
}

// Every run() ends with the engine stopped in front of a block; a block
// counted there but run only after the restart would be counted twice.
TEST(InstructionCount, EqualsTheLoopsOwnCountAcrossEngineStops) {
  const auto elf = sim::ElfImage::load(image("count"));
  sim::Board board(elf);
  const std::uint32_t loop = elf.find_symbol("count_loop")->value & ~1u;
  device::Picoseconds at = 0;
  for (int stop = 0; stop < 200; ++stop) {
    at += device::microseconds(3 + stop % 7);  // slices of awkward lengths
    ASSERT_EQ(board.run(until(at)), sim::RunEnd::TimeReached);
    const auto regs = board.registers();
    ASSERT_EQ(regs.pc, loop);
    ASSERT_EQ(board.stats().instructions, 1 + 2 * std::uint64_t{regs.r[0]}) << "after stop " << stop;
  }
}

}  // namespace
