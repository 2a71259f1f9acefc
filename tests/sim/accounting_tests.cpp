// The per-block accounting behind --coverage and --profile on a tiny image
// with known outcomes: conditional branches and IT-block conditions taken and
// not taken, skipped IT instructions not executed, and calls, returns and a
// tail call in the calling-context tree, with every instruction accounted for.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "sim/analysis/elf_image.h"
#include "sim/core/block_accounting.h"
#include "sim/core/board.h"
#include "tests/sim/test_images.h"

namespace {

struct Accounted {
  sim::ElfImage elf;
  std::uint32_t at(const char* symbol) const { return elf.find_symbol(symbol)->value & ~1u; }
};

TEST(BlockAccounting, CountsConditionsCallsAndEveryInstruction) {
  const Accounted a{sim::ElfImage::load(sim_test::image("accounting"))};
  for (const bool fast_forward : {true, false}) {
    SCOPED_TRACE(fast_forward ? "fast-forward" : "every pass run");
    sim::Board board(a.elf);
    board.set_fast_forward(fast_forward);
    sim::BlockAccounting& accounting = board.enable_accounting();
    ASSERT_EQ(board.run({}), sim::RunEnd::Idle);
    accounting.finish(board.registers().pc);

    const auto conditions = accounting.conditions();
    struct Expected {
      const char* where;
      std::uint64_t taken, not_taken;
    };
    // r0 after the subtraction: 9..0; "hi" holds for 9..4.
    for (const Expected& e : {Expected{"it_then", 6, 4}, Expected{"it_else", 4, 6}, Expected{"exit_test", 1, 9}}) {
      SCOPED_TRACE(e.where);
      ASSERT_TRUE(conditions.count(a.at(e.where)));
      EXPECT_EQ(conditions.at(a.at(e.where)).taken, e.taken);
      EXPECT_EQ(conditions.at(a.at(e.where)).not_taken, e.not_taken);
    }
    const auto counts = accounting.instruction_counts();
    EXPECT_EQ(counts.at(a.at("it_then")).executions, 6u) << "a skipped IT instruction did not run";
    EXPECT_EQ(counts.at(a.at("it_then")).issued, 10u);
    EXPECT_EQ(counts.at(a.at("exit_test")).executions, 10u);

    std::uint64_t instructions = 0, cycles = 0;
    for (const auto& [address, c] : counts) {
      instructions += c.issued;
      cycles += c.cycles;
    }
    EXPECT_EQ(instructions, board.stats().instructions);
    EXPECT_EQ(cycles, board.stats().cycles);

    // Root -> caller -> leaf twice: once called, once tail-called from its last branch.
    const auto& contexts = accounting.contexts();
    std::uint64_t context_instructions = 0;
    unsigned leaves = 0;
    for (const auto& c : contexts) {
      context_instructions += c.instructions;
      if (c.function != a.at("leaf")) continue;
      ++leaves;
      EXPECT_EQ(c.calls, 1u);
      EXPECT_EQ(contexts[c.parent].function, a.at("caller"));
      EXPECT_TRUE(c.call_site == a.at("call_site") || c.call_site == a.at("tail_site"));
      EXPECT_EQ(c.instructions, 2u);
    }
    EXPECT_EQ(leaves, 2u);
    EXPECT_EQ(context_instructions, board.stats().instructions);
    EXPECT_EQ(accounting.unplaced_instructions(), 0u);
  }
}

}  // namespace
