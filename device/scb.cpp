/*
 * Models the Cortex-M3 system control registers over state shared with the Nvic and SysTick it is
 * given: ICSR is assembled on every read from their pending and active state, and ICSR writes and
 * AIRCR's PRIGROUP are pushed back into them. read and write go through peek and the regs helpers,
 * so byte and halfword accesses see or change only their own lanes. The fault status registers are
 * filled by the executor through record_fault and set_fault_addresses and cleared by software
 * writing ones. reset restores the reset values and reapplies PRIGROUP 0 to the Nvic.
 */
#include "device/scb.h"

#include "device/nvic.h"
#include "device/register_access.h"
#include "device/systick.h"

namespace device {
namespace {
// STKALIGN reads as set: the executors always align exception frames to 8 bytes.
constexpr std::uint32_t kCcrReset = 0x0000'0200;
constexpr std::uint32_t kCcrWritable = 0x0000'031B;
// One mask per SHPR word, where byte n of word k holds exception 4 + 4k + n; only top nibbles are
// kept, so bytes for exceptions 7 to 10, 12 and 13 always read 0.
constexpr std::uint32_t kShprImplemented[3] = {0x00F0'F0F0, 0xF000'0000, 0xF0F0'0000};
constexpr std::uint32_t kShcsrWritable = 0x0007'FD8B;
constexpr std::uint32_t kCfsrImplemented = 0x030F'BFBB;
constexpr std::uint32_t kHfsrImplemented = 0xC000'0002;
constexpr std::uint32_t kSysTickException = 15;
}  // namespace

Scb::Scb(Nvic& nvic, SysTick& systick, std::function<void()> reset_request)
    : nvic_(nvic), systick_(systick), reset_request_(std::move(reset_request)) {}

void Scb::reset() {
  vtor_ = prigroup_ = scr_ = 0;
  ccr_ = kCcrReset;
  for (auto& r : shpr_) r = 0;
  shcsr_ = cfsr_ = hfsr_ = dfsr_ = mmfar_ = bfar_ = afsr_ = 0;
  pendsv_pending_ = nmi_pending_ = false;
  // The Nvic keeps its own copy of the grouping, so it is reset here as well; otherwise its
  // priority comparisons would keep using the old PRIGROUP.
  nvic_.set_prigroup(0);
}

std::uint8_t Scb::system_priority(unsigned exception) const {
  if (exception < 4 || exception > 15) return 0;
  const unsigned index = exception - 4;
  // Example: SysTick (15) gives index 11, word 2, shift 24, which is the top byte of SHPR3.
  return static_cast<std::uint8_t>(shpr_[index / 4] >> ((index % 4) * 8));
}

std::uint32_t Scb::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kCPUID: return kCpuid;
    case kICSR: {
      // If several active interrupts share the execution priority, the highest-numbered one is
      // reported, because each later match overwrites value.
      std::uint32_t value = 0;
      // VECTACTIVE: the running device handler (the active one of highest group priority).
      for (unsigned irq = 0; irq < Nvic::kChannels; ++irq)
        if (nvic_.active(irq) && nvic_.group_priority(irq) == nvic_.execution_priority()) value = 16 + irq;
      // VECTPENDING is the highest-priority pending device interrupt, unless SysTick is pending at
      // an equal or lower value, in which case SysTick wins. For example, SysTick at 0x40 beats
      // IRQ 38 at 0x80, giving 15. The expression pending - 16 turns the vector back into an
      // interrupt number.
      unsigned pending = 0;
      if (const auto irq = nvic_.highest_pending()) pending = 16 + *irq;
      if (systick_.exception_pending() &&
          (pending == 0 || system_priority(kSysTickException) <= nvic_.priority(pending - 16)))
        pending = kSysTickException;
      value |= pending << 12;
      if (nvic_.any_pending()) value |= 1u << 22;  // ISRPENDING
      if (systick_.exception_pending()) value |= ICSR_PENDSTSET;
      if (pendsv_pending_) value |= ICSR_PENDSVSET;
      if (nmi_pending_) value |= ICSR_NMIPENDSET;
      return value;
    }
    case kVTOR: return vtor_;
    case kAIRCR: return (kAircrReadKey << 16) | (prigroup_ << 8);  // little-endian: ENDIANNESS 0
    case kSCR: return scr_;
    case kCCR: return ccr_;
    case kSHPR1: return shpr_[0];
    case kSHPR2: return shpr_[1];
    case kSHPR3: return shpr_[2];
    case kSHCSR: return shcsr_;
    case kCFSR: return cfsr_;
    case kHFSR: return hfsr_;
    case kDFSR: return dfsr_;
    case kMMFAR: return mmfar_;
    case kBFAR: return bfar_;
    case kAFSR: return afsr_;
    default: return 0;
  }
}

// The whole register is rebuilt through peek before the accessed bytes are extracted, so even a
// byte read of ICSR reflects current Nvic and SysTick state.
std::uint32_t Scb::read(std::uint32_t offset, unsigned size) { return regs::extract(peek(offset), offset, size); }

void Scb::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  // For the set, clear and write-one-to-clear registers, only bits in bytes covered by this access
  // act, so unwritten bytes leave state alone.
  const std::uint32_t lanes = regs::lanes_only(offset, size, value);
  switch (reg) {
    case kICSR:  // set/clear bits: only the written lanes act
      // When a set bit and its clear bit are both written, set wins because the clear is in the
      // else branch. An ICSR write can set NMI pending but never clear it.
      if (lanes & ICSR_PENDSTSET) systick_.set_exception_pending(true);
      else if (lanes & ICSR_PENDSTCLR) systick_.set_exception_pending(false);
      if (lanes & ICSR_PENDSVSET) pendsv_pending_ = true;
      else if (lanes & ICSR_PENDSVCLR) pendsv_pending_ = false;
      if (lanes & ICSR_NMIPENDSET) nmi_pending_ = true;
      break;
    case kVTOR: vtor_ = regs::merge(vtor_, offset, size, value) & kVtorMask; break;
    case kAIRCR: {
      // Merging into the read value keeps 0xFA05 in the key half, so only an access covering bits
      // 31:16 with 0x05FA passes the check. For example, a word write of 0x05FA0300 sets PRIGROUP
      // 3. A write of 0x05FA0004 sets PRIGROUP 0 and then requests a reset.
      const std::uint32_t v = regs::merge(peek(reg), offset, size, value);
      if ((v >> 16) != kAircrKey) break;  // without the key the write is ignored
      prigroup_ = (v >> 8) & 7u;
      nvic_.set_prigroup(prigroup_);
      // VECTRESET and VECTCLRACTIVE are for debuggers only and are not modelled.
      if ((v & AIRCR_SYSRESETREQ) && reset_request_) reset_request_();
      break;
    }
    case kSCR: scr_ = regs::merge(scr_, offset, size, value) & (SCR_SLEEPONEXIT | SCR_SLEEPDEEP | SCR_SEVONPEND); break;
    case kCCR: ccr_ = regs::merge(ccr_, offset, size, value) & kCcrWritable; break;
    case kSHPR1: case kSHPR2: case kSHPR3: {
      // Offsets 0x18, 0x1C and 0x20 give word indexes 0, 1 and 2.
      auto& r = shpr_[(reg - kSHPR1) / 4];
      r = regs::merge(r, offset, size, value) & kShprImplemented[(reg - kSHPR1) / 4];
      break;
    }
    case kSHCSR: shcsr_ = regs::merge(shcsr_, offset, size, value) & kShcsrWritable; break;
    case kCFSR: cfsr_ &= ~lanes; break;  // write 1 to clear, byte by byte
    case kHFSR: hfsr_ &= ~lanes; break;
    case kDFSR: dfsr_ &= ~lanes; break;
    // The fault address registers take plain writes, unlike the write-one-to-clear status
    // registers around them.
    case kMMFAR: mmfar_ = regs::merge(mmfar_, offset, size, value); break;
    case kBFAR: bfar_ = regs::merge(bfar_, offset, size, value); break;
    case kAFSR: afsr_ &= ~lanes; break;
    // Offsets without a case ignore writes, matching peek, which reads them as 0.
    default: break;
  }
}

// Bits accumulate until software writes ones to clear them; bits outside the implemented masks are
// dropped and never read back.
void Scb::record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits) {
  cfsr_ |= cfsr_bits & kCfsrImplemented;
  hfsr_ |= hfsr_bits & kHfsrImplemented;
}

}  // namespace device
