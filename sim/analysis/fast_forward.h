// Fast-forward of poll loops: many passes of a loop applied in one step.
//
// A loop qualifies when one pass from its head is a fixed path of at most 32
// instructions from a small Thumb subset (moves, adds and subtracts, compares,
// logic, shifts, extends, loads, branches) with no store and no peripheral
// access, whose loads read RAM or flash at addresses that do not move, and
// whose registers each either keep a value or advance by a constant per pass.
// Such a loop can only leave by a branch whose outcome changes at a computable
// pass, or by an interrupt, which the board takes only between engine runs;
// nothing else writes RAM (there is no DMA). So k passes leave registers
// advanced by k steps, flags as the last pass sets them, and k times the
// pass's instructions and cycles, exactly as running them would.
//
// The cycles of a pass are not computed here but measured: the board's
// counters at two consecutive arrivals at the head along the same path, the
// first entered by a taken branch, give what a pass entered by the loop's own
// back edge costs; the board's block costs depend only on the blocks run and
// on whether a taken branch entered each.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

namespace sim {

struct LoopState {
  std::array<std::uint32_t, 13> r{};  // r0-r12
  std::uint32_t sp = 0;
  std::uint32_t nzcv = 0;  // APSR bits 31..28
};

// What the loop may read: code (flash) and data (RAM or flash, never peripherals).
class LoopMemory {
 public:
  virtual bool fetch16(std::uint32_t address, std::uint16_t& halfword) const = 0;
  virtual bool load(std::uint32_t address, unsigned size, std::uint32_t& value) const = 0;

 protected:
  ~LoopMemory() = default;
};

inline constexpr std::uint64_t kNeverExits = std::numeric_limits<std::uint64_t>::max();

struct LoopPass {
  unsigned instructions = 0;
  std::array<std::uint32_t, 13> step{};  // per-pass change of r0-r12
  std::uint64_t same_path_passes = 0;    // passes from now that follow this pass's path (kNeverExits: all)
  std::uint64_t path = 0;                // the branch outcomes along the pass, one bit each
  std::uint32_t low = 0, high = 0;       // the code the pass runs lies in [low, high)
};

enum class LoopVerdict {
  Summarised,  // `pass` describes the loop from this state
  NotNow,      // a loop, but not summarisable from this state (a register still settles)
  NotALoop,    // never summarisable from this head
};

// One pass of the loop at `head` from state `now`.
LoopVerdict summarise_loop(std::uint32_t head, const LoopState& now, const LoopMemory& memory, LoopPass& pass);
// True if the loop at `head` never leaves by itself from `now`: only an interrupt ends it.
bool loop_never_exits(std::uint32_t head, const LoopState& now, const LoopMemory& memory);
// Cheap pre-check: a branch back to `head` lies within the next 32 instructions.
bool may_head_loop(std::uint32_t head, const LoopMemory& memory);

// The fast-forward state of one board: the measurement of the loop it runs.
class FastForward {
 public:
  struct Skip {
    std::uint64_t passes = 0, instructions = 0, cycles = 0;
    LoopState after;
  };
  struct Result {
    std::optional<Skip> skip;
    bool drop_head = false;  // not worth asking at this head again
  };
  // At the start of the head's block, before the board charges it:
  // `entered_by_branch`: the block is entered by a taken branch;
  // `instructions`/`cycles` are the board's counters; at most `room` cycles may
  // be charged before the engine has to stop; `may_skip`, if set, is asked
  // about the code a pass runs ([low, high)) before any pass is skipped.
  using SkipFilter = std::function<bool(std::uint32_t low, std::uint32_t high)>;
  Result at_head(std::uint32_t head, bool entered_by_branch, const LoopState& now, std::uint64_t instructions,
                 std::uint64_t cycles, std::uint64_t room, const LoopMemory& memory, const SkipFilter& may_skip = {});
  // The cost of a block changed (flash wait states): measure passes anew.
  void forget_costs();

  std::uint64_t skips() const { return skips_; }
  std::uint64_t skipped_instructions() const { return skipped_instructions_; }

 private:
  struct Arrival {
    std::uint32_t head = 0;
    std::uint64_t instructions = 0, cycles = 0;
    unsigned pass_instructions = 0;
    std::uint64_t path = 0;
    bool entered_by_branch = false;
    bool valid = false;
  };
  // What one pass of a loop's path costs when a taken branch enters its head.
  struct PassCost {
    std::uint32_t head = 0;
    std::uint64_t path = 0;
    unsigned instructions = 0;
    std::uint64_t cycles = 0;
  };
  Arrival last_;
  std::vector<PassCost> costs_;  // one per head
  std::uint32_t fruitless_head_ = 0;
  unsigned fruitless_ = 0;  // arrivals at that head without a skip
  std::uint64_t skips_ = 0, skipped_instructions_ = 0;
};

}  // namespace sim
