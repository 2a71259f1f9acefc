// The board's per-block accounting for coverage and profiles: a block hook
// that charges exactly as the plain one and hands the same figures to the
// accounting. No code hook is used: with one installed the engine no longer
// stops cleanly in front of a block (see board_debug.cpp), so IT blocks'
// conditions are read from the flags at the next block boundary instead.
#include <elf.h>
#include <algorithm>
#include <unicorn/unicorn.h>

#include "sim/core/block_accounting.h"
#include "sim/core/board.h"
#include "sim/core/board_hooks.h"

namespace sim {

// The hot path of BoardHooks::block, plus the accounting.
void BoardHooks::block_accounted(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
  auto& b = *static_cast<Board*>(user);
  const std::uint64_t offset = address - kFlashBase;
  if (offset >= kFlashSize) [[unlikely]] {
    block_slow(uc, address, size, user);
    return;
  }
  const Board::BlockInfo& info = b.flash_blocks_[offset / 2];
  if (info.instructions == 0 || info.flags != 0 || b.cycles_ >= b.stop_at_) [[unlikely]] {
    block_slow(uc, address, size, user);
    return;
  }
  const bool by_branch = address != b.last_block_end_;
  const std::uint32_t cycles = info.cycles + (by_branch ? info.taken_entry : 0u);
  b.executed_ += info.instructions;
  b.cycles_ += cycles;
  b.last_block_ = address;
  b.last_block_end_ = address + size;
  b.last_block_count_ = info.instructions;
  b.accounting_->on_block(static_cast<std::uint32_t>(address), size, info.instructions, cycles, by_branch);
}

BlockAccounting& Board::enable_accounting() {
  if (accounting_) return *accounting_;
  if (debugging_ || executed_ != 0) throw SimError("accounting must be enabled before the run, without the debugger");
  std::vector<std::uint32_t> entries;
  for (const ElfSymbol& s : image_.symbols())
    if (s.type == STT_FUNC && s.value != 0) entries.push_back(s.value & ~1u);
  // Counters for the flash the image stores, not for all of it: less to set up.
  std::size_t extent = 0;
  for (const auto& segment : image_.segments()) {
    if (segment.type != PT_LOAD || segment.data.empty()) continue;
    const std::uint32_t at = segment.paddr < kFlashSize ? segment.paddr : segment.paddr - kFlashBase;
    extent = std::max<std::size_t>(extent, std::size_t{at} + segment.data.size());
  }
  extent = std::min<std::size_t>((extent + 3) & ~std::size_t{3}, flash_.size());
  accounting_ = std::make_unique<BlockAccounting>(std::span<const std::uint8_t>(flash_).first(extent), kFlashBase,
                                                  std::move(entries), read_word(4) & ~1u, timing_);
  accounting_->set_wait_states(wait_states_);
  accounting_->read_flags_with([](void* board) { return static_cast<Board*>(board)->reg(UC_ARM_REG_APSR); }, this);

  uc_hook_del(uc_, static_cast<uc_hook>(block_hook_));
  uc_hook hook;
  uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&BoardHooks::block_accounted), this, 1, 0);
  block_hook_ = hook;
  return *accounting_;
}

}  // namespace sim
