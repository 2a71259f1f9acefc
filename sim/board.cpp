#include "sim/board.h"

#include <elf.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "device/flash.h"
#include "device/nvic.h"
#include "sim/cycle_model.h"
#include "sim/thumb_store.h"

namespace sim {
namespace {

constexpr std::uint64_t kSliceCycles = 4'000'000;  // engine returns at least this often
constexpr unsigned kExceptionEntryCycles = 12;
constexpr std::size_t kAccessTrace = 16;
constexpr std::uint32_t kVtor = 0xE000ED08;
constexpr std::uint32_t kScsBase = 0xE000E000;
constexpr std::uint32_t kUsart1Base = 0x40013800;
constexpr std::uint32_t kUsart2Base = 0x40004400;
constexpr std::uint32_t kFlashInterface = 0x40022000;

const char* const kIrqNames[device::kIrqCount] = {
    "WWDG", "PVD", "TAMPER", "RTC", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
    "DMAChannel1", "DMAChannel2", "DMAChannel3", "DMAChannel4", "DMAChannel5", "DMAChannel6",
    "DMAChannel7", "ADC", "USB_HP_CAN_TX", "USB_LP_CAN_RX0", "CAN_RX1", "CAN_SCE", "EXTI9_5",
    "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER",
    "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTCAlarm",
    "USBWakeUp"};

std::string exception_name(unsigned number) {
  switch (number) {
    case 0: return "Thread";
    case 1: return "Reset";
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemManage";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVCall";
    case 12: return "DebugMonitor";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: break;
  }
  if (number >= 16 && number - 16 < device::kIrqCount) return std::string(kIrqNames[number - 16]) + " interrupt";
  return "exception " + std::to_string(number);
}

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// The engine's id of r0-r15: r13-r15 do not follow r12 in its numbering.
int core_register_id(unsigned n) {
  if (n < 13) return UC_ARM_REG_R0 + static_cast<int>(n);
  return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_PC;
}

// [start, end) of each run of 1 KiB pages in which the device model decodes an address.
const std::vector<std::pair<std::uint32_t, std::uint32_t>>& decoded_page_runs() {
  static const auto runs = [] {
    constexpr std::uint32_t kPage = 1024;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    auto scan = [&](std::uint32_t from, std::uint32_t to) {
      std::uint32_t start = 0;
      bool open = false;
      for (std::uint32_t page = from; page <= to; page += kPage) {
        bool decoded = false;
        if (page < to)
          for (std::uint32_t off = 0; off < kPage && !decoded; off += 4) decoded = device::Stm32f103::decodes(page + off);
        if (decoded && !open) {
          start = page;
          open = true;
        }
        if (!decoded && open) {
          out.emplace_back(start, page);
          open = false;
        }
      }
    };
    scan(0x40000000, 0x40030000);
    scan(0xE0000000, 0xE0100000);
    return out;
  }();
  return runs;
}

}  // namespace

std::string exception_title(unsigned number) { return exception_name(number); }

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

struct MmioRegion {
  Board* board;
  std::uint32_t base;
};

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

// Engine callbacks: thin trampolines into Board.
struct BoardHooks {
  // The hot path: a flash block seen before, no stop due, main already entered.
  // It stays a leaf without a stack frame; everything else goes to block_slow.
  static void block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user) {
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
    b.cycles_ += info.cycles + (address != b.last_block_end_ ? info.taken_entry : 0u);
    b.last_block_ = address;
    b.last_block_end_ = address + size;
    b.last_block_count_ = info.instructions;
  }
  __attribute__((noinline)) static void block_slow(uc_engine*, std::uint64_t address, std::uint32_t size,
                                                   void* user) {
    auto& b = *static_cast<Board*>(user);
    const Board::BlockInfo info = b.block_info(address, size);
    if (b.resume_rest_at_) [[unlikely]] {
      // The rest of a block a debug stop interrupted: its cycles were charged with the whole block.
      const bool rest = address == *b.resume_rest_at_;
      b.resume_rest_at_.reset();
      b.stop_at_ = b.stop_requested_ ? b.cycles_ : b.resume_stop_at_;
      if (rest) {
        b.executed_ += info.instructions;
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
    b.cycles_ += info.cycles + (by_branch ? info.taken_entry : 0u);
    b.last_block_ = address;
    b.last_block_end_ = address + size;
    b.last_block_count_ = info.instructions;
    if (!b.main_entered_ && (b.main_address_ == 0 || address == b.main_address_)) {
      // The runtime's start-up, which may write all of its sections, is over.
      b.main_entered_ = true;
      if (b.guard_) b.guard_->end_startup();
      b.enter_main();
    }
  }
  // The debugger's stop points (Board::set_debug_hook).
  static void code(uc_engine*, std::uint64_t address, std::uint32_t size, void* user) {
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
    const auto pc = static_cast<std::uint32_t>(address);
    std::uint64_t position;
    if (address == b.last_block_) position = b.executed_ - b.last_block_count_;
    else if (pc == b.next_pc_) position = b.next_position_;
    else position = b.executed_ - b.last_block_count_ + b.position_in_block(pc);
    b.next_pc_ = pc + size;
    b.next_position_ = position + 1;
    if (b.debug_hook_ && b.debug_hook_(pc, position)) {
      // The rest of the block runs, and is counted, when the run resumes.
      b.executed_ = position;
      b.resume_rest_at_ = pc;
      b.resume_stop_at_ = b.stop_at_;  // where the block boundary after it stops, as without the stop
      b.request_stop(Board::Stop::Debug);
    }
  }
  static void watch(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto& b = *static_cast<Board*>(user);
    if (b.watch_hook_)
      b.watch_hook_(static_cast<std::uint32_t>(address), static_cast<unsigned>(size), type == UC_MEM_WRITE);
  }
  static std::uint64_t mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
    auto& r = *static_cast<MmioRegion*>(user);
    return r.board->peripheral_read(r.base + static_cast<std::uint32_t>(offset), size);
  }
  static void mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
    auto& r = *static_cast<MmioRegion*>(user);
    r.board->peripheral_write(r.base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
  }
  static void interrupt(uc_engine*, std::uint32_t intno, void* user) {
    auto& b = *static_cast<Board*>(user);
    const std::uint32_t pc = b.reg(UC_ARM_REG_PC);
    // Exception return: a branch to EXC_RETURN. Intno 8 on the M33 core, 3 (a
    // prefetch abort) on the M3 model, whose cached handler-mode flag lags.
    if ((intno == 8 || intno == 3) && (pc & 0xFFFFFFF0u) == 0xFFFFFFF0u) {
      b.return_from_exception(pc | 1u);
      return;
    }
    switch (intno) {
      case 1: b.raise_fault("UsageFault", "undefined instruction", pc); break;
      case 2: b.raise_fault("SVCall", "SVC instruction (no handler model)", pc); break;
      case 3: b.raise_fault("HardFault", "instruction fetch abort", pc); break;
      case 4: b.raise_fault("BusFault", "data abort", pc); break;
      case 7: b.raise_fault("DebugMonitor", "breakpoint instruction", pc); break;
      default: b.raise_fault("HardFault", "core exception " + std::to_string(intno), pc); break;
    }
  }
  static void guarded_write(uc_engine*, uc_mem_type, std::uint64_t address, int size, std::int64_t, void* user) {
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
  static bool bad_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
    auto& b = *static_cast<Board*>(user);
    const auto addr = static_cast<std::uint32_t>(address);
    const std::uint32_t pc = b.reg(UC_ARM_REG_PC);
    const std::string what = std::to_string(size) + "-byte ";
    switch (type) {
      case UC_MEM_READ_UNMAPPED: b.raise_fault("BusFault", what + "read of unmapped address " + hex(addr), pc, addr); break;
      case UC_MEM_WRITE_UNMAPPED: b.raise_fault("BusFault", what + "write to unmapped address " + hex(addr), pc, addr); break;
      case UC_MEM_FETCH_UNMAPPED: b.raise_fault("HardFault", "instruction fetch from unmapped address " + hex(addr), addr, addr); break;
      case UC_MEM_WRITE_PROT: b.raise_fault("BusFault", what + "write to flash at " + hex(addr), pc, addr); break;
      case UC_MEM_FETCH_PROT: b.raise_fault("HardFault", "instruction fetch from non-executable " + hex(addr), addr, addr); break;
      default: b.raise_fault("BusFault", "bad access at " + hex(addr), pc, addr); break;
    }
    return false;
  }
};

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

void Board::enable_guard() {
  if (guard_) return;
  guard_.emplace(image_, kSramBase, kSramSize, stack_bottom_, stack_top_);
  uc_hook hook;
  if (uc_err e = uc_hook_add(uc_, &hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&BoardHooks::guarded_write), this,
                             kSramBase, kSramBase + kSramSize - 1);
      e != UC_ERR_OK)
    throw SimError(std::string("cannot install the memory guard: ") + uc_strerror(e));
}

// The engine reports an access with its block's start as PC. (A code hook
// would make PC exact, but it also makes the engine leave a block it was asked
// to stop in front of, which the instruction count does not allow for.) So the
// accessing instruction is found by decoding the block with the registers as
// they are at the access, after the previous access's instruction in the same
// pass through the block.
void Board::trace_access(std::uint32_t address, unsigned size, bool write, const device::BusResult& result,
                         std::uint32_t value) {
  const auto start = static_cast<std::uint32_t>(last_block_);
  TraceCursor& c = trace_cursor_;
  if (c.block != start || c.executed != executed_) c = {start, executed_, start, 0xFFFFFFFFu};
  // Several accesses of one instruction (LDM, STM) go up in address; the same
  // address again is a later instruction.
  std::uint32_t from = c.pc;
  if (c.address == address) from += is_wide(static_cast<std::uint16_t>(read_word(c.pc))) ? 4 : 2;
  std::optional<std::uint32_t> found;
  const auto block_size = static_cast<std::uint32_t>(last_block_end_ - last_block_);
  std::vector<std::uint8_t> code(from - start < block_size ? block_size - (from - start) : 0);
  if (!code.empty() && uc_mem_read(uc_, from, code.data(), code.size()) == UC_ERR_OK) {
    std::array<std::uint32_t, 16> regs{};
    for (unsigned i = 0; i < 16; ++i) regs[i] = reg(core_register_id(i));
    found = write ? find_store(code, from, regs, address) : find_load(code, from, regs, address);
  }
  if (found) c.pc = *found;
  c.address = address;
  on_access_(device::BusAccess{device_.now(), address, static_cast<std::uint8_t>(size), write, result.ok, value},
             found.value_or(start));
}

void Board::set_timing(Timing timing) {
  timing_ = timing;
  wait_states_ = ~0u;
  sync_wait_states();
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

std::uint32_t Board::reg(int id) const {
  std::uint32_t value = 0;
  uc_reg_read(uc_, id, &value);
  return value;
}

void Board::set_reg(int id, std::uint32_t value) { uc_reg_write(uc_, id, &value); }

std::uint32_t Board::read_word(std::uint32_t address) const {
  std::uint32_t value = 0;
  const bool in_flash = (address >= kFlashBase && address - kFlashBase <= kFlashSize - 4) || address <= kFlashSize - 4;
  const bool in_ram = address >= kSramBase && address - kSramBase <= kSramSize - 4;
  if (in_flash || in_ram) uc_mem_read(uc_, address, &value, 4);
  return value;
}

void Board::paint_stack(std::uint32_t from, std::uint32_t to) {
  from &= ~3u;
  for (std::uint32_t at = from; at + 4 <= to; at += 4) uc_mem_write(uc_, at, &kStackPaint, 4);
}

void Board::enter_main() {
  if (on_main_entered_) on_main_entered_();
  // The start-up has zeroed the stack and is done with it: paint the part below
  // the stack pointer, so that the high-water mark counts what main uses.
  paint_stack(stack_bottom_, std::clamp(reg(UC_ARM_REG_SP), stack_bottom_, stack_top_));
}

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
  if (slot && slot->instructions) return *slot;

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
  if (slot && main_entered_) *slot = info;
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
  const LoopState now = loop_state();
  const std::uint64_t room = stop_at_ > cycles_ ? stop_at_ - cycles_ - 1 : 0;
  const auto result = ff_.at_head(head, entered_by_branch, now, executed_, cycles_, room, *memory_);
  if (result.drop_head) flash_blocks_[(head >= kFlashBase ? head - kFlashBase : head) / 2].flags &= ~kLoopHead;
  if (!result.skip) return;
  const LoopState& after = result.skip->after;
  for (int i = 0; i < 13; ++i)
    if (after.r[static_cast<std::size_t>(i)] != now.r[static_cast<std::size_t>(i)])
      set_reg(UC_ARM_REG_R0 + i, after.r[static_cast<std::size_t>(i)]);
  if (after.nzcv != now.nzcv) set_reg(UC_ARM_REG_APSR_NZCV, after.nzcv);
  executed_ += result.skip->instructions;
  cycles_ += result.skip->cycles;
}

void Board::sync_wait_states() {
  const unsigned now = timing_ == Timing::Cycles ? device_.flash().latency() : 0;
  if (now == wait_states_) return;
  // Block costs depend on the wait states: work them out again as blocks run.
  wait_states_ = now;
  forget_blocks();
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

void Board::flush_cycles() {
  if (cycles_ > flushed_) {
    device_.advance_cycles(cycles_ - flushed_);
    flushed_ = cycles_;
  }
}

std::uint64_t Board::cycles_until(device::Picoseconds when) const {
  const auto now = device_.now();
  if (when <= now) return 0;
  // HCLK as in force now: a clock switch takes effect at a device event, not at the RCC write.
  const std::uint64_t hclk = std::max<std::uint32_t>(device_.clocks().hclk_hz, 1);
  const unsigned __int128 num = static_cast<unsigned __int128>(when - now) * hclk + device::kPicosecondsPerSecond - 1;
  const auto cycles = num / device::kPicosecondsPerSecond;
  return cycles > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max() / 2
                                                                 : static_cast<std::uint64_t>(cycles);
}

void Board::update_stop_at() {
  device::Picoseconds target = slice_limit_ps_;
  if (auto next = device_.scheduler().next_event_time()) target = std::min(target, *next);
  stop_at_ = std::min(flushed_ + cycles_until(target), cycles_ + kSliceCycles);
  if (stop_requested_) stop_at_ = cycles_;
}

void Board::skip_to(device::Picoseconds when) {
  flush_cycles();
  const auto now = device_.now();
  if (when <= now) return;
  // Idle time is counted in cycles at the HCLK in force, apart from executed instructions.
  stats_.idle_cycles += cycles_until(when);
  ++stats_.idle_skips;
  device_.advance_to(when);
}

std::uint32_t Board::peripheral_read(std::uint32_t address, unsigned size) {
  flush_cycles();
  auto result = device_.read(address, size);
  if (on_access_ && !result.ok) [[unlikely]] trace_access(address, size, false, result, 0);
  if (!result.ok) {
    raise_fault("BusFault", std::to_string(size) + "-byte read of " + hex(address) + ", which no peripheral decodes",
                static_cast<std::uint32_t>(last_block_), address);
    return 0;
  }
  // A loop that only re-reads one register, with every core register unchanged
  // and nothing happening in the device, would spin until the next event:
  // skip there. A loop that counts or touches RAM changes a register and is
  // never skipped, so poll counts of memory stay exact.
  const auto events = device_.scheduler().events_run();
  std::array<std::uint32_t, 16> regs{};
  for (unsigned i = 0; i < 15; ++i) regs[i] = reg(core_register_id(i));
  regs[15] = reg(UC_ARM_REG_APSR);
  const bool same = poll_.address == address && poll_.value == result.value && poll_.block == last_block_ &&
                    poll_.events == events && executed_ - poll_.executed <= 64 && poll_.regs == regs;
  poll_.repeats = same ? poll_.repeats + 1 : 0;
  poll_.address = address;
  poll_.value = result.value;
  poll_.block = last_block_;
  poll_.executed = executed_;
  poll_.regs = regs;
  if (poll_.repeats >= 2) {
    // With nothing scheduled the register can never change: spin to the run's limit.
    const auto next = device_.scheduler().next_event_time().value_or(slice_limit_ps_);
    if (next > device_.now()) {
      skip_to(std::min(next, slice_limit_ps_));
      internal_access_ = true;
      result = device_.read(address, size);
      internal_access_ = false;
    }
    poll_.repeats = 0;
  }
  poll_.events = device_.scheduler().events_run();
  if (on_access_) [[unlikely]] trace_access(address, size, false, result, result.value);
  after_access(address, false);
  return result.value;
}

void Board::peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value) {
  flush_cycles();
  const auto written = device_.write(address, size, value);
  if (on_access_) [[unlikely]] trace_access(address, size, true, written, value);
  if (!written.ok) {
    raise_fault("BusFault", std::to_string(size) + "-byte write of " + hex(value) + " to " + hex(address) +
                                ", which no peripheral decodes",
                static_cast<std::uint32_t>(last_block_), address);
    return;
  }
  poll_.repeats = 0;
  if ((address & ~0x3FFu) == kFlashInterface) sync_wait_states();
  if (on_usart_write_ && ((address & ~0x3FFu) == kUsart1Base || (address & ~0x3FFu) == kUsart2Base)) on_usart_write_();
  after_access(address, true);
}

void Board::after_access(std::uint32_t address, bool write) {
  update_stop_at();
  const auto events = device_.scheduler().events_run();
  // Events may have raised an interrupt line; NVIC/SCB writes may have unmasked one.
  // Never stop the engine inside an access: it would redo the access when it
  // resumes. The next block boundary ends the slice instead.
  if ((events != events_seen_ && device_.nvic().wake_pending()) || (write && address >= kScsBase && address < kScsBase + 0x1000))
    stop_at_ = cycles_;
  events_seen_ = events;
}

bool Board::take_interrupt() {
  if (reg(UC_ARM_REG_PRIMASK) & 1u) return false;
  auto& nvic = device_.nvic();
  if (!nvic.wake_pending()) return false;
  int limit = nvic.execution_priority();
  if (const std::uint32_t basepri = reg(UC_ARM_REG_BASEPRI) & 0xF0u; basepri != 0)
    limit = std::min(limit, static_cast<int>(basepri));
  const auto irq = nvic.take(limit);
  if (!irq) return false;
  enter_exception(16 + *irq);
  return true;
}

void Board::enter_exception(unsigned number) {
  flush_cycles();
  internal_access_ = true;
  const std::uint32_t vtor = device_.read(kVtor, 4).value;
  internal_access_ = false;
  const std::uint32_t vector = read_word(vtor + 4 * number);
  const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  if ((vector & 1u) == 0) {
    raise_fault("HardFault", exception_name(number) + " taken with vector " + hex(vector) + " (not a Thumb handler)", pc);
    return;
  }
  std::uint32_t sp = reg(UC_ARM_REG_SP);
  std::uint32_t xpsr = (reg(UC_ARM_REG_XPSR) & ~0x1FFu) | ipsr | (1u << 24);
  if (sp & 4u) {  // 8-byte aligned frame; bit 9 of the stacked xPSR records the padding
    sp -= 4;
    xpsr |= 1u << 9;
  } else {
    xpsr &= ~(1u << 9);
  }
  sp -= 32;
  if (guard_) {
    if (!guard_->sp_allowed(sp)) {
      report_sp(sp, pc, "on entry to " + exception_name(number) + " at");
      return;
    }
  }
  const std::uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1),  reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
                                  reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), pc & ~1u,         xpsr};
  if (uc_mem_write(uc_, sp, frame, sizeof frame) != UC_ERR_OK) {
    raise_fault("HardFault", "stack overflow on exception entry (SP " + hex(sp) + ")", pc, sp);
    return;
  }
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, ipsr == 0 ? 0xFFFFFFF9u : 0xFFFFFFF1u);
  set_reg(UC_ARM_REG_IPSR, number);
  set_reg(UC_ARM_REG_CPSR, reg(UC_ARM_REG_CPSR));  // refreshes the engine's cached handler-mode flag
  set_reg(UC_ARM_REG_PC, vector | 1u);
  if (on_exception_) [[unlikely]] on_exception_(ExceptionEvent{device_.now(), number, true, pc & ~1u});
  device_.advance_cycles(kExceptionEntryCycles);
  stats_.exception_cycles += kExceptionEntryCycles;
  ++stats_.exceptions_taken;
}

void Board::return_from_exception(std::uint32_t exc_return) {
  const unsigned number = reg(UC_ARM_REG_IPSR) & 0x1FFu;
  if (number == 0 || (exc_return & 0xFu) == 0xDu) {
    raise_fault("UsageFault", "exception return " + hex(exc_return) + " in thread mode or to the process stack",
                static_cast<std::uint32_t>(last_block_));
    return;
  }
  std::uint32_t sp = reg(UC_ARM_REG_SP);
  std::uint32_t frame[8] = {};
  if (uc_mem_read(uc_, sp, frame, sizeof frame) != UC_ERR_OK) {
    raise_fault("HardFault", "exception return with SP " + hex(sp) + " outside RAM", static_cast<std::uint32_t>(last_block_));
    return;
  }
  const std::uint32_t xpsr = frame[7];
  sp += 32 + ((xpsr & (1u << 9)) ? 4u : 0u);
  set_reg(UC_ARM_REG_R0, frame[0]);
  set_reg(UC_ARM_REG_R1, frame[1]);
  set_reg(UC_ARM_REG_R2, frame[2]);
  set_reg(UC_ARM_REG_R3, frame[3]);
  set_reg(UC_ARM_REG_R12, frame[4]);
  set_reg(UC_ARM_REG_LR, frame[5]);
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_XPSR, xpsr & ~(1u << 9));
  set_reg(UC_ARM_REG_IPSR, xpsr & 0x1FFu);
  set_reg(UC_ARM_REG_CPSR, reg(UC_ARM_REG_CPSR));
  set_reg(UC_ARM_REG_PC, frame[6] | 1u);  // resumes the engine there
  if (on_exception_) [[unlikely]] on_exception_(ExceptionEvent{device_.now(), number, false, frame[6] & ~1u});
  if (number >= 16) device_.nvic().complete(number - 16);
  poll_.repeats = 0;
  if (device_.nvic().wake_pending()) request_stop(Stop::Check);  // tail-chain
}

device::Picoseconds Board::limit_time(const RunLimits& limits) const {
  return limits.until_time ? std::min(*limits.until_time, limits.max_time) : limits.max_time;
}

// The core waits: idling in `B .` (thread mode) or asleep in WFI. Skip to
// the next event until an interrupt can be taken; nullopt means run on.
std::optional<RunEnd> Board::idle_or_wait(const RunLimits& limits, bool /*sleeping*/) {
  const auto limit = limit_time(limits);
  for (;;) {
    if (take_interrupt()) return std::nullopt;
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
  stop_requested_ = false;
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

    stop_ = Stop::None;
    events_seen_ = device_.scheduler().events_run();
    update_stop_at();
    if (resume_rest_at_) stop_at_ = cycles_;  // the block hook counts the rest first
    stop_ = Stop::None;
    stop_in_front_pending_ = false;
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
    if (stop_ == Stop::Debug) return RunEnd::Stopped;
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
        raise_fault(exception_name(ipsr), "default handler reached (" + describe(here) + " loops on itself)", here);
        return RunEnd::Fault;
      }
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

void Board::enable_debugging() {
  if (debugging_) return;
  // Installed once, before any block is translated: the engine builds hooks
  // into its translated blocks, and dropping blocks to add one later is
  // either slow (a full flush) or unreliable (a partial one).
  uc_hook h;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void*>(&BoardHooks::code), this, 1, 0) != UC_ERR_OK ||
      uc_hook_add(uc_, &h, UC_HOOK_MEM_READ | UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&BoardHooks::watch), this,
                  kSramBase, kSramBase + kSramSize - 1) != UC_ERR_OK)
    throw SimError("cannot install the debugger's hooks");
  debugging_ = true;
  fast_forward_ = false;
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

void Board::reset_system() {
  reset_requested_ = false;
  resume_rest_at_.reset();
  flush_cycles();
  device_.reset();
  forget_blocks();  // the start-up runs again: no block is in the tables before main
  sync_wait_states();
  ++stats_.resets;
  reset_core();
}

// With any code hook installed, Unicorn 2.0.1 does not put the PC back to the
// start of a block whose block hook stopped the engine: it keeps a stale one,
// from an earlier block, which would then run again (and setting the PC from
// the hook restarts the engine instead of stopping it). So while debugging the
// stop is carried out by the code hook of the block's first instruction, where
// the PC is exact and the instruction does not run.
void Board::stop_in_front(Stop why) {
  if (!debugging_) {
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

StackUse Board::stack_use() const {
  StackUse use;
  use.bottom = stack_bottom_;
  use.top = stack_top_;
  if (!main_entered_) {
    // The paint goes on at main's entry: until then only the live depth is known.
    use.high_water = stack_top_ - std::clamp(reg(UC_ARM_REG_SP), stack_bottom_, stack_top_);
    return use;
  }
  std::uint32_t at = stack_bottom_;
  while (at + 4 <= stack_top_ && read_word(at) == kStackPaint) at += 4;
  use.high_water = stack_top_ - at;
  use.reached_bottom = stack_top_ > stack_bottom_ && at == stack_bottom_;
  return use;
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
