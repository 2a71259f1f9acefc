/*
 * Keeps only the access control register. The other registers return fixed values, and every write
 * outside ACR is ignored.
 */
#include "device/flash.h"

#include "device/register_access.h"

namespace device {

std::uint32_t Flash::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kACR: return acr_;
    case kCR: return 0x80;  // LOCK
    case kOBR: return 0x03FF'FFFC;
    case kWRPR: return 0xFFFF'FFFF;
    default: return 0;
  }
}

std::uint32_t Flash::read(std::uint32_t offset, unsigned size) const {
  return regs::extract(peek(offset), offset, size);
}

void Flash::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  if (regs::slot(offset) != kACR) return;
  const std::uint32_t v = regs::merge(acr_, offset, size, value);
  // LATENCY, HLFCYA, PRFTBE; PRFTBS is read-only and follows PRFTBE.
  acr_ = (v & 0x1Fu) | ((v & ACR_PRFTBE) ? ACR_PRFTBS : 0u);
}

}  // namespace device
