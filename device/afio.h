// Alternate-function I/O: event control, remapping, and the EXTI line sources.
#pragma once

#include <cstdint>

namespace device {

class Afio {
 public:
  static constexpr std::uint32_t kEVCR = 0x00, kMAPR = 0x04, kEXTICR1 = 0x08, kEXTICR2 = 0x0C,
                                 kEXTICR3 = 0x10, kEXTICR4 = 0x14, kMAPR2 = 0x1C;
  static constexpr std::uint32_t MAPR_SWJ_CFG = 7u << 24;

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size) const;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // Back door.
  std::uint32_t peek(std::uint32_t offset) const;
  std::uint32_t mapr_written() const { return mapr_; }  // including the write-only SWJ_CFG
  unsigned swj_cfg() const { return (mapr_ >> 24) & 7u; }
  unsigned exti_port(unsigned line) const;  // port code selected for EXTI line 0..15

 private:
  std::uint32_t evcr_ = 0, mapr_ = 0, exticr_[4] = {}, mapr2_ = 0;
};

}  // namespace device
