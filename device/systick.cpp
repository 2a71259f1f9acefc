/*
 * Models SysTick without an event per tick. ticks_at() turns virtual time into ticks since the
 * epoch, value_after() turns ticks since the base into the counter value, and next_flag_after()
 * finds the next count to 0. A register write first calls rebase(), which fixes the count so far
 * under the old configuration. It then applies the change and calls schedule_next(), which keeps
 * at most one scheduler event, at the next flag tick. That event's sync() raises COUNTFLAG and the
 * exception and schedules the next one.
 */
#include "device/systick.h"

#include "device/register_access.h"
#include "device/time.h"

namespace device {
namespace {
// LOAD is 24 bits wide.
constexpr std::uint32_t kReloadMask = 0x00FF'FFFF;
using u128 = unsigned __int128;
}  // namespace

SysTick::SysTick(Scheduler& scheduler, std::function<std::uint32_t()> hclk_hz)
    : scheduler_(scheduler), hclk_hz_(std::move(hclk_hz)) {}

// A pending event captures `this`, so it is cancelled before the object goes away.
SysTick::~SysTick() {
  if (event_ != 0) scheduler_.cancel(event_);
}

void SysTick::reset() {
  if (event_ != 0) scheduler_.cancel(event_);
  event_ = 0;
  ctrl_ = 0;
  reload_ = 0;
  countflag_ = false;
  exception_pending_ = false;
  base_tick_ = 0;
  base_value_ = 0;
  synced_ = 0;
}

std::uint64_t SysTick::ticks_at(Picoseconds t) const {
  // Rounds down. Example: HCLK at 72 MHz with divider 8 counts at 9 MHz, so 1,000,000 ps after the
  // epoch gives 1,000,000 × 72,000,000 / (10^12 × 8) = 9 ticks.
  if (rate_hz_ == 0 || t <= epoch_) return 0;
  return static_cast<std::uint64_t>(u128(t - epoch_) * rate_hz_ / (u128(kPicosecondsPerSecond) * rate_div_));
}

Picoseconds SysTick::tick_time(std::uint64_t tick) const {
  // The inverse of ticks_at(), rounded up so that the result is never before the tick: tick 9
  // above falls exactly at epoch + 1,000,000 ps. Only schedule_next() calls it, after checking
  // that rate_hz_ is not 0.
  const u128 den = rate_hz_;
  const u128 num = u128(tick) * kPicosecondsPerSecond * rate_div_;
  return epoch_ + static_cast<Picoseconds>((num + den - 1) / den);
}

// Counting down from base_value_: at 0 the next tick reloads; reaching 0 from 1 raises COUNTFLAG.
std::uint32_t SysTick::value_after(std::uint64_t n) const {
  // Example: base_value_ 3 and reload_ 4 (period 5). n = 3 gives 0, n = 4 reloads to 4, and n = 8
  // gives 0 again. With reload_ 0 the counter stays at 0 once it gets there.
  if (n <= base_value_) return static_cast<std::uint32_t>(base_value_ - n);
  if (reload_ == 0) return 0;
  const std::uint64_t period = std::uint64_t{reload_} + 1;
  const std::uint64_t phase = (n - base_value_) % period;
  return phase == 0 ? 0 : static_cast<std::uint32_t>(period - phase);
}

std::uint64_t SysTick::next_flag_after(std::uint64_t n) const {
  // With the same numbers the flag ticks are 3, 8, 13 and so on: n = 0 gives 3, and n = 3 or n = 7
  // gives 8. A base_value_ of 0 makes the first flag wait a full period.
  const std::uint64_t period = reload_ == 0 ? 0 : std::uint64_t{reload_} + 1;
  const std::uint64_t first = base_value_ > 0 ? base_value_ : period;  // a reload of 0 never flags
  if (first == 0) return kNever;
  if (first > n) return first;
  if (period == 0) return kNever;
  return first + ((n - first) / period + 1) * period;
}

// Takes in the ticks up to now: COUNTFLAG and the exception for every count to 0.
void SysTick::sync() {
  if (!(ctrl_ & CTRL_ENABLE)) return;
  const std::uint64_t n = ticks_at(scheduler_.now()) - base_tick_;
  // One check per call: any flag tick in (synced_, n] sets the flag once, however many fell in
  // that span.
  if (next_flag_after(synced_) <= n) {
    countflag_ = true;
    if (ctrl_ & CTRL_TICKINT) exception_pending_ = true;
  }
  synced_ = n;
}

// Makes the count now the new base, before a change of configuration.
void SysTick::rebase() {
  sync();
  // While disabled the count is frozen at base_value_, so the base does not move.
  if (ctrl_ & CTRL_ENABLE) {
    const std::uint64_t k = ticks_at(scheduler_.now());
    base_value_ = value_after(k - base_tick_);
    base_tick_ = k;
  }
  synced_ = 0;
}

// Ticks from now on at the current counter clock; the first falls one period from now.
void SysTick::start_epoch() {
  epoch_ = scheduler_.now();
  // Without a clock callback the rate is 0 and no ticks come. base_value_ is kept as the starting
  // count.
  rate_hz_ = hclk_hz_ ? hclk_hz_() : 0;
  rate_div_ = divider();
  base_tick_ = 0;
  synced_ = 0;
}

void SysTick::schedule_next() {
  // At most one event is pending; each call replaces it.
  if (event_ != 0) scheduler_.cancel(event_);
  event_ = 0;
  if (!(ctrl_ & CTRL_ENABLE) || rate_hz_ == 0) return;
  const std::uint64_t next = next_flag_after(synced_);
  if (next == kNever) return;
  event_ = scheduler_.at(tick_time(base_tick_ + next), [this] {
    // Cleared first so that the schedule_next() below does not cancel the event that is running.
    event_ = 0;
    sync();
    schedule_next();
  });
}

void SysTick::clock_changed() {
  if (!(ctrl_ & CTRL_ENABLE)) return;
  const std::uint64_t hz = hclk_hz_ ? hclk_hz_() : 0;
  if (hz == rate_hz_) return;
  // rebase() counts up to now at the old rate before start_epoch() takes the new one.
  rebase();
  start_epoch();
  schedule_next();
}

std::uint32_t SysTick::current_value() {
  if (!(ctrl_ & CTRL_ENABLE)) return base_value_;
  return value_after(ticks_at(scheduler_.now()) - base_tick_);
}

bool SysTick::countflag() {
  sync();
  return countflag_;
}

std::uint32_t SysTick::peek(std::uint32_t offset) {
  switch (regs::slot(offset)) {
    case kCTRL: return ctrl_ | (countflag() ? CTRL_COUNTFLAG : 0u);
    case kLOAD: return reload_;
    case kVAL: return current_value();
    case kCALIB: return kCalib;
    default: return 0;
  }
}

std::uint32_t SysTick::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t value = peek(offset);
  // The value was taken before the flag is cleared, so this read still reports it.
  if (regs::slot(offset) == kCTRL) countflag_ = false;  // any read of CTRL clears it
  return regs::extract(value, offset, size);
}

void SysTick::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  switch (reg) {
    case kCTRL: {
      // COUNTFLAG and the other bits are not writable.
      const std::uint32_t v = regs::merge(ctrl_, offset, size, value) & (CTRL_ENABLE | CTRL_TICKINT | CTRL_CLKSOURCE);
      // A change of TICKINT alone keeps the epoch. Enabling, disabling or switching the clock
      // source starts a new epoch.
      const bool restart = ((v ^ ctrl_) & (CTRL_ENABLE | CTRL_CLKSOURCE)) != 0;
      rebase();
      ctrl_ = v;
      if (restart) start_epoch();
      break;
    }
    case kLOAD:
      rebase();
      // The new reload takes effect at the next count to 0; the current count carries on.
      reload_ = regs::merge(reload_, offset, size, value) & kReloadMask;
      break;
    case kVAL:  // any write clears the count and COUNTFLAG
      rebase();
      base_value_ = 0;
      countflag_ = false;
      break;
    default: return;
  }
  schedule_next();
}

}  // namespace device
