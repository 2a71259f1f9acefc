// The Cortex-M3 SysTick timer. The counter is computed from virtual time when it
// is looked at; the only events scheduled are the ticks at which COUNTFLAG rises,
// so that a poll of STK_CTRL can wait for them.
#pragma once

#include <cstdint>
#include <functional>

#include "device/scheduler.h"

namespace device {

class SysTick {
 public:
  // Offsets from 0xE000E010.
  static constexpr std::uint32_t kCTRL = 0x0, kLOAD = 0x4, kVAL = 0x8, kCALIB = 0xC;
  static constexpr std::uint32_t CTRL_ENABLE = 1u << 0, CTRL_TICKINT = 1u << 1, CTRL_CLKSOURCE = 1u << 2,
                                 CTRL_COUNTFLAG = 1u << 16;
  // 1 ms at HCLK/8 = 9 MHz, as the part reports it.
  static constexpr std::uint32_t kCalib = 0x0000'2328;

  // `hclk_hz` gives the core clock now.
  SysTick(Scheduler& scheduler, std::function<std::uint32_t()> hclk_hz);
  ~SysTick();
  SysTick(const SysTick&) = delete;
  SysTick& operator=(const SysTick&) = delete;

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);
  // HCLK has (maybe) changed: the count so far is kept, later ticks run at the new rate.
  void clock_changed();

  // Back door (no side effects).
  std::uint32_t peek(std::uint32_t offset);
  std::uint32_t current_value();
  bool countflag();
  // The SysTick exception (number 15) is pending; the executor takes and clears it.
  bool exception_pending() const { return exception_pending_; }
  void set_exception_pending(bool pending) { exception_pending_ = pending; }

 private:
  std::uint64_t divider() const { return (ctrl_ & CTRL_CLKSOURCE) ? 1 : 8; }
  std::uint64_t ticks_at(Picoseconds t) const;  // ticks since the epoch
  Picoseconds tick_time(std::uint64_t tick) const;
  std::uint32_t value_after(std::uint64_t n) const;  // n ticks after the base
  std::uint64_t next_flag_after(std::uint64_t n) const;  // first flag tick > n after the base, or kNever
  void sync();
  void rebase();
  void start_epoch();
  void schedule_next();

  static constexpr std::uint64_t kNever = ~std::uint64_t{0};

  Scheduler& scheduler_;
  std::function<std::uint32_t()> hclk_hz_;
  std::uint32_t ctrl_ = 0, reload_ = 0;
  bool countflag_ = false;
  bool exception_pending_ = false;
  // While enabled: ticks fall at epoch + ceil(k / rate); the count was base_value_
  // after tick base_tick_, and ticks up to base_tick_ + synced_ have been checked
  // for COUNTFLAG.
  Picoseconds epoch_ = 0;
  std::uint64_t rate_hz_ = 0;  // counter clock numerator (HCLK)
  std::uint64_t rate_div_ = 8;
  std::uint64_t base_tick_ = 0;
  std::uint32_t base_value_ = 0;
  std::uint64_t synced_ = 0;
  Scheduler::EventId event_ = 0;
};

}  // namespace device
