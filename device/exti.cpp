#include "device/exti.h"

#include "device/register_access.h"

namespace device {

std::uint32_t Exti::peek(std::uint32_t offset) const {
  switch (regs::slot(offset)) {
    case kIMR: return imr_;
    case kEMR: return emr_;
    case kRTSR: return rtsr_;
    case kFTSR: return ftsr_;
    case kSWIER: return swier_;
    case kPR: return pr_;
    default: return 0;
  }
}

std::uint32_t Exti::read(std::uint32_t offset, unsigned size) const {
  return regs::extract(peek(offset), offset, size);
}

void Exti::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t reg = regs::slot(offset);
  if (reg == kPR) {  // write 1 to clear; clears the software request too
    // Only bits inside the written lanes count, so a byte write never clears lines held in other
    // bytes.
    const std::uint32_t clear = regs::lanes_only(offset, size, value) & kLines;
    pr_ &= ~clear;
    swier_ &= ~clear;
    return;
  }
  const std::uint32_t v = regs::merge(peek(reg), offset, size, value) & kLines;
  switch (reg) {
    case kIMR: imr_ = v; break;
    case kEMR: emr_ = v; break;
    case kRTSR: rtsr_ = v; break;
    case kFTSR: ftsr_ = v; break;
    case kSWIER: {
      const std::uint32_t raised = v & ~swier_;  // a 0 -> 1 change requests the line
      // Writing 0 to SWIER leaves a bit set; only a PR write clears it. With swier_ 0b01 and v
      // 0b11, raised is 0b10.
      swier_ |= v;
      pr_ |= raised & imr_;
      break;
    }
    default: break;
  }
}

void Exti::edge(unsigned line, bool rising) {
  if (line >= 19) return;
  const std::uint32_t bit = 1u << line;
  if ((rising ? rtsr_ : ftsr_) & bit & imr_) pr_ |= bit;
}

}  // namespace device
