// Where a run spends itself, per translated block of flash: how often each
// block ran, how often a taken branch entered it, how often the block after
// it was entered by a taken branch (which tells a conditional branch at its
// end taken from not taken), the outcome of every conditional instruction of
// an IT block, and a calling-context tree with the instructions, cycles,
// exception-entry and idle cycles spent in each context.
//
// The board feeds it from its block hook with exactly what it charges, and
// from fast-forward with the passes it applies at once, so the counts add up
// to the report's instructions and cycles. Writers (coverage, profiles) turn
// the counts into per-instruction figures with instruction_counts().
//
// Calls are seen at block boundaries: a block ending in BL or BLX enters its
// callee; a block entered at the return address of the innermost call
// returns from it; a branch that is not a call to the first instruction of
// another function is a tail call, which returns where its caller would.
// An exception entry is a call from the interrupted context to the handler,
// and its return ends it (and anything the handler left unreturned).
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/analysis/cycle_model.h"

namespace sim {

class ElfImage;

// The image's Thumb code as [start, end) ranges: from each "$t" mapping
// symbol to the next mapping symbol, so that literal pools ("$d") are left out.
std::vector<std::pair<std::uint32_t, std::uint32_t>> code_ranges(const ElfImage& image);

// A conditional instruction of the code: a conditional branch (B<cond>, CBZ,
// CBNZ) or an instruction of an IT block, with its condition.
struct ConditionalInstruction {
  std::uint32_t address = 0;
  bool in_it_block = false;
  unsigned condition = 0;     // for an IT block's instruction: its condition code (0-15)
  std::uint32_t it = 0;       // and the address of its IT instruction
  bool flags_from_it = true;  // no instruction before it in the block may set the flags
};
std::vector<ConditionalInstruction> conditional_instructions(
    std::span<const std::uint8_t> flash, std::uint32_t flash_base,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& code);
// Whether condition code `cond` passes with the flags of `apsr` (bits 31..28).
bool condition_passed(unsigned cond, std::uint32_t apsr);

class BlockAccounting {
 public:
  // `flash`: the flash contents from its base address `flash_base`;
  // `function_entries`: the first instruction of every function (Thumb bit
  // clear); `root_function`: where the run begins (the reset handler).
  BlockAccounting(std::span<const std::uint8_t> flash, std::uint32_t flash_base,
                  std::vector<std::uint32_t> function_entries, std::uint32_t root_function, Timing timing);

  // A context of the calling-context tree: node 0 is where the run began.
  struct Context {
    std::uint32_t parent = 0;
    std::uint32_t function = 0;   // the callee's (or handler's) first instruction
    std::uint32_t call_site = 0;  // the BL/BLX, branch or interrupted instruction
    unsigned exception = 0;       // the exception number, for a handler's context
    std::uint64_t calls = 0;
    std::uint64_t instructions = 0, cycles = 0;  // spent in this context itself
    std::uint64_t exception_entry_cycles = 0;    // of the entries into this handler
    std::uint64_t idle_cycles = 0;               // time skipped while this context polled or slept
  };

  // One block as it ran, with the flash wait states and timing its cost was computed with.
  struct BlockRecord {
    std::uint32_t address = 0;
    std::uint32_t size = 0;
    unsigned wait_states = 0;
    std::uint64_t runs = 0, branch_entries = 0, next_by_branch = 0;
  };

  // Per instruction address: executions (a skipped instruction of an IT block
  // does not count), issues (it does: as the report counts instructions) and
  // the cycles charged to it (a taken branch's refill is charged to the
  // instruction it enters).
  struct InstructionCount {
    std::uint64_t executions = 0, issued = 0, cycles = 0;
  };
  // A conditional branch or conditional instruction and its outcomes.
  struct Condition {
    std::uint64_t taken = 0, not_taken = 0;
  };

  // ---- Fed by the board --------------------------------------------------
  // The block at `address` ran, charged `cycles`, entered by a taken branch or not.
  void on_block(std::uint32_t address, std::uint32_t size, unsigned instructions, std::uint32_t cycles, bool by_branch) {
    const std::uint32_t offset = address - flash_base_;
    if (offset >= flash_.size()) [[unlikely]] {
      on_block_elsewhere(instructions, cycles);
      return;
    }
    if (pending_it_) [[unlikely]] settle_it();
    Slot& slot = (*slots_)[offset / 2];
    if (slot.size == 0) [[unlikely]] learn(slot, address, size);
    if (slot.it_group) [[unlikely]] pending_it_ = slot.it_group;
    ++slot.runs;
    slot.branch_entries += by_branch;
    if (previous_) previous_->next_by_branch += by_branch;
    if (previous_ && (previous_->flags & kEndsInCall)) [[unlikely]]
      enter(address, previous_end_, previous_call_site(), 0);
    else if (address == return_address_) [[unlikely]]
      leave(address);
    else if ((slot.flags & kFunctionEntry) && by_branch && address != contexts_[current_].function) [[unlikely]]
      tail_call(address);
    history_[history_next_++ % kHistory] = {&slot, by_branch};
    previous_ = &slot;
    previous_end_ = address + size;
    Context& c = contexts_[current_];
    c.instructions += instructions;
    c.cycles += cycles;
  }
  // Fast-forward applies `passes` passes of the loop whose head block is at
  // `head` (about to run): the pass just run, repeated.
  void on_skip(std::uint32_t head, std::uint64_t passes, std::uint64_t instructions, std::uint64_t cycles);
  // How the accounting reads the core's flags (APSR) at a block boundary:
  // the conditions of an IT block are decided by the flags at its IT
  // instruction, which are still in force at the block's end when nothing
  // after the IT instruction in the block may set them.
  void read_flags_with(std::uint32_t (*read)(void*), void* context) {
    read_flags_ = read;
    flags_context_ = context;
  }
  // Exception `number` entered, interrupting the instruction at `interrupted`; handler at `handler`.
  void on_exception_entry(unsigned number, std::uint32_t interrupted, std::uint32_t handler, std::uint32_t cycles);
  void on_exception_return();
  void on_idle(std::uint64_t cycles) { contexts_[current_].idle_cycles += cycles; }
  // The core reached an idle loop (a branch to itself) at `address`: the board
  // idles there instead of running it, so it is executed (once per arrival)
  // without being counted as an issued instruction.
  void on_idle_loop(std::uint32_t address) { ++idle_loops_[address]; }
  // A system reset: the calling context starts again at the root.
  void on_reset();
  // The flash wait states block costs are computed with from now on.
  void set_wait_states(unsigned wait_states);
  // The run ends with the core about to execute `pc`: settles the last block's branch.
  void finish(std::uint32_t pc);

  // ---- Read by the writers ------------------------------------------------
  std::vector<BlockRecord> blocks() const;
  const std::vector<Context>& contexts() const { return contexts_; }
  // Executions and cycles per instruction address.
  std::map<std::uint32_t, InstructionCount> instruction_counts() const;
  // Outcomes of every conditional branch (B<cond>, CBZ, CBNZ) ending a block
  // that ran, and of every IT-block instruction that was reached.
  std::map<std::uint32_t, Condition> conditions() const;
  // Instructions of fast-forwarded passes whose blocks were not known (0 unless something is amiss).
  std::uint64_t unplaced_instructions() const { return unplaced_instructions_; }
  // Instructions and cycles of blocks outside flash (code run from RAM).
  std::uint64_t elsewhere_instructions() const { return elsewhere_instructions_; }
  std::uint64_t elsewhere_cycles() const { return elsewhere_cycles_; }
  Timing timing() const { return timing_; }
  std::span<const std::uint8_t> flash() const { return flash_; }
  std::uint32_t flash_base() const { return flash_base_; }

 private:
  static constexpr std::uint8_t kEndsInCall = 1;
  static constexpr std::uint8_t kFunctionEntry = 2;
  static constexpr std::uint8_t kEndsInCondition = 4;
  static constexpr unsigned kHistory = 64;  // blocks remembered for fast-forward's passes (a pass is at most 32)
  struct Slot {
    std::uint64_t runs = 0, branch_entries = 0, next_by_branch = 0;
    std::uint32_t last_instruction = 0;  // address of the block's last instruction
    std::uint16_t size = 0;              // 0: not yet seen
    std::uint16_t instructions = 0;
    std::uint8_t flags = 0;
    std::uint32_t it_group = 0;          // 1 + index into it_groups_ of the block's decidable IT conditions; 0: none
    std::uint32_t pass = 0;              // for a loop head: 1 + index into passes_ of its last pass; 0: none
  };
  struct Step {
    Slot* slot = nullptr;
    bool by_branch = false;
  };
  struct Frame {
    std::uint32_t context = 0;
    std::uint32_t return_address = 0;  // kNoReturn for an exception's frame
    bool exception = false;
  };
  static constexpr std::uint32_t kNoReturn = 0xFFFFFFFFu;

  void learn(Slot& slot, std::uint32_t address, std::uint32_t size);
  void on_block_elsewhere(unsigned instructions, std::uint32_t cycles);
  std::uint32_t previous_call_site() const { return previous_->last_instruction; }
  std::uint32_t child(std::uint32_t function, std::uint32_t call_site, unsigned exception);
  void enter(std::uint32_t function, std::uint32_t return_address, std::uint32_t call_site, unsigned exception);
  void leave(std::uint32_t address);
  void tail_call(std::uint32_t function);
  void set_return_address();
  void settle_it();

  std::span<const std::uint8_t> flash_;
  std::uint32_t flash_base_;
  std::vector<std::uint32_t> function_entries_;
  Timing timing_;
  std::map<unsigned, std::vector<Slot>> epochs_;  // per flash wait states
  std::vector<Slot>* slots_ = nullptr;
  Slot* previous_ = nullptr;
  std::uint32_t previous_end_ = 0;
  std::array<Step, kHistory> history_{};
  std::uint64_t history_next_ = 0;
  std::vector<Context> contexts_;
  std::unordered_map<std::uint64_t, std::vector<std::uint32_t>> children_;  // by (parent, call site): contexts
  std::vector<std::vector<Step>> passes_;  // per loop head: its last pass
  std::uint64_t unplaced_instructions_ = 0;
  std::map<std::uint32_t, std::uint64_t> idle_loops_;
  std::vector<Frame> frames_;
  std::uint32_t current_ = 0;
  std::uint32_t return_address_ = kNoReturn;  // of the innermost call frame
  std::unordered_map<std::uint32_t, Condition> it_outcomes_;
  std::vector<std::vector<std::pair<std::uint32_t, unsigned>>> it_groups_;  // address, condition code
  std::uint32_t pending_it_ = 0;  // the IT group of the block just run, settled at the next boundary
  std::uint32_t (*read_flags_)(void*) = nullptr;
  void* flags_context_ = nullptr;
  std::uint64_t elsewhere_instructions_ = 0, elsewhere_cycles_ = 0;
};

}  // namespace sim
