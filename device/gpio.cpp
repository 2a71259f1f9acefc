/*
 * Models one port's registers. CRL and CRH hold a 4-bit configuration per pin, and IDR is built on
 * each read from those fields, ODR and the back-door input levels. BSRR and BRR change ODR bits
 * without a read-modify-write. LCKR locking runs across both write and read, with lock_step_
 * tracking progress. Once LCKK is set, the configuration nibbles of the locked pins cannot change
 * until reset.
 */
#include "device/gpio.h"

#include "device/register_access.h"

namespace device {

void Gpio::reset() {
  // 0x4 in each nibble leaves MODE at 00, so every pin starts as an input; inputs_ is left as it
  // was.
  crl_ = crh_ = 0x4444'4444;
  odr_ = 0;
  lckr_ = 0;
  lock_step_ = 0;
}

std::uint32_t Gpio::idr() const {
  std::uint32_t value = 0;
  for (unsigned pin = 0; pin < 16; ++pin) {
    const std::uint32_t cr = pin < 8 ? crl_ : crh_;
    // For example, pin 10 uses crh_ bits 8..11 and tests bits 8..9.
    const bool output = ((cr >> ((pin % 8) * 4)) & 3u) != 0;  // MODE != 00
    const std::uint32_t level = output ? (odr_ >> pin) & 1u : (inputs_ >> pin) & 1u;
    value |= level << pin;
  }
  return value;
}

std::uint32_t Gpio::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kCRL: return crl_;
    case kCRH: return crh_;
    case kIDR: return idr();
    case kODR: return odr_;
    case kLCKR: return lckr_;
    default: return 0;  // BSRR and BRR are write-only
  }
}

std::uint32_t Gpio::read(std::uint32_t offset, unsigned size) {
  const std::uint32_t reg = regs::slot(offset);
  // Reads of LCKR at any other step, and reads of other registers, leave the sequence untouched.
  if (reg == kLCKR && lock_step_ == 3) {
    // The lock sequence ends with two reads; the second shows LCKK set.
    lock_step_ = 4;
  } else if (reg == kLCKR && lock_step_ == 4) {
    lckr_ |= kLckk;
    lock_step_ = 0;
  }
  return regs::extract(peek(reg), offset, size);
}

void Gpio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  if (reg == kBSRR || reg == kBRR) {
    const std::uint32_t v = regs::lanes_only(offset, size, value);
    if (reg == kBRR) {
      odr_ &= ~(v & 0xFFFFu);
    } else {
      // BSRR clears from the upper half first and sets from the lower half after, so 0x0001'0001
      // leaves pin 0 high.
      odr_ &= ~(v >> 16);
      odr_ |= v & 0xFFFFu;  // set wins over reset
    }
    return;
  }
  const std::uint32_t v = regs::merge(peek(reg), offset, size, value);
  // For example, with LCKK set and pin bits 0x0100, config_mask(8) excludes nibble 0, so CRH keeps
  // pin 8's configuration.
  const std::uint32_t locked_pins = lckr_ & kLckk ? lckr_ & 0xFFFFu : 0u;
  const auto config_mask = [&](unsigned first_pin) {
    std::uint32_t mask = 0;
    for (unsigned pin = 0; pin < 8; ++pin)
      if (!(locked_pins & (1u << (first_pin + pin)))) mask |= 0xFu << (pin * 4);
    return mask;
  };
  switch (reg) {
    case kCRL: crl_ = (crl_ & ~config_mask(0)) | (v & config_mask(0)); break;
    case kCRH: crh_ = (crh_ & ~config_mask(8)) | (v & config_mask(8)); break;
    case kODR: odr_ = v & 0xFFFFu; break;
    case kLCKR: {
      if (lckr_ & kLckk) break;  // frozen until reset
      // LCKK sequence: write 1, write 0, write 1 (same pin bits), read, read.
      const bool key = v & kLckk;
      const bool same_bits = (v & 0xFFFFu) == (lckr_ & 0xFFFFu);
      // The step goes to 1 after a write with LCKK set, 2 after a following write with it clear,
      // and 3 after another with it set. A change of pin bits restarts at 1 or 0, and any write at
      // step 3 or 4 starts over.
      if (lock_step_ == 0 || !same_bits) lock_step_ = key ? 1 : 0;
      else if (lock_step_ == 1) lock_step_ = key ? 1 : 2;
      else if (lock_step_ == 2) lock_step_ = key ? 3 : 0;
      else lock_step_ = key ? 1 : 0;
      // The stored word never takes the LCKK bit from a write; only the second read of the
      // sequence sets it.
      lckr_ = v & 0xFFFFu;
      break;
    }
    default: break;
  }
}

}  // namespace device
