// The board under a debugger: stops in front of any instruction (the code
// hook), watchpoints on RAM, and reads and writes as a debug probe makes them:
// memory and peripheral registers without the side effects of a core access.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <bit>
#include <vector>

#include "sim/analysis/cycle_model.h"

#include "device/stm32f103.h"
#include "sim/analysis/thumb_store.h"
#include "sim/core/board.h"
#include "sim/core/board_hooks.h"

namespace sim {
namespace {

// The instructions an IT instruction makes conditional (0: `halfword` is not an IT).
unsigned it_block_length(std::uint16_t halfword) {
  if ((halfword & 0xFF00u) != 0xBF00u || (halfword & 0xFu) == 0) return 0;
  return 4 - static_cast<unsigned>(std::countr_zero(halfword & 0xFu));
}

// The instructions of an IT block left to run, the current one included, from the xPSR's IT bits.
unsigned it_block_left(std::uint32_t xpsr) {
  const std::uint32_t state = ((xpsr >> 25) & 3u) | ((xpsr >> 8) & 0xFCu);
  if ((state & 0xFu) == 0) return 0;
  return 4 - static_cast<unsigned>(std::countr_zero(state & 0xFu));
}

}  // namespace

// The debugger's stop points (Board::set_debug_hook).
void BoardHooks::code(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
  auto& b = *static_cast<Board*>(user);
  // A stop already asked for in this slice: the engine ends it before this
  // instruction (a stop in front of this block is carried out here).
  if (b.stop_ != Board::Stop::None) {
    if (b.stop_in_front_pending_) {
      b.stop_in_front_pending_ = false;
      uc_emu_stop(b.uc_);
    }
    return;
  }
  if (b.until_run_) return;  // the debug hook has been asked about this instruction already
  const auto pc = static_cast<std::uint32_t>(address);
  std::uint64_t position;
  if (address == b.last_block_) position = b.executed_ - b.last_block_count_;
  else if (pc == b.next_pc_) position = b.next_position_;
  else position = b.executed_ - b.last_block_count_ + b.position_in_block(pc);
  b.next_pc_ = pc + size;
  b.next_position_ = position + 1;
  if (!b.debug_hook_) return;
  if (position >= b.asked_ahead_.first && position < b.asked_ahead_.second) return;
  bool stop = b.debug_hook_(pc, position);
  if (!stop) {
    // An IT instruction: the hook is not called for the instructions it makes
    // conditional. If it would stop at one of them, the engine stops here and
    // run() takes it there (run_into_it_block).
    std::uint16_t halfword = 0;
    uc_mem_read(b.uc_, pc, &halfword, 2);
    if (const unsigned length = it_block_length(halfword)) {
      b.it_stop_ = b.stop_ahead(pc + 2, position + 1, length);
      stop = b.it_stop_.has_value();
    }
  }
  if (stop) {
    // The rest of the block runs, and is counted, when the run resumes.
    b.stop_origin_ = b.block_origin();
    b.defer_unexecuted_cycles(pc);
    b.executed_ = position;
    b.resume_rest_at_ = pc;
    b.resume_stop_at_ = b.stop_at_;  // where the block boundary after it stops, as without the stop
    b.request_stop(Board::Stop::Debug);
  }
}

std::optional<std::pair<std::uint32_t, std::uint64_t>> Board::stop_ahead(std::uint32_t pc, std::uint64_t position,
                                                                          unsigned count) {
  asked_ahead_ = {position, position + count};
  for (unsigned i = 0; i < count; ++i, ++position) {
    if (debug_hook_(pc, position)) {
      asked_ahead_.second = position;  // it is asked again when the run resumes there
      return std::pair{pc, position};
    }
    std::uint16_t halfword = 0;
    uc_mem_read(uc_, pc, &halfword, 2);
    pc += is_wide(halfword) ? 4 : 2;
  }
  return std::nullopt;
}

// The engine cannot be stopped in front of an instruction inside an IT block
// from a hook, but it stops at an end address there, keeping the IT state in
// the xPSR. The instructions up to it are the rest of a block already charged
// (see resume_rest_at_); none of them is asked about again.
RunEnd Board::run_into_it_block() {
  const auto [target, position] = *it_stop_;
  it_stop_.reset();
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  if (pc != target) {
    until_run_ = true;
    stop_ = Stop::None;
    stop_at_ = cycles_;  // the block hook counts the rest first
    slice_start_ = executed_;
    // A block translated earlier would run past the end address: translated
    // again, it ends there; and dropped after, so that no later run takes it.
    uc_ctl_remove_cache(uc_, pc, target + 4);
    const uc_err err = uc_emu_start(uc_, pc | 1u, target, 0, 0);
    uc_ctl_remove_cache(uc_, pc, target + 4);
    until_run_ = false;
    flush_cycles();
    if (fault_) return RunEnd::Fault;
    if (err != UC_ERR_OK) {
      raise_fault("HardFault", std::string("CPU emulator stopped: ") + uc_strerror(err), reg(UC_ARM_REG_PC));
      return RunEnd::Fault;
    }
  }
  defer_unexecuted_cycles(target);
  executed_ = position;
  resume_rest_at_ = target;
  stop_ = Stop::Debug;
  return RunEnd::Stopped;
}

// Called at a stop in front of `pc`, before the count is set back to it.
void Board::defer_unexecuted_cycles(std::uint32_t pc) {
  const auto start = static_cast<std::uint32_t>(last_block_);
  const bool in_rest = last_block_ == rest_block_ && executed_ == rest_executed_;
  // What entering this block charged: with nothing of it run, all of it (a
  // taken branch's entry too); else its instructions' cycles.
  const std::uint64_t charged =
      in_rest ? rest_charged_
      : pc == start
          ? cycles_ - block_start_cycles_
          : block_info(last_block_, static_cast<std::uint32_t>(last_block_end_ - last_block_)).cycles;
  std::uint64_t executed_part = 0;
  if (pc > start && pc - start < 4096) {
    std::vector<std::uint8_t> code(pc - start);
    const bool in_flash = start < kFlashSize || (start >= kFlashBase && start - kFlashBase < kFlashSize);
    if (uc_mem_read(uc_, start, code.data(), code.size()) == UC_ERR_OK)
      executed_part = block_cost(code, start, in_flash, wait_states_, timing_).cycles;
  }
  // Cycles already handed to the device stay spent.
  deferred_cycles_ = std::min({charged > executed_part ? charged - executed_part : 0, cycles_ - flushed_});
  cycles_ -= deferred_cycles_;
}

// Resuming inside an IT block: the hook is asked about its instructions ahead.
std::optional<RunEnd> Board::resume_in_it_block() {
  if (!debugging_ || !debug_hooks_ || !debug_hook_) return std::nullopt;
  const unsigned left = it_block_left(reg(UC_ARM_REG_XPSR));
  if (left == 0) return std::nullopt;
  it_stop_ = stop_ahead(reg(UC_ARM_REG_PC), executed_, left);
  if (!it_stop_) return std::nullopt;
  if (!resume_rest_at_) resume_rest_at_ = reg(UC_ARM_REG_PC);
  return run_into_it_block();
}

void BoardHooks::watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
  auto& b = *static_cast<Board*>(user);
  if (b.watch_hook_)
    b.watch_hook_(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE);
}

void Board::enable_debugging() {
  if (debugging_) return;
  // The accounting's block boundaries do not survive the debugger's code hook (see stop_in_front).
  if (accounting_) throw SimError("the debugger cannot be used with coverage or profiles");
  // Installed once, before any block is translated: the engine builds hooks
  // into its translated blocks, and dropping blocks to add one later is
  // either slow (a full flush) or unreliable (a partial one).
  add_debug_hooks();
  debugging_ = true;
}

void Board::add_debug_hooks() {
  uc_hook code = 0, access = 0;
  if (uc_hook_add(uc_, &code, UC_HOOK_CODE, reinterpret_cast<void*>(&BoardHooks::code), this, 1, 0) != UC_ERR_OK ||
      uc_hook_add(uc_, &access, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&BoardHooks::watch),
                  this, kSramBase, kSramBase + kSramSize - 1) != UC_ERR_OK)
    throw SimError("cannot install the debugger's hooks");
  debug_hooks_ = {code, access};
}

// Between runs only. Translated blocks carry the hooks they were built with,
// and dropping them all (a full flush) costs as much as a short run: the hooks
// are removed only while no block has been translated with them (a session
// that only continues from reset), and added back with a flush only if blocks
// have been translated without them.
void Board::set_instruction_stops(bool on) {
  if (!debugging_ || on == debug_hooks_.has_value()) return;
  if (!on && blocks_translated_) return;
  if (on) {
    add_debug_hooks();
  } else {
    uc_hook_del(uc_, debug_hooks_->first);
    uc_hook_del(uc_, debug_hooks_->second);
    debug_hooks_.reset();
  }
  if (blocks_translated_) uc_ctl(uc_, UC_CTL_WRITE(UC_CTL_TB_FLUSH, 0));
  blocks_translated_ = false;
}

void Board::load_flash(const std::vector<std::uint8_t>& contents) {
  if (contents.size() != kFlashSize) throw SimError("flash contents of the wrong size");
  const auto main_at = main_address_ >= kFlashBase ? main_address_ - kFlashBase : main_address_;
  if (main_address_ != 0 && (main_at + 16 > kFlashSize ||
                             !std::equal(flash_.begin() + main_at, flash_.begin() + main_at + 16, contents.begin() + main_at)))
    main_address_ = 0;
  std::copy(contents.begin(), contents.end(), flash_.begin());
  forget_blocks();
  reset_core();
}

// Instructions from the start of the current block up to `pc` (Thumb widths).
std::uint32_t Board::position_in_block(std::uint32_t pc) const {
  std::uint32_t count = 0;
  for (auto at = static_cast<std::uint32_t>(last_block_); at < pc; ++count) {
    std::uint16_t hw = 0;
    if (uc_mem_read(uc_, at, &hw, 2) != UC_ERR_OK) break;
    at += is_wide(hw) ? 4 : 2;
  }
  return count;
}

// With any code hook installed, Unicorn 2.0.1 does not put the PC back to the
// start of a block whose block hook stopped the engine: it keeps a stale one,
// from an earlier block, which would then run again (and setting the PC from
// the hook restarts the engine instead of stopping it). So while debugging the
// stop is carried out by the code hook of the block's first instruction, where
// the PC is exact and the instruction does not run.
void Board::stop_in_front(Stop why) {
  if (!debugging_ || !debug_hooks_) {
    request_stop(why);
    return;
  }
  if (stop_ == Stop::None) stop_ = why;
  stop_in_front_pending_ = true;
}

namespace {
bool in_plain_memory(std::uint32_t address) {
  return address < kFlashSize || (address >= kFlashBase && address - kFlashBase < kFlashSize) ||
         (address >= kSramBase && address - kSramBase < kSramSize);
}
}  // namespace

bool Board::debug_read(std::uint32_t address, std::uint32_t size, std::vector<std::uint8_t>& out) {
  out.assign(size, 0);
  // Never through the engine for peripherals: its access would have the read's side effects.
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t at = address + i;
    if (in_plain_memory(at)) {
      if (uc_mem_read(uc_, at, &out[i], 1) != UC_ERR_OK) return false;
    } else if (const auto word = device_.peek(at & ~3u)) {
      out[i] = static_cast<std::uint8_t>(*word >> (8 * (at & 3u)));
    } else {
      return false;
    }
  }
  return true;
}

bool Board::debug_writable(std::uint32_t address, std::uint32_t size) {
  if (address >= kSramBase && address - kSramBase < kSramSize && kSramBase + kSramSize - address >= size) return true;
  for (std::uint32_t i = 0; i < size; ++i)
    if (!device::Stm32f103::decodes(address + i)) return false;
  return true;
}

bool Board::debug_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (size == 0) return true;
  if (!debug_writable(address, size)) return false;
  if (address >= kSramBase && address - kSramBase < kSramSize) {
    uc_mem_write(uc_, address, bytes.data(), size);
    return true;
  }
  // Peripheral registers, with the side effects a probe's write has: one
  // access of the register's width when the write is one, else byte by byte.
  flush_cycles();
  if ((size == 2 || size == 4) && address % size == 0) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < size; ++i) value |= std::uint32_t{bytes[i]} << (8 * i);
    return device_.write(address, size, value).ok;
  }
  for (std::uint32_t i = 0; i < size; ++i)
    if (!device_.write(address + i, 1, bytes[i]).ok) return false;
  return true;
}

}  // namespace sim
