// Time in the board simulator: the instruction count against a loop's own
// registers, across many engine stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/core/board.h"
#include "sim/analysis/cycle_model.h"
#include "sim/analysis/elf_image.h"
#include "sim/analysis/fast_forward.h"
#include "tests/sim/test_images.h"
#include "tests/support/images.h"

namespace {

using sim_test::image;

sim::RunLimits until(device::Picoseconds when) {
  sim::RunLimits limits;
  limits.until_idle = false;
  limits.until_time = when;
  return limits;
}

// Every run() ends with the engine stopped in front of a block; a block
// counted there but run only after the restart would be counted twice. With
// fast-forward on, whole runs of passes are applied at once: the same counts.
TEST(InstructionCount, EqualsTheLoopsOwnCountAcrossEngineStops) {
  const auto elf = sim::ElfImage::load(image("count"));
  const std::uint32_t loop = elf.find_symbol("count_loop")->value & ~1u;
  for (const bool fast_forward : {false, true}) {
    SCOPED_TRACE(fast_forward ? "fast-forward" : "every pass run");
    sim::Board board(elf);
    board.set_fast_forward(fast_forward);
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
}

// A loop that leaves by itself (1000 passes of subs, bne), then idles: the
// same state and time with and without fast-forward.
TEST(FastForward, LeavesALoopAtTheSamePassAndTime) {
  const auto elf = sim::ElfImage::load(image("idle"));
  sim::Board plain(elf), fast(elf);
  plain.set_fast_forward(false);
  ASSERT_EQ(plain.run({}), sim::RunEnd::Idle);
  ASSERT_EQ(fast.run({}), sim::RunEnd::Idle);
  EXPECT_EQ(fast.stats().instructions, 2001u);
  EXPECT_EQ(fast.stats().instructions, plain.stats().instructions);
  EXPECT_EQ(fast.stats().cycles, plain.stats().cycles);
  EXPECT_EQ(fast.device().now(), plain.device().now());
  EXPECT_EQ(fast.registers().r, plain.registers().r);
  EXPECT_EQ(fast.registers().xpsr, plain.registers().xpsr);
}

// A loop that never leaves, nothing scheduled, no input: the run ends as
// "waiting" at the loop, at the same instruction with and without fast-forward;
// with input still possible, or with a time to run to, it does not.
TEST(Quiescence, EndsARunThatOnlyAnInterruptCouldEnd) {
  const auto elf = sim::ElfImage::load(image("count"));
  const std::uint32_t loop = elf.find_symbol("count_loop")->value & ~1u;
  std::uint64_t instructions[2] = {};
  for (const bool fast_forward : {false, true}) {
    sim::Board board(elf);
    board.set_fast_forward(fast_forward);
    ASSERT_EQ(board.run({}), sim::RunEnd::Waiting);
    EXPECT_EQ(board.waiting_at(), loop);
    EXPECT_LT(board.device().now(), device::milliseconds(1000));
    instructions[fast_forward] = board.stats().instructions;
  }
  EXPECT_EQ(instructions[0], instructions[1]);

  sim::Board board(elf);
  sim::RunLimits limits;
  limits.max_time = device::seconds(2);
  limits.input_may_arrive = [] { return true; };
  EXPECT_EQ(board.run(limits), sim::RunEnd::MaxTime);
  EXPECT_EQ(board.run(until(device::seconds(3))), sim::RunEnd::TimeReached);
}

// Code and data for the loop analysis: code at 0x08000000, a RAM byte at
// 0x20000000, a peripheral at 0x40000000 (not readable by the analysis).
class TestMemory final : public sim::LoopMemory {
 public:
  explicit TestMemory(std::vector<std::uint16_t> code) : code_(std::move(code)) {}
  bool fetch16(std::uint32_t address, std::uint16_t& hw) const override {
    const std::uint32_t index = (address - sim::kFlashBase) / 2;
    if (address < sim::kFlashBase || index >= code_.size()) return false;
    hw = code_[index];
    return true;
  }
  bool load(std::uint32_t address, unsigned size, std::uint32_t& value) const override {
    if (address < sim::kSramBase || address + size > sim::kSramBase + sizeof ram) return false;
    value = 0;
    for (unsigned i = 0; i < size; ++i) value |= std::uint32_t{ram[address - sim::kSramBase + i]} << (8 * i);
    return true;
  }
  std::uint8_t ram[64] = {};

 private:
  std::vector<std::uint16_t> code_;
};

TEST(FastForward, SummarisesOnlyLoopsItCanProve) {
  // The reply wait as compiled: ldrb r5, [r0]; cbz r5, count; cbnz r2, count;
  // ldrb r3, [r0]; movs r3, #1; mov r2, r3; count: adds r3, #1; cmp r3, r4; bne head.
  const std::vector<std::uint16_t> reply_wait = {0x7805, 0xB11D, 0xB912, 0x7803, 0x2301, 0x461A, 0x3301, 0x42A3, 0xD1F6};
  sim::LoopState wait;
  wait.r[0] = sim::kSramBase;
  wait.r[3] = 5;
  wait.r[4] = 20000;
  wait.r[5] = 7;  // a stale value: the load replaces it
  struct Case {
    const char* what;
    std::vector<std::uint16_t> code;
    sim::LoopState state;
    std::uint8_t byte;
    sim::LoopVerdict verdict;
    std::uint64_t same_path_passes = 0;
  };
  sim::LoopState console;  // ldrb r3, [r2]; cmp r3, #49; bne head
  console.r[2] = sim::kSramBase;
  console.r[3] = 0;
  sim::LoopState settled = console;
  settled.r[3] = '2';
  sim::LoopState peripheral = console;
  peripheral.r[2] = 0x40000000;
  const Case cases[] = {
      // r5 settles to the byte after one pass; then the pass at which r3 reaches r4 leaves.
      {"reply wait, first pass", reply_wait, wait, 0, sim::LoopVerdict::NotNow},
      {"reply wait", reply_wait, [&] { auto s = wait; s.r[5] = 0; return s; }(), 0, sim::LoopVerdict::Summarised, 19994},
      {"console wait for '1', another byte there", {0x7813, 0x2B31, 0xD1FC}, settled, '2', sim::LoopVerdict::Summarised,
       sim::kNeverExits},
      {"console wait, the '1' there: the pass leaves", {0x7813, 0x2B31, 0xD1FC}, console, '1', sim::LoopVerdict::NotALoop},
      {"a poll of a peripheral", {0x7813, 0x2B31, 0xD1FC}, peripheral, 0, sim::LoopVerdict::NotALoop},
      {"a store: strb r3, [r2]", {0x7013, 0x2B31, 0xD1FC}, console, 0, sim::LoopVerdict::NotALoop},
      {"a scan: ldrb r3, [r2, r1]; adds r1, #1; cmp r3, #0; beq head",
       {0x5C53, 0x3101, 0x2B00, 0xD0FB}, console, 0, sim::LoopVerdict::NotALoop},
      {"subs r0, #1; bne head: leaves after r0 passes", {0x3801, 0xD1FD},
       [] { sim::LoopState s; s.r[0] = 1000; return s; }(), 0, sim::LoopVerdict::Summarised, 999},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TestMemory memory(c.code);
    memory.ram[0] = c.byte;
    sim::LoopPass pass;
    ASSERT_EQ(sim::summarise_loop(sim::kFlashBase, c.state, memory, pass), c.verdict);
    if (c.verdict == sim::LoopVerdict::Summarised) {
      EXPECT_EQ(pass.same_path_passes, c.same_path_passes);
    }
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
      {"ldmia.w sp!, {r3, r4, r5, lr}", {0xE8BD, 0x4038}, 5, 5},
      {"push.w {r4-r8, lr}", {0xE92D, 0x41F0}, 7, 7},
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

// The high-water mark is measured without writing the firmware's memory: the
// stack below the deepest point main reached still reads as the start-up's
// zeros, as a real board's RAM would.
TEST(StackUse, MeasuredWithoutWritingTheFirmwaresRam) {
  if (!test_support::require_image(test_support::target_image())) return;
  const auto elf = sim::ElfImage::load(test_support::target_image().path);
  sim::Board board(elf);
  ASSERT_EQ(board.run(until(device::milliseconds(20))), sim::RunEnd::TimeReached);  // main waits for "1"
  const sim::StackUse use = board.stack_use();
  ASSERT_GT(use.high_water, 0u);
  ASSERT_LT(use.high_water, use.top - use.bottom);
  const std::uint32_t deepest = use.top - use.high_water;
  for (std::uint32_t at = use.bottom; at < deepest; at += 4)
    ASSERT_EQ(board.read_word(at), 0u) << "stack word at 0x" << std::hex << at;
  EXPECT_FALSE(use.reached_bottom);
}

}  // namespace
