// Time in the board simulator: the instruction count against a loop's own
// registers, across many engine stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/board.h"
#include "sim/cycle_model.h"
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
    // The first block (movs, adds, b) and every later pass (adds, b) are entered
    // by a jump: 2 cycles of refill each, no wait states at reset.
    ASSERT_EQ(board.stats().cycles, 4 * std::uint64_t{regs.r[0]} + 1) << "after stop " << stop;
  }
}

// Cycle counts of instruction sequences, worked out from the Cortex-M3
// manual's timings (a block in flash at 0x08000100, or in RAM), with 0 and 2
// flash wait states. `entry` is what a taken branch into the block adds.
TEST(CycleModel, ChargesTheManualsCyclesPerInstructionClass) {
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;
    unsigned cycles_ws0, cycles_ws2;
    unsigned entry_ws0 = 2, entry_ws2 = 4;
    std::uint32_t address = 0x08000100;
  };
  const Case cases[] = {
      {"ALU: adds", {0x3001}, 1, 1},
      {"ALU back to back: adds, cmp, mov", {0x3001, 0x42A3, 0x461A}, 3, 3},
      {"load", {0x6801}, 2, 2},
      {"load, independent load: pipelined", {0x6801, 0x6842}, 3, 3},
      {"load, load through its result: not pipelined", {0x6801, 0x680A}, 4, 4},
      {"load, store of its result: pipelined", {0x6801, 0x6041}, 3, 3},
      {"store, store: nothing pipelines after a store", {0x6001, 0x6042}, 4, 4},
      {"register-offset load, SP-relative store", {0x5C0B, 0x9101}, 3, 3},
      {"branch (untaken here; the refill is the entry's)", {0xD1FE}, 1, 1},
      {"cbz", {0xB110}, 1, 1},
      {"ldm of 3", {0xC80E}, 4, 4},
      {"stm of 2", {0xC006}, 3, 3},
      {"push {r4, lr}", {0xB510}, 3, 3},
      {"pop {r4, pc}", {0xBD10}, 3, 3},
      {"muls", {0x4348}, 1, 1},
      {"mla", {0xFB01, 0x3002}, 2, 2},
      {"umull: worst case", {0xFBA2, 0x0103}, 5, 5},
      {"udiv: worst case", {0xFBB1, 0xF0F2}, 12, 12},
      {"sdiv: worst case", {0xFB91, 0xF0F2}, 12, 12},
      {"literal load from flash waits for the flash", {0x4801}, 2, 4},
      {"ldr.w literal from flash", {0xF8DF, 0x0008}, 2, 4},
      {"literal load in RAM code", {0x4801}, 2, 2, 2, 2, 0x20000100},
      {"32-bit target at a halfword address: one more refill cycle", {0xF240, 0x0001}, 1, 1, 3, 5, 0x08000102},
      {"reply wait, first block: ldrb, cbz", {0x7805, 0xB11D}, 3, 3},
      {"reply wait, second block: adds, cmp, bne", {0x3301, 0x42A3, 0xD1F6}, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::uint8_t> bytes;
    for (std::uint16_t hw : c.code) {
      bytes.push_back(static_cast<std::uint8_t>(hw));
      bytes.push_back(static_cast<std::uint8_t>(hw >> 8));
    }
    const bool in_flash = c.address < sim::kSramBase;
    const auto ws0 = sim::block_cost(bytes, c.address, in_flash, 0, sim::Timing::Cycles);
    const auto ws2 = sim::block_cost(bytes, c.address, in_flash, 2, sim::Timing::Cycles);
    EXPECT_EQ(ws0.cycles, c.cycles_ws0);
    EXPECT_EQ(ws2.cycles, c.cycles_ws2);
    EXPECT_EQ(ws0.taken_entry, c.entry_ws0);
    EXPECT_EQ(ws2.taken_entry, c.entry_ws2);
    const auto plain = sim::block_cost(bytes, c.address, in_flash, 2, sim::Timing::Instructions);
    EXPECT_EQ(plain.cycles, plain.instructions);
    EXPECT_EQ(plain.taken_entry, 0u);
  }
}

}  // namespace
