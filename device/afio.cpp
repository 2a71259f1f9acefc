/*
 * Models the alternate-function I/O registers as stored words. peek gives each register's visible
 * value, and read cuts the requested lanes out of it. write merges the new lanes with the current
 * contents and then masks each register to its writable bits. The back-door accessors expose what
 * reads hide: the stored SWJ_CFG field and the port code chosen for each EXTI line.
 */
#include "device/afio.h"

#include "device/register_access.h"

namespace device {
namespace {
// Bits outside these masks are dropped on every write, so they always read 0.
constexpr std::uint32_t kMaprWritable = 0x071F'FFFF;  // remaps, ADC triggers, SWJ_CFG
constexpr std::uint32_t kMapr2Writable = 0x0000'07E0;
}  // namespace

void Afio::reset() {
  evcr_ = mapr_ = mapr2_ = 0;
  for (auto& r : exticr_) r = 0;
}

std::uint32_t Afio::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kEVCR: return evcr_;
    case kMAPR: return mapr_ & ~MAPR_SWJ_CFG;  // SWJ_CFG is write-only and reads 0
    case kEXTICR1: return exticr_[0];
    case kEXTICR2: return exticr_[1];
    case kEXTICR3: return exticr_[2];
    case kEXTICR4: return exticr_[3];
    case kMAPR2: return mapr2_;
    default: return 0;
  }
}

std::uint32_t Afio::read(std::uint32_t offset, unsigned size) const {
  return regs::extract(peek(offset), offset, size);
}

void Afio::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  // The merge source for MAPR is the stored value so that a narrow write keeps SWJ_CFG.
  const std::uint32_t current = reg == kMAPR ? mapr_ : peek(reg);
  const std::uint32_t v = regs::merge(current, offset, size, value);
  switch (reg) {
    case kEVCR: evcr_ = v & 0xFFu; break;
    case kMAPR: mapr_ = v & kMaprWritable; break;
    case kEXTICR1: case kEXTICR2: case kEXTICR3: case kEXTICR4:
      // The registers sit four bytes apart, so EXTICR3 at 0x10 gives (0x10 - 0x08) / 4 = 2.
      exticr_[(reg - kEXTICR1) / 4] = v & 0xFFFFu;
      break;
    case kMAPR2: mapr2_ = v & kMapr2Writable; break;
    default: break;
  }
}

unsigned Afio::exti_port(unsigned line) const {
  if (line >= 16) return 0;
  return (exticr_[line / 4] >> ((line % 4) * 4)) & 0xFu;
}

}  // namespace device
