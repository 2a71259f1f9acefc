// The board's RAM as the firmware uses it: the stack's high-water mark (the
// lowest stack word written since main's entry, seen by a write hook on the
// stack: the firmware's memory is never written for it), and the memory
// guard, which stops the run at a write outside the image's objects and
// stack, naming the storing instruction.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "sim/analysis/hex.h"
#include "sim/analysis/thumb_store.h"
#include "sim/core/board.h"
#include "sim/core/board_hooks.h"

namespace sim {

void BoardHooks::guarded_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& b = *static_cast<Board*>(user);
  const auto addr = static_cast<std::uint32_t>(address);
  const MemoryGuard& guard = *b.guard_;
  // Below the stack's bottom lie the objects; a write there with SP below the
  // bottom too is an overflowed stack at work (a push, a frame, a local).
  std::uint32_t sp = 0;
  const bool below = addr < guard.stack_bottom();
  if (below) {
    sp = b.reg(UC_ARM_REG_SP);
    if (!guard.sp_allowed(sp)) {
      b.report_sp(sp, b.store_pc(addr), "at a write to " + hex(addr) + " by");
      return;
    }
  }
  if (guard.write_allowed(addr, static_cast<unsigned>(size))) return;
  const std::string what = std::to_string(size) + "-byte write to " + hex(addr);
  // A push or an exception-style frame just below SP, itself at the bottom: the stack overflows.
  if (below && sp - addr <= 64)
    b.raise_fault("MemoryGuard",
                  "stack overflow: " + what + " below the stack's bottom " + hex(guard.stack_bottom()) + " (SP " +
                      hex(sp) + ")",
                  b.store_pc(addr), addr);
  else
    b.raise_fault("MemoryGuard", what + " outside the image's RAM objects and stack (" + guard.nearest(addr) + ")",
                  b.store_pc(addr), addr);
}

void Board::enable_guard() {
  if (guard_) return;
  guard_.emplace(image_, kSramBase, kSramSize, stack_bottom_, stack_top_);
  uc_hook hook;
  if (uc_err e = uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&BoardHooks::guarded_write), this,
                             kSramBase, kSramBase + kSramSize - 1);
      e != UC_ERR_OK)
    throw SimError(std::string("cannot install the memory guard: ") + uc_strerror(e));
}

std::uint32_t Board::store_pc(std::uint32_t write_address) const {
  const auto start = static_cast<std::uint32_t>(last_block_);
  std::vector<std::uint8_t> code(last_block_end_ - last_block_);
  if (code.empty() || uc_mem_read(uc_, start, code.data(), code.size()) != UC_ERR_OK) return start;
  std::array<std::uint32_t, 16> regs{};
  for (unsigned i = 0; i < 16; ++i) regs[i] = reg(core_register_id(i));
  return find_store(code, start, regs, write_address).value_or(start);
}

void Board::report_sp(std::uint32_t sp, std::uint32_t pc, const std::string& when) {
  raise_fault("MemoryGuard",
              "stack pointer " + hex(sp) + " is " + std::to_string(guard_->stack_bottom() - sp) +
                  " bytes below the stack's bottom " + hex(guard_->stack_bottom()) + " " + when + " " + describe(pc),
              pc, sp);
}

std::uint32_t Board::read_word(std::uint32_t address) const {
  std::uint32_t value = 0;
  const bool in_flash = (address >= kFlashBase && address - kFlashBase <= kFlashSize - 4) || address <= kFlashSize - 4;
  const bool in_ram = address >= kSramBase && address - kSramBase <= kSramSize - 4;
  if (in_flash || in_ram) uc_mem_read(uc_, address, &value, 4);
  return value;
}

void BoardHooks::stack_write(uc_engine*, uc_mem_type, std::uint64_t address, int, std::int64_t, void* user) {
  static_cast<Board*>(user)->note_stack_write(static_cast<std::uint32_t>(address));
}

// Installed with the other hooks, before the first block is translated.
void Board::watch_stack() {
  if (stack_top_ <= stack_bottom_) return;
  uc_hook hook;
  if (uc_err e = uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&BoardHooks::stack_write), this,
                             stack_bottom_, stack_top_ - 1);
      e != UC_ERR_OK)
    throw SimError(std::string("cannot watch the stack: ") + uc_strerror(e));
}

void Board::enter_main() {
  if (on_main_entered_) on_main_entered_();
  // What main uses counts from here: the words from the stack pointer up are in use already.
  stack_low_ = std::clamp(reg(UC_ARM_REG_SP), stack_bottom_, stack_top_) & ~3u;
}

StackUse Board::stack_use() const {
  StackUse use;
  use.bottom = stack_bottom_;
  use.top = stack_top_;
  if (!main_entered_) {
    // The measure starts at main's entry: until then only the live depth is known.
    use.high_water = stack_top_ - std::clamp(reg(UC_ARM_REG_SP), stack_bottom_, stack_top_);
    return use;
  }
  use.high_water = stack_top_ - std::max(stack_low_, stack_bottom_);  // an exception frame may land below
  use.reached_bottom = stack_top_ > stack_bottom_ && stack_low_ <= stack_bottom_;
  return use;
}

}  // namespace sim
