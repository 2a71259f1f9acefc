/*
 * Keeps CR and CSR for power control. CWUF and CSBF in CR act as one-shot commands that clear the
 * matching CSR flags and are never stored. EWUP is the only CSR bit software can write, and WUF is
 * raised through the back door.
 */
#include "device/pwr.h"

#include "device/register_access.h"

namespace device {

void Pwr::reset(bool from_standby) {
  cr_ = 0;
  if (from_standby) csr_ |= CSR_SBF;
  else csr_ &= CSR_WUF | CSR_SBF;
}

std::uint32_t Pwr::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kCR: return cr_;  // CWUF and CSBF always read 0
    case kCSR: return csr_;
    default: return 0;
  }
}

std::uint32_t Pwr::read(std::uint32_t offset, unsigned size) const {
  return regs::extract(peek(offset), offset, size);
}

void Pwr::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  // peek never shows CWUF or CSBF, so a later narrow write to another byte of CR cannot repeat a
  // clear.
  const std::uint32_t v = regs::merge(peek(reg), offset, size, value);
  if (reg == kCR) {
    if (v & CR_CWUF) csr_ &= ~CSR_WUF;
    if (v & CR_CSBF) csr_ &= ~CSR_SBF;
    cr_ = v & (CR_LPDS | CR_PDDS | 0xF0u /* PVDE, PLS */ | CR_DBP);
  } else if (reg == kCSR) {
    csr_ = (csr_ & ~CSR_EWUP) | (v & CSR_EWUP);
  }
}

}  // namespace device
