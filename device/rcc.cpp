/*
 * Models the reset and clock control registers, with oscillator start-up and the system clock
 * switch timed through the Scheduler. write() hands CR and CFGR to write_cr and write_cfgr. start,
 * stop and became_ready move each oscillator's RDY bit, and update_pll keeps PLLRDY tied to PLLON
 * and its input. update_switch copies SW into SWS once the chosen source is ready. An event id of
 * 0 means nothing is scheduled, and on_clock_change_ runs on reset, on every CFGR write and when
 * SWS changes.
 */
#include "device/rcc.h"

#include "device/register_access.h"

namespace device {
namespace {

constexpr std::uint32_t kCrReset = 0x0000'0083;  // HSION, HSIRDY, HSITRIM = 16
// The HSITRIM field, bits 3..7, stored as written.
constexpr std::uint32_t kCrTrim = 0xF8;
constexpr std::uint32_t kCfgrWritable = 0x077F'FFF3;  // all but SWS and reserved bits
constexpr std::uint32_t kCfgrPllConfig = 0x003F'0000;  // PLLSRC, PLLXTPRE, PLLMUL
// The ready-interrupt enables. A ready flag in bits 0..4 only rises when its enable, eight bits
// higher, is set.
constexpr std::uint32_t kCirEnables = 0x1F00;
// Writes to the reset and enable registers keep only these bits.
constexpr std::uint32_t kApb2Implemented = 0x5E7D;
constexpr std::uint32_t kApb1Implemented = 0x1AE6'4807;
constexpr std::uint32_t kAhbImplemented = 0x55;
constexpr std::uint32_t kAhbReset = 0x14;  // SRAMEN, FLITFEN
// The reset-cause flags, bits 26..31. They survive a system reset and are cleared only by RMVF.
constexpr std::uint32_t kCsrResetFlags = 0xFC00'0000;
constexpr std::uint32_t kCsrRmvf = 1u << 24;
constexpr std::uint32_t kBdcrLseon = 1u << 0, kBdcrLserdy = 1u << 1, kBdcrLsebyp = 1u << 2,
                        kBdcrRtcsel = 3u << 8, kBdcrRtcen = 1u << 15, kBdcrBdrst = 1u << 16;

// Where each oscillator's ON and RDY bits live, and its ready flag in CIR.
struct OscBits {
  // Start bit within the oscillator's control register.
  std::uint32_t on;
  // Ready bit within the same register.
  std::uint32_t rdy;
  // Ready flag in CIR; its enable is this mask shifted left by 8.
  std::uint32_t cir_flag;
};

}  // namespace

Rcc::Rcc(Scheduler& scheduler, std::function<void()> on_clock_change,
         std::function<void(std::uint32_t, std::uint32_t)> on_reset_lines)
    : scheduler_(scheduler),
      on_clock_change_(std::move(on_clock_change)),
      on_reset_lines_(std::move(on_reset_lines)) {
  // Runs the full reset, so on_clock_change_ is already called once during construction.
  reset();
}

// Leaves the id at 0 whether or not an event was pending, so callers can test it afterwards.
void Rcc::cancel(Scheduler::EventId& id) {
  if (id != 0) scheduler_.cancel(id);
  id = 0;
}

void Rcc::reset() {
  // The LSE belongs to the backup domain and keeps running through a system reset.
  for (int osc = 0; osc < kOscCount; ++osc)
    if (osc != kLse) cancel(osc_event_[osc]);
  cancel(switch_event_);
  // bdcr_ is not touched, so LSEON, LSERDY and the RTC selection outlive a system reset.
  cr_ = kCrReset;
  cfgr_ = 0;
  cir_ = 0;
  apb2rstr_ = 0;
  apb1rstr_ = 0;
  ahbenr_ = kAhbReset;
  apb2enr_ = 0;
  apb1enr_ = 0;
  // Clears LSION and any other non-flag bits but keeps the reset-cause flags.
  csr_ &= kCsrResetFlags;
  if (on_clock_change_) on_clock_change_();
}

std::uint32_t Rcc::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kCR: return cr_;
    case kCFGR: return cfgr_;
    case kCIR: return cir_;
    case kAPB2RSTR: return apb2rstr_;
    case kAPB1RSTR: return apb1rstr_;
    case kAHBENR: return ahbenr_;
    case kAPB2ENR: return apb2enr_;
    case kAPB1ENR: return apb1enr_;
    case kBDCR: return bdcr_;
    case kCSR: return csr_;
    default: return 0;
  }
}

std::uint32_t Rcc::read(std::uint32_t offset, unsigned size) { return regs::extract(peek(offset), offset, size); }

void Rcc::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  const std::uint32_t v = regs::merge(peek(reg), offset, size, value);
  switch (reg) {
    case kCR: write_cr(v); break;
    case kCFGR: write_cfgr(v); break;
    case kCIR:
      // Enables are stored as written. A 1 in bits 16..20 clears ready flags 0..4, so writing bit
      // 18 clears flag bit 2, the HSI ready flag.
      cir_ = (cir_ & ~kCirEnables) | (v & kCirEnables);
      cir_ &= ~((v >> 16) & 0x1Fu);         // LSIRDYC .. PLLRDYC
      if (v & (1u << 23)) cir_ &= ~(1u << 7);  // CSSC
      break;
    case kAPB2RSTR:
      apb2rstr_ = v & kApb2Implemented;
      // The callback receives both reset registers, APB1 first, on each write to either.
      if (on_reset_lines_) on_reset_lines_(apb1rstr_, apb2rstr_);
      break;
    case kAPB1RSTR:
      apb1rstr_ = v & kApb1Implemented;
      if (on_reset_lines_) on_reset_lines_(apb1rstr_, apb2rstr_);
      break;
    case kAHBENR: ahbenr_ = v & kAhbImplemented; break;
    case kAPB2ENR: apb2enr_ = v & kApb2Implemented; break;
    case kAPB1ENR: apb1enr_ = v & kApb1Implemented; break;
    case kBDCR: {
      if (v & kBdcrBdrst) {  // backup-domain reset: everything but BDRST cleared
        stop(kLse);
        bdcr_ = kBdcrBdrst;
        break;
      }
      // LSERDY is carried over and cleared only by stop(). RTCSEL is kept here and may be filled
      // in below.
      std::uint32_t next = bdcr_ & (kBdcrLserdy | kBdcrRtcsel);
      // LSEBYP follows the write only while LSE is both off and not ready; otherwise it keeps its
      // value.
      if (!(bdcr_ & (kBdcrLseon | kBdcrLserdy))) next = (next & ~kBdcrLsebyp) | (v & kBdcrLsebyp);
      else next |= bdcr_ & kBdcrLsebyp;
      if (!(bdcr_ & kBdcrRtcsel)) next |= v & kBdcrRtcsel;  // selectable once per backup-domain reset
      next |= v & (kBdcrLseon | kBdcrRtcen);
      const bool was_on = bdcr_ & kBdcrLseon;
      bdcr_ = next;
      // start and stop run after bdcr_ is assigned, because stop clears LSERDY in bdcr_. Assigning
      // next afterwards would restore it.
      if (!was_on && (v & kBdcrLseon)) start(kLse);
      if (was_on && !(v & kBdcrLseon)) stop(kLse);
      break;
    }
    case kCSR: {
      // RMVF clears all reset-cause flags and is itself not stored.
      if (v & kCsrRmvf) csr_ &= ~kCsrResetFlags;
      const bool was_on = csr_ & 1u;
      csr_ = (csr_ & ~1u) | (v & 1u);
      // Bit 0 is LSION. As for BDCR, start and stop act on the already updated csr_.
      if (!was_on && (v & 1u)) start(kLsi);
      if (was_on && !(v & 1u)) stop(kLsi);
      break;
    }
    default: break;
  }
}

// Bits outside the reset-cause flags are ignored.
void Rcc::add_reset_flags(std::uint32_t csr_flags) { csr_ |= csr_flags & kCsrResetFlags; }

// ---- oscillators ------------------------------------------------------------

static OscBits osc_bits(int osc) {
  // Cases 0..2 give CR bits, while 3 and the default give positions in CSR and BDCR. That is why
  // start, stop and became_ready pick the register themselves.
  switch (osc) {
    case 0: return {Rcc::CR_HSION, Rcc::CR_HSIRDY, 1u << 2};
    case 1: return {Rcc::CR_HSEON, Rcc::CR_HSERDY, 1u << 3};
    case 2: return {Rcc::CR_PLLON, Rcc::CR_PLLRDY, 1u << 4};
    case 3: return {1u << 0, 1u << 1, 1u << 0};  // CSR LSION/LSIRDY
    default: return {1u << 0, 1u << 1, 1u << 1};  // BDCR LSEON/LSERDY
  }
}

void Rcc::start(Osc osc) {
  if (osc == kPll) {
    update_pll();
    return;
  }
  std::uint32_t& reg = osc == kLsi ? csr_ : osc == kLse ? bdcr_ : cr_;
  // A source that is already ready or already starting keeps its state, so repeated ON writes do
  // not restart the start-up delay.
  if ((reg & osc_bits(osc).rdy) || osc_event_[osc] != 0) return;
  osc_event_[osc] = scheduler_.after(kOscillatorStartup, [this, osc] { became_ready(osc); });
}

void Rcc::stop(Osc osc) {
  // RDY falls at once, with no delay.
  cancel(osc_event_[osc]);
  std::uint32_t& reg = osc == kLsi ? csr_ : osc == kLse ? bdcr_ : cr_;
  reg &= ~osc_bits(osc).rdy;
  if (osc == kHsi || osc == kHse) update_pll();  // the PLL loses its input
}

void Rcc::became_ready(Osc osc) {
  // Cleared first so that later start and cancel calls see no outstanding event.
  osc_event_[osc] = 0;
  const OscBits bits = osc_bits(osc);
  std::uint32_t& reg = osc == kLsi ? csr_ : osc == kLse ? bdcr_ : cr_;
  reg |= bits.rdy;
  if (cir_ & (bits.cir_flag << 8)) cir_ |= bits.cir_flag;  // flags rise only when enabled
  // The PLL may have been waiting for this input, and a pending SW may now name a ready source.
  if (osc == kHsi || osc == kHse) update_pll();
  update_switch();
}

// PLLRDY: rises kOscillatorStartup after PLLON is set with its input ready; falls
// at once when PLLON is cleared or the input stops.
void Rcc::update_pll() {
  const bool on = cr_ & CR_PLLON;
  // PLLSRC set takes HSE, otherwise HSI.
  const bool input_ready = (cfgr_ & CFGR_PLLSRC) ? (cr_ & CR_HSERDY) : (cr_ & CR_HSIRDY);
  if (!on || !input_ready) {
    cancel(osc_event_[kPll]);
    cr_ &= ~CR_PLLRDY;
    return;
  }
  // A PLL already ready or already starting is left alone.
  if (!(cr_ & CR_PLLRDY) && osc_event_[kPll] == 0)
    osc_event_[kPll] = scheduler_.after(kOscillatorStartup, [this] { became_ready(kPll); });
}

bool Rcc::ready(Source source) const {
  switch (source) {
    case Source::Hsi: return cr_ & CR_HSIRDY;
    case Source::Hse: return cr_ & CR_HSERDY;
    case Source::Pll: return cr_ & CR_PLLRDY;
  }
  return false;
}

bool Rcc::used_by_sysclk(Source source) const {
  // Both SW, the requested source, and SWS, the current one, count, and a PLL in either counts its
  // input too. With SW = 2 and PLLSRC set, HSE is in use. A field value of 3 counts as nothing.
  const Source pll_input = (cfgr_ & CFGR_PLLSRC) ? Source::Hse : Source::Hsi;
  const auto uses = [&](std::uint32_t field) {
    if (field > 2) return false;
    const auto s = static_cast<Source>(field);
    return s == source || (s == Source::Pll && pll_input == source);
  };
  return uses(cfgr_ & 3u) || uses((cfgr_ >> 2) & 3u);
}

// ---- system clock switch ------------------------------------------------------

void Rcc::update_switch() {
  const std::uint32_t sw = cfgr_ & 3u;
  const std::uint32_t sws = (cfgr_ >> 2) & 3u;
  // No switch is scheduled while the selected source is not ready; became_ready calls back in here
  // once it is.
  if (sw == 3 || sw == sws || !ready(static_cast<Source>(sw))) {  // SW = 11 is not allowed: no switch
    cancel(switch_event_);
    return;
  }
  // A switch already scheduled to the same target keeps its time, so repeated CFGR writes do not
  // delay it.
  if (switch_event_ != 0 && switch_target_ == sw) return;
  cancel(switch_event_);
  switch_target_ = sw;
  switch_event_ = scheduler_.after(kClockSwitchTime, [this] {
    switch_event_ = 0;
    // Rechecked when the event fires, since SW may have changed or the source may have stopped in
    // between.
    if ((cfgr_ & 3u) == switch_target_ && ready(static_cast<Source>(switch_target_))) {
      cfgr_ = (cfgr_ & ~0xCu) | (switch_target_ << 2);
      if (on_clock_change_) on_clock_change_();
    }
  });
}

// The silicon switches within a few clock cycles, faster than the core can
// turn the old source off. So when software selects a new, ready source and then
// stops the old one (as a de-initialisation does), the switch completes first.
void Rcc::finish_pending_switch() {
  if (switch_event_ == 0) return;
  cancel(switch_event_);
  // The target is applied without checking readiness again.
  cfgr_ = (cfgr_ & ~0xCu) | (switch_target_ << 2);
  if (on_clock_change_) on_clock_change_();
}

void Rcc::write_cr(std::uint32_t v) {
  constexpr std::uint32_t kOnBits = CR_HSION | CR_HSEON | CR_PLLON;
  // Clearing any ON bit first completes a pending switch. SWS then already names the new source
  // when used_by_sysclk decides below whether the old one may stop.
  if (cr_ & ~v & kOnBits) finish_pending_switch();

  const std::uint32_t old = cr_;
  std::uint32_t next = old;
  next = (next & ~kCrTrim) | (v & kCrTrim);
  next = (next & ~CR_CSSON) | (v & CR_CSSON);
  // HSEBYP follows the write only while HSE is both off and not ready.
  if (!(old & (CR_HSEON | CR_HSERDY))) next = (next & ~CR_HSEBYP) | (v & CR_HSEBYP);  // only while HSE is off

  // An oscillator cannot be stopped while it drives SYSCLK or is selected to.
  const auto apply_on = [&](std::uint32_t bit, Source source) {
    // Setting an ON bit always succeeds, but clearing is refused while SW or SWS needs the source.
    // With SW = SWS = HSI, writing HSION = 0 leaves it set.
    if (v & bit) next |= bit;
    else if (!used_by_sysclk(source)) next &= ~bit;
  };
  apply_on(CR_HSION, Source::Hsi);
  apply_on(CR_HSEON, Source::Hse);
  apply_on(CR_PLLON, Source::Pll);
  cr_ = next;

  const auto transition = [&](std::uint32_t bit, Osc osc) {
    // Acts only on the change between old and new CR, so rewriting the same ON bit does nothing.
    if (!(old & bit) && (next & bit)) start(osc);
    if ((old & bit) && !(next & bit)) stop(osc);
  };
  transition(CR_HSION, kHsi);
  transition(CR_HSEON, kHse);
  transition(CR_PLLON, kPll);
  // Called even when PLLON did not change, so the PLL also follows the state of its input.
  update_pll();
  update_switch();
}

void Rcc::write_cfgr(std::uint32_t v) {
  std::uint32_t next = (cfgr_ & ~kCfgrWritable) | (v & kCfgrWritable);
  // PLLSRC, PLLXTPRE and PLLMUL keep their old values while PLLON is set; the other fields still
  // change.
  if (cr_ & CR_PLLON) next = (next & ~kCfgrPllConfig) | (cfgr_ & kCfgrPllConfig);  // locked while the PLL runs
  cfgr_ = next;
  // Called on every CFGR write, since prescaler changes alter the clock tree even without a
  // switch.
  if (on_clock_change_) on_clock_change_();
  update_pll();
  update_switch();
}

ClockTree Rcc::clocks() const {
  std::uint64_t sysclk = kHsiHz;
  switch (system_clock_source()) {
    case Source::Hsi: sysclk = kHsiHz; break;
    case Source::Hse: sysclk = kHseHz; break;
    case Source::Pll: {
      const std::uint64_t input =
          (cfgr_ & CFGR_PLLSRC) ? kHseHz / ((cfgr_ & CFGR_PLLXTPRE) ? 2 : 1) : kHsiHz / 2;
      const std::uint32_t field = (cfgr_ >> 18) & 0xFu;
      sysclk = input * (field >= 15 ? 16 : field + 2);
      break;
    }
  }
  const std::uint32_t hpre = (cfgr_ >> 4) & 0xFu;
  static constexpr std::uint32_t kAhbDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
  // HPRE values below 8 leave HCLK at SYSCLK; 9 divides by 4 and 15 by 512.
  const std::uint64_t hclk = hpre < 8 ? sysclk : sysclk / kAhbDiv[hpre - 8];
  // PPRE values below 4 pass HCLK through; 4 halves it, 5 divides by 4 and 7 by 16.
  const auto apb = [&](std::uint32_t ppre) { return ppre < 4 ? hclk : hclk >> (ppre - 3); };
  ClockTree tree;
  // Computed in 64 bits, then narrowed to 32.
  tree.sysclk_hz = static_cast<std::uint32_t>(sysclk);
  tree.hclk_hz = static_cast<std::uint32_t>(hclk);
  tree.pclk1_hz = static_cast<std::uint32_t>(apb((cfgr_ >> 8) & 7u));
  tree.pclk2_hz = static_cast<std::uint32_t>(apb((cfgr_ >> 11) & 7u));
  return tree;
}

}  // namespace device
