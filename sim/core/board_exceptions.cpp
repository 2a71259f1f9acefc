// The board's exceptions: how the core takes an interrupt, enters its
// handler and returns from it. Unicorn does not model the NVIC, so entry
// happens between two runs of the engine and return in its interrupt hook,
// each as a Cortex-M3 performs it (Armv7-M Architecture Reference Manual,
// DDI 0403E: B1.5.4 exception priorities and preemption, B1.5.6 exception
// entry, B1.5.7 stack alignment on entry, B1.5.8 exception return).
#include <unicorn/unicorn.h>

#include <algorithm>
#include <string>

#include "device/nvic.h"
#include "device/register_names.h"
#include "device/scb.h"
#include "sim/analysis/hex.h"
#include "sim/core/board.h"
#include "sim/core/board_hooks.h"

namespace sim {
namespace {

constexpr unsigned kExceptionEntryCycles = 12;  // the Cortex-M3's interrupt latency, zero-wait-state memory

}  // namespace

std::string exception_title(unsigned number) {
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
  if (number >= 16)
    if (const char* irq = device::irq_name(number - 16)) return std::string(irq) + " interrupt";
  return "exception " + std::to_string(number);
}

void BoardHooks::interrupt(uc_engine*, std::uint32_t intno, void* user) {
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

// The pending interrupt of highest priority, if it may pre-empt what runs:
// PRIMASK masks all, BASEPRI those at or below it, the execution priority
// those not above it (B1.5.4).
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

// Stacks R0-R3, R12, LR, the return address and xPSR on the main stack,
// 8-byte aligned with the padding recorded in bit 9 of the stacked xPSR
// (B1.5.6, B1.5.7); LR becomes EXC_RETURN, IPSR the exception, PC its vector
// read through VTOR.
void Board::enter_exception(unsigned number) {
  flush_cycles();
  const std::uint32_t vtor = device_.scb().vtor();
  const std::uint32_t vector = read_word(vtor + 4 * number);
  const std::uint32_t ipsr = reg(UC_ARM_REG_IPSR) & 0x1FFu;
  const std::uint32_t pc = reg(UC_ARM_REG_PC);
  if ((vector & 1u) == 0) {
    raise_fault("HardFault", exception_title(number) + " taken with vector " + hex(vector) + " (not a Thumb handler)", pc);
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
      report_sp(sp, pc, "on entry to " + exception_title(number) + " at");
      return;
    }
  }
  const std::uint32_t frame[8] = {reg(UC_ARM_REG_R0), reg(UC_ARM_REG_R1),  reg(UC_ARM_REG_R2), reg(UC_ARM_REG_R3),
                                  reg(UC_ARM_REG_R12), reg(UC_ARM_REG_LR), pc & ~1u,         xpsr};
  if (uc_mem_write(uc_, sp, frame, sizeof frame) != UC_ERR_OK) {
    raise_fault("HardFault", "stack overflow on exception entry (SP " + hex(sp) + ")", pc, sp);
    return;
  }
  note_stack_write(sp);  // the frame is the core's store, not the engine's: no hook sees it
  set_reg(UC_ARM_REG_SP, sp);
  set_reg(UC_ARM_REG_LR, ipsr == 0 ? 0xFFFFFFF9u : 0xFFFFFFF1u);
  set_reg(UC_ARM_REG_IPSR, number);
  set_reg(UC_ARM_REG_CPSR, reg(UC_ARM_REG_CPSR));  // refreshes the engine's cached handler-mode flag
  set_reg(UC_ARM_REG_PC, vector | 1u);
  if (on_exception_) [[unlikely]] on_exception_(ExceptionEvent{device_.now(), number, true, pc & ~1u});
  device_.advance_cycles(kExceptionEntryCycles);
  stats_.exception_cycles += kExceptionEntryCycles;
  if (accounting_) [[unlikely]] accounting_->on_exception_entry(number, pc & ~1u, vector & ~1u, kExceptionEntryCycles);
  ++stats_.exceptions_taken;
}

// A branch to EXC_RETURN in handler mode: unstacks the frame, undoes the
// alignment padding and resumes at the stacked return address (B1.5.8).
// A return to the process stack is reported as a fault: the firmware runs on the main stack only.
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
  if (accounting_) [[unlikely]] accounting_->on_exception_return();
  if (number >= 16) device_.nvic().complete(number - 16);
  poll_.repeats = 0;
  if (device_.nvic().wake_pending()) request_stop(Stop::Check);  // tail-chain
}

}  // namespace sim
