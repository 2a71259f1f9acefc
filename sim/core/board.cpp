#include "sim/core/board.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "device/flash.h"
#include "device/nvic.h"
#include "sim/analysis/cycle_model.h"
#include "sim/analysis/hex.h"
#include "sim/analysis/thumb_store.h"
#include "sim/core/board_hooks.h"

namespace sim {
namespace {

constexpr std::size_t kAccessTrace = 16;  // peripheral accesses kept for a fault report

// [start, end) of each run of 1 KiB pages in which the device model decodes an address.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& decoded_page_runs() {
  // Built from the model's decoded ranges, not by probing every word (a third
  // of a million probes cost milliseconds of every start-up).
  static const auto runs = [] {
    constexpr std::uint64_t kPage = 1024;
    constexpr std::pair<std::uint64_t, std::uint64_t> kWindows[] = {{0x40000000, 0x40030000}, {0xE0000000, 0xE0100000}};
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pages;
    for (const auto& r : device::Stm32f103::decoded_ranges()) {
      for (const auto& [from, to] : kWindows) {
        const std::uint64_t start = std::max<std::uint64_t>(r.base, from), end = std::min<std::uint64_t>(std::uint64_t{r.base} + r.size, to);
        if (start < end) pages.emplace_back(start / kPage * kPage, (end + kPage - 1) / kPage * kPage);
      }
    }
    std::sort(pages.begin(), pages.end());
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& [start, end] : pages) {
      if (!out.empty() && start <= out.back().second) out.back().second = std::max<std::uint32_t>(out.back().second, static_cast<std::uint32_t>(end));
      else out.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(end));
    }
    return out;
  }();
  return runs;
}

}  // namespace

const char* to_string(RunEnd end) {
  switch (end) {
    case RunEnd::Idle: return "idle";
    case RunEnd::TimeReached: return "time";
    case RunEnd::MaxTime: return "max-time";
    case RunEnd::Fault: return "fault";
    case RunEnd::Standby: return "standby";
    case RunEnd::Stopped: return "stopped";
    case RunEnd::Waiting: return "waiting";
  }
  return "?";
}

// Flash and RAM for the loop analysis: code from flash only, data from flash or RAM.
class BoardMemory final : public LoopMemory {
 public:
  explicit BoardMemory(const Board& board) : board_(board) {}
  bool fetch16(std::uint32_t address, std::uint16_t& halfword) const override {
    const std::uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;
    if (offset > kFlashSize - 2) return false;
    halfword = static_cast<std::uint16_t>(board_.flash_[offset] | board_.flash_[offset + 1] << 8);
    return true;
  }
  bool load(std::uint32_t address, unsigned size, std::uint32_t& value) const override {
    const std::uint32_t offset = address >= kFlashBase ? address - kFlashBase : address;
    const bool flash = (address < kFlashSize || address >= kFlashBase) && offset <= kFlashSize - size;
    const bool ram = address >= kSramBase && address - kSramBase <= kSramSize - size;
    if ((!flash && !ram) || (address & (size - 1)) != 0) return false;
    value = 0;
    return uc_mem_read(board_.uc_, address, &value, size) == UC_ERR_OK;
  }

 private:
  const Board& board_;
};

// The hot path: a flash block seen before, no stop due, main already entered.
// It stays a leaf without a stack frame; everything else goes to block_slow.
void BoardHooks::block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
  auto& b = *static_cast<Board*>(user);
  const std::uint64_t offset = address - kFlashBase;
  if (offset >= kFlashSize) [[unlikely]] {
    block_slow(uc, address, size, user);
    return;
  }
  const Board::BlockInfo& info = b.flash_blocks_[offset / 2];
  // Blocks are entered in the table only once main has been entered (see block_info).
  if (info.instructions == 0 || info.flags != 0 || b.cycles_ >= b.stop_at_) [[unlikely]] {
    block_slow(uc, address, size, user);
    return;
  }
  b.executed_ += info.instructions;
  b.block_start_cycles_ = b.cycles_;
  b.cycles_ += info.cycles + (address != b.last_block_end_ ? info.taken_entry : 0u);
  b.last_block_ = address;
  b.last_block_end_ = address + size;
  b.last_block_count_ = info.instructions;
}

__attribute__((noinline)) void BoardHooks::block_slow(uc_engine*, std::uint64_t address, std::uint32_t size,
                                                      void* user) {
  auto& b = *static_cast<Board*>(user);
  const Board::BlockInfo info = b.block_info(address, size);
  if (b.resume_rest_at_) [[unlikely]] {
    // The rest of a block a debug stop interrupted: its cycles were charged with the whole block.
    const bool rest = address == *b.resume_rest_at_;
    b.resume_rest_at_.reset();
    b.rest_charged_ = rest ? b.deferred_cycles_ : 0;
    if (rest) b.cycles_ += b.deferred_cycles_;
    b.deferred_cycles_ = 0;
    b.stop_at_ = b.stop_requested_ ? b.cycles_ : b.resume_stop_at_;
    if (rest) {
      b.executed_ += info.instructions;
      b.rest_block_ = address;
      b.rest_origin_ = b.stop_origin_;
      b.rest_executed_ = b.executed_;
      b.last_block_ = address;
      b.last_block_end_ = address + size;
      b.last_block_count_ = info.instructions;
      return;
    }
  }
  // A block the engine is stopped in front of does not run now and is not
  // counted: it runs, and is counted, when the engine resumes. The first
  // block of a slice always runs, so that every slice makes progress.
  if (info.flags & Board::kSelfLoop) {
    b.stop_in_front(Board::Stop::SelfLoop);
    return;
  }
  if (b.cycles_ >= b.stop_at_ && b.executed_ != b.slice_start_) {
    b.stop_in_front(Board::Stop::Budget);
    return;
  }
  const bool by_branch = address != b.last_block_end_;
  if ((info.flags & Board::kLoopHead) && b.fast_forward_) b.fast_forward(static_cast<std::uint32_t>(address), by_branch);
  b.executed_ += info.instructions;
  b.block_start_cycles_ = b.cycles_;
  b.cycles_ += info.cycles + (by_branch ? info.taken_entry : 0u);
  b.last_block_ = address;
  b.last_block_end_ = address + size;
  b.last_block_count_ = info.instructions;
  if (b.accounting_) [[unlikely]]
    b.accounting_->on_block(static_cast<std::uint32_t>(address), size, info.instructions,
                            info.cycles + (by_branch ? info.taken_entry : 0u), by_branch);
  if (!b.main_entered_ && (b.main_address_ == 0 || address == b.main_address_)) {
    // The runtime's start-up, which may write all of its sections, is over.
    b.main_entered_ = true;
    if (b.guard_) b.guard_->end_startup();
    b.enter_main();
  }
}


Board::Board(const ElfImage& image) : image_(image), flash_(kFlashSize, 0xFF) {
  // The image: every stored byte must lie in flash (the initial data image too).
  bool any = false;
  for (const auto& s : image.segments()) {
    if (s.type != PT_LOAD || s.data.empty()) continue;
    std::uint32_t at = s.paddr;
    if (at < kFlashSize) at += kFlashBase;  // linked at the alias
    if (at < kFlashBase || at - kFlashBase > kFlashSize || kFlashBase + kFlashSize - at < s.data.size())
      throw SimError(image.path() + ": loadable segment at " + hex(s.paddr) + " (" + std::to_string(s.data.size()) +
                     " bytes) is not in flash (" + hex(kFlashBase) + ".." + hex(kFlashBase + kFlashSize - 1) + ")");
    std::copy(s.data.begin(), s.data.end(), flash_.begin() + (at - kFlashBase));
    any = true;
  }
  if (!any) throw SimError(image.path() + ": no loadable contents");
  memory_ = std::make_unique<BoardMemory>(*this);

  flash_blocks_.assign(kFlashSize / 2, BlockInfo{});
  ram_blocks_.assign(kSramSize / 2, BlockInfo{});

  if (uc_err e = uc_open(UC_ARCH_ARM, UC_MODE_THUMB, &uc_); e != UC_ERR_OK)
    throw SimError(std::string("cannot start the CPU emulator: ") + uc_strerror(e));
  // A true Cortex-M3 model (UC_MODE_MCLASS would silently give an M33).
  if (uc_err e = uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3); e != UC_ERR_OK)
    throw SimError(std::string("cannot select the Cortex-M3 model: ") + uc_strerror(e));
  map_memory();

  uc_hook hook;
  uc_hook_add(uc_, &hook, UC_HOOK_BLOCK, reinterpret_cast<void*>(&BoardHooks::block), this, 1, 0);
  block_hook_ = hook;
  uc_hook_add(uc_, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&BoardHooks::interrupt), this, 1, 0);
  uc_hook_add(uc_, &hook, UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void*>(&BoardHooks::bad_access),
              this, 1, 0);

  device_.on_access([this](const device::BusAccess& access) {
    if (internal_access_) return;
    accesses_.push_back(access);
    if (accesses_.size() > kAccessTrace) accesses_.pop_front();
  });
  device_.on_reset_request([this] {
    reset_requested_ = true;
    request_stop(Stop::Reset);
  });

  if (const auto* m = image.find_symbol("main"); m && m->type == STT_FUNC) main_address_ = m->value & ~1u;
  uc_context* context = nullptr;
  uc_context_alloc(uc_, &context);
  uc_context_save(uc_, context);
  initial_context_ = context;
  reset_core();
  watch_stack();
}

Board::~Board() {
  if (initial_context_) uc_context_free(static_cast<uc_context*>(initial_context_));
  if (uc_) uc_close(uc_);
}

void Board::map_memory() {
  auto check = [](uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw SimError(std::string("cannot map ") + what + ": " + uc_strerror(e));
  };
  // Flash and its alias at 0 share one buffer; the core cannot write flash.
  check(uc_mem_map_ptr(uc_, kFlashBase, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "flash");
  check(uc_mem_map_ptr(uc_, 0, kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "flash alias");
  check(uc_mem_map(uc_, kSramBase, kSramSize, UC_PROT_ALL), "SRAM");

  // Peripherals: only the 1 KiB pages the device model decodes, so that any
  // other address is an unmapped access. The pages are the same for every
  // board: found once per process.
  for (const auto& [start, end] : decoded_page_runs()) {
    auto region = std::make_unique<MmioRegion>(MmioRegion{this, start});
    check(uc_mmio_map(uc_, start, end - start, &BoardHooks::mmio_read, region.get(), &BoardHooks::mmio_write,
                      region.get()),
          "peripherals");
    regions_.push_back(std::move(region));
  }
}



void Board::set_timing(Timing timing) {
  timing_ = timing;
  wait_states_ = ~0u;
  sync_wait_states();
}



std::uint32_t Board::reg(int id) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

void Board::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }




void Board::reset_core() {
  uc_context_restore(uc_, static_cast<uc_context*>(initial_context_));
  const std::uint32_t sp = read_word(0), pc = read_word(4);
  stack_top_ = sp;
  if (const auto* s = image_.find_symbol("__initial_sp")) stack_top_ = s->value;
  stack_bottom_ = stack_top_ >= 512 ? stack_top_ - 512 : 0;
  if (const auto* s = image_.find_symbol("Stack_Mem"); s && s->size) {
    stack_bottom_ = s->value;
    stack_top_ = s->value + s->size;
  }
  stack_bottom_ = std::clamp(stack_bottom_, kSramBase, kSramBase + kSramSize);
  stack_top_ = std::clamp(stack_top_, stack_bottom_, kSramBase + kSramSize);
  main_entered_ = false;
  if (guard_) guard_->begin_startup();
  poll_ = {};

  set_reg(UC_ARM_REG_SP, sp & ~3u);
  set_reg(UC_ARM_REG_PC, pc | 1u);
  set_reg(UC_ARM_REG_LR, 0xFFFFFFFFu);
  // Erased flash reads all ones: the core would fetch from 0xFFFFFFFE and lock up.
  if (pc == 0xFFFFFFFFu) raise_fault("HardFault", "reset vector is 0xFFFFFFFF (erased flash): no program to run", pc & ~1u);
  else if ((pc & 1u) == 0) raise_fault("HardFault", "reset vector " + hex(pc) + " is not a Thumb address", pc);
}

Board::BlockInfo Board::block_info(std::uint64_t address, std::uint32_t size) {
  BlockInfo* slot = nullptr;
  const bool in_flash = address < kFlashSize || (address >= kFlashBase && address - kFlashBase < kFlashSize);
  if (in_flash) slot = &flash_blocks_[(address < kFlashSize ? address : address - kFlashBase) / 2];
  else if (address >= kSramBase && address - kSramBase < kSramSize) slot = &ram_blocks_[(address - kSramBase) / 2];
  if (slot && slot->instructions && !until_run_) return *slot;

  std::vector<std::uint8_t> code(size);
  uc_mem_read(uc_, address, code.data(), size);
  const BlockCost cost = block_cost(code, static_cast<std::uint32_t>(address), in_flash, wait_states_, timing_);
  BlockInfo info;
  info.instructions = static_cast<std::uint16_t>(std::max<std::uint32_t>(cost.instructions, 1));
  info.cycles = std::max<std::uint32_t>(cost.cycles, 1);
  info.taken_entry = static_cast<std::uint8_t>(cost.taken_entry);
  // A block that is one unconditional branch to itself (B . / B.W .): an idle loop.
  if (cost.instructions == 1 && size >= 2) {
    const std::uint32_t first = size >= 4 ? (code[0] | code[1] << 8 | std::uint32_t(code[2] | code[3] << 8) << 16)
                                          : (code[0] | code[1] << 8);
    if ((first & 0xFFFF) == 0xE7FE || first == 0xBFFEF7FF) info.flags |= kSelfLoop;
  }
  if (in_flash && !(info.flags & kSelfLoop) && fast_forward_ && may_head_loop(static_cast<std::uint32_t>(address), *memory_))
    info.flags |= kLoopHead;
  // Kept only from main on, so that the hot path need not ask whether the start-up is over.
  if (slot && main_entered_ && !until_run_) *slot = info;
  return info;
}

LoopState Board::loop_state() const {
  // One batch read: the fast-forward asks for this at every arrival at a loop head.
  static constexpr int kIds[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,  UC_ARM_REG_R4,
                                   UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8,  UC_ARM_REG_R9,
                                   UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_APSR};
  std::uint32_t values[15] = {};
  void* pointers[15];
  for (int i = 0; i < 15; ++i) pointers[i] = &values[i];
  uc_reg_read_batch(uc_, const_cast<int*>(kIds), pointers, 15);
  LoopState state;
  std::copy(values, values + 13, state.r.begin());
  state.sp = values[13];
  state.nzcv = values[14] & 0xF0000000u;
  return state;
}

// At the start of a loop head's block, before it is charged: apply as many
// passes as the loop provably makes before the engine has to stop anyway.
void Board::fast_forward(std::uint32_t head, bool entered_by_branch) {
  if (debugging_ && !skip_filter_) return;
  const LoopState now = loop_state();
  const std::uint64_t room = stop_at_ > cycles_ ? stop_at_ - cycles_ - 1 : 0;
  const auto result = ff_.at_head(head, entered_by_branch, now, executed_, cycles_, room, *memory_, skip_filter_);
  if (result.drop_head) flash_blocks_[(head >= kFlashBase ? head - kFlashBase : head) / 2].flags &= ~kLoopHead;
  if (!result.skip) return;
  const LoopState& after = result.skip->after;
  for (int i = 0; i < 13; ++i)
    if (after.r[static_cast<std::size_t>(i)] != now.r[static_cast<std::size_t>(i)])
      set_reg(UC_ARM_REG_R0 + i, after.r[static_cast<std::size_t>(i)]);
  if (after.nzcv != now.nzcv) set_reg(UC_ARM_REG_APSR_NZCV, after.nzcv);
  executed_ += result.skip->instructions;
  cycles_ += result.skip->cycles;
  ++stats_.loop_summaries;
  stats_.summarised_instructions += result.skip->instructions;
  if (accounting_) [[unlikely]]
    accounting_->on_skip(head, result.skip->passes, result.skip->instructions, result.skip->cycles);
  call_on_wait();
}

void Board::sync_wait_states() {
  const unsigned now = timing_ == Timing::Cycles ? device_.flash().latency() : 0;
  if (now == wait_states_) return;
  // Block costs depend on the wait states: work them out again as blocks run.
  wait_states_ = now;
  forget_blocks();
  if (accounting_) accounting_->set_wait_states(now);
}

void Board::forget_blocks() {
  ff_.forget_costs();
  std::fill(flash_blocks_.begin(), flash_blocks_.end(), BlockInfo{});
  std::fill(ram_blocks_.begin(), ram_blocks_.end(), BlockInfo{});
}

void Board::request_stop(Stop why) {
  if (stop_ == Stop::None || why == Stop::Fault || why == Stop::Reset) stop_ = why;
  uc_emu_stop(uc_);
}

void Board::raise_fault(std::string exception, std::string reason, std::uint32_t pc, std::optional<std::uint32_t> address) {
  if (fault_) return;
  Fault f;
  f.exception = std::move(exception);
  f.reason = std::move(reason);
  f.pc = pc & ~1u;
  f.address = address;
  f.registers = registers();
  f.registers.pc = f.pc;
  f.last_accesses.assign(accesses_.begin(), accesses_.end());
  fault_ = std::move(f);
  request_stop(Stop::Fault);
}

CoreRegisters Board::registers() const {
  CoreRegisters r;
  for (int i = 0; i < 13; ++i) r.r[static_cast<std::size_t>(i)] = reg(UC_ARM_REG_R0 + i);
  r.sp = reg(UC_ARM_REG_SP);
  r.lr = reg(UC_ARM_REG_LR);
  r.pc = reg(UC_ARM_REG_PC);
  r.xpsr = reg(UC_ARM_REG_XPSR);
  r.primask = reg(UC_ARM_REG_PRIMASK);
  return r;
}











device::Picoseconds Board::limit_time(const RunLimits& limits) const {
  return limits.until_time ? std::min(*limits.until_time, limits.max_time) : limits.max_time;
}

// The core waits: idling in `B .` (thread mode) or asleep in WFI. Skip to
// the next event until an interrupt can be taken; nullopt means run on.
std::optional<RunEnd> Board::idle_or_wait(const RunLimits& limits, bool sleeping) {
  const auto limit = limit_time(limits);
  for (;;) {
    if (take_interrupt()) return std::nullopt;
    if (stop_when_waiting_) {
      resume_asleep_ = sleeping;
      stop_requested_ = true;
      return std::nullopt;
    }
    const auto next = device_.scheduler().next_event_time();
    if (!next) {
      if (limits.until_idle) return RunEnd::Idle;
      skip_to(limit);
      return limits.until_time && *limits.until_time <= limits.max_time ? RunEnd::TimeReached : RunEnd::MaxTime;
    }
    if (*next >= limit) {
      skip_to(limit);
      return std::nullopt;  // the main loop reports the limit
    }
    skip_to(*next);
    // Idling or asleep: an event (console input at its end, a signal seen) may have asked the run to end.
    if (stop_requested_) return std::nullopt;
  }
}

RunEnd Board::run(const RunLimits& limits) {
  blocks_translated_ = true;  // as far as the debugger's hooks can tell
  stop_requested_ = false;
  stop_when_waiting_ = false;
  const auto limit = limit_time(limits);
  slice_limit_ps_ = limit;
  for (;;) {
    if (fault_) return RunEnd::Fault;
    if (reset_requested_) {
      reset_system();
      continue;
    }
    if (device_.in_standby()) return RunEnd::Standby;
    if (on_slice_) on_slice_();
    if (stop_requested_) return RunEnd::Stopped;
    flush_cycles();
    if (device_.now() >= limit)
      return limits.until_time && *limits.until_time <= limits.max_time ? RunEnd::TimeReached : RunEnd::MaxTime;
    // Resuming inside a block after a debug stop: interrupts wait for its end, as they would have.
    const bool interrupted = !resume_rest_at_ && take_interrupt();
    if (fault_) return RunEnd::Fault;
    if (!interrupted && stop_ == Stop::Budget && quiescent(limits)) {
      waiting_at_ = reg(UC_ARM_REG_PC);
      return RunEnd::Waiting;
    }
    if (std::exchange(resume_asleep_, false) && !interrupted) {
      if (auto end = idle_or_wait(limits, true)) return *end;
      continue;
    }

    stop_ = Stop::None;
    events_seen_ = device_.scheduler().events_run();
    update_stop_at();
    if (resume_rest_at_) stop_at_ = cycles_;  // the block hook counts the rest first
    stop_ = Stop::None;
    stop_in_front_pending_ = false;
    if (auto end = resume_in_it_block()) return *end;
    const std::uint32_t pc = reg(UC_ARM_REG_PC);
    slice_start_ = executed_;
    const uc_err err = uc_emu_start(uc_, pc | 1u, 0xFFFFFFFFull, 0, 0);
    flush_cycles();
    if (guard_ && !fault_) {
      // Stack use without writes below the bottom is seen here, at the slice's end.
      if (const std::uint32_t sp = reg(UC_ARM_REG_SP); !guard_->sp_allowed(sp))
        report_sp(sp, static_cast<std::uint32_t>(last_block_), "in the block at");
    }
    if (fault_) return RunEnd::Fault;
    if (stop_ == Stop::Debug) return it_stop_ ? run_into_it_block() : RunEnd::Stopped;
    if (err != UC_ERR_OK) {
      const std::uint32_t at = reg(UC_ARM_REG_PC);
      if (err == UC_ERR_INSN_INVALID) raise_fault("UsageFault", "undefined instruction", at);
      else raise_fault("HardFault", std::string("CPU emulator stopped: ") + uc_strerror(err), at);
      return RunEnd::Fault;
    }
    if (stop_ == Stop::SelfLoop) {
      const std::uint32_t here = reg(UC_ARM_REG_PC);
      const unsigned ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
      // The loop was stopped before it ran; the engine resumes it as a new block.
      if (ipsr != 0) {
        raise_fault(exception_title(ipsr), "default handler reached (" + describe(here) + " loops on itself)", here);
        return RunEnd::Fault;
      }
      if (accounting_) accounting_->on_idle_loop(here);
      if (auto end = idle_or_wait(limits, false)) return *end;
      continue;
    }
    if (stop_ == Stop::None) {
      // Stopped by the core itself: WFI (or WFE) puts it to sleep.
      const std::uint32_t here = reg(UC_ARM_REG_PC);
      const std::uint32_t before = read_word(here - 4);
      const auto narrow = static_cast<std::uint16_t>(before >> 16);
      if (narrow == 0xBF30 || narrow == 0xBF20 || before == 0x8003F3AFu || before == 0x8002F3AFu) {
        if (device_.wait_for_interrupt() == device::Stm32f103::WfiOutcome::Standby) return RunEnd::Standby;
        if (auto end = idle_or_wait(limits, true)) return *end;
      }
    }
  }
}

// At the end of a slice: nothing is scheduled, no input can come, and the
// core is in a loop that never leaves by itself. The check runs at slice ends
// whether or not fast-forward is on, so both end at the same instruction.
bool Board::quiescent(const RunLimits& limits) {
  if (!limits.until_idle || device_.scheduler().next_event_time()) return false;
  if (limits.input_may_arrive && limits.input_may_arrive()) return false;
  return loop_never_exits(reg(UC_ARM_REG_PC), loop_state(), *memory_);
}



void Board::reset_system() {
  reset_requested_ = false;
  resume_rest_at_.reset();
  deferred_cycles_ = 0;  // the rest of the stopped block never runs
  flush_cycles();
  device_.reset();
  forget_blocks();  // the start-up runs again: no block is in the tables before main
  sync_wait_states();
  ++stats_.resets;
  if (accounting_) accounting_->on_reset();
  reset_core();
}







std::string Board::describe(std::uint32_t address) const {
  std::string text = hex(address);
  if (const auto* s = image_.symbol_containing(address); s && !s->name.empty()) {
    const std::uint32_t start = s->type == STT_FUNC ? (s->value & ~1u) : s->value;
    text += " (" + s->name;
    if (address != start) {
      char off[16];
      std::snprintf(off, sizeof off, "+0x%X", address - start);
      text += off;
    }
    text += ")";
  }
  return text;
}

}  // namespace sim
