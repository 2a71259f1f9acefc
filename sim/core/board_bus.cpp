// The board's bus: every peripheral access of the firmware goes to the
// device model here, with the time the core has used handed to the device
// first. A loop that only polls one register skips ahead to the device's next
// event; a write that may raise or unmask an interrupt ends the engine slice
// at the next block; the access trace finds the accessing instruction.
#include <unicorn/unicorn.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "device/stm32f103.h"
#include "device/nvic.h"
#include "sim/analysis/hex.h"
#include "sim/analysis/thumb_store.h"
#include "sim/core/board.h"
#include "sim/core/board_hooks.h"

namespace sim {
namespace {

constexpr std::uint64_t kSliceCycles = 4'000'000;  // engine returns at least this often

}  // namespace

std::uint64_t BoardHooks::mmio_read(uc_engine*, std::uint64_t offset, unsigned size, void* user) {
  auto& r = *static_cast<MmioRegion*>(user);
  return r.board->peripheral_read(r.base + static_cast<std::uint32_t>(offset), size);
}

void BoardHooks::mmio_write(uc_engine*, std::uint64_t offset, unsigned size, std::uint64_t value, void* user) {
  auto& r = *static_cast<MmioRegion*>(user);
  r.board->peripheral_write(r.base + static_cast<std::uint32_t>(offset), size, static_cast<std::uint32_t>(value));
}

bool BoardHooks::bad_access(uc_engine*, uc_mem_type type, std::uint64_t address, int size, std::int64_t, void* user) {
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
  const std::uint64_t idle = cycles_until(when);
  stats_.idle_cycles += idle;
  if (accounting_) [[unlikely]] accounting_->on_idle(idle);
  ++stats_.idle_skips;
  device_.advance_to(when);
  call_on_wait();
}

void Board::call_on_wait() {
  if (!on_wait_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_wait_call_) return;
  next_wait_call_ = now + kWaitCallInterval;
  on_wait_();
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
  const std::uint64_t block = block_origin();
  std::array<std::uint32_t, 16> regs{};
  for (unsigned i = 0; i < 15; ++i) regs[i] = reg(core_register_id(i));
  regs[15] = reg(UC_ARM_REG_APSR);
  const bool same = poll_.address == address && poll_.value == result.value && poll_.block == block &&
                    poll_.events == events && executed_ - poll_.executed <= 64 && poll_.regs == regs;
  poll_.repeats = same ? poll_.repeats + 1 : 0;
  poll_.address = address;
  poll_.value = result.value;
  poll_.block = block;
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
  if (address - device::kFlashInterfaceBase < device::kFlashInterfaceSize) sync_wait_states();
  after_access(address, true);
}

void Board::after_access(std::uint32_t address, bool write) {
  call_on_wait();  // before the slice's end is worked out: a stop it asks for ends the slice at the next block
  update_stop_at();
  const auto events = device_.scheduler().events_run();
  // Events may have raised an interrupt line; NVIC/SCB writes may have unmasked one.
  // Never stop the engine inside an access: it would redo the access when it
  // resumes. The next block boundary ends the slice instead.
  if ((events != events_seen_ && device_.nvic().wake_pending()) || (write && address - device::kCorePrivateBase < device::kCorePrivateSize))
    stop_at_ = cycles_;
  events_seen_ = events;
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

}  // namespace sim
