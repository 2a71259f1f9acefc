// A GPIO port (registers only; the pins have no electrical model). IDR shows
// the back-door input levels on input pins and ODR on output pins.
#pragma once

#include <cstdint>

namespace device {

class Gpio {
 public:
  static constexpr std::uint32_t kCRL = 0x00, kCRH = 0x04, kIDR = 0x08, kODR = 0x0C, kBSRR = 0x10,
                                 kBRR = 0x14, kLCKR = 0x18;

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // Back door.
  std::uint32_t peek(std::uint32_t offset) const;
  void set_input_levels(std::uint16_t levels) { inputs_ = levels; }
  bool locked() const { return lckr_ & kLckk; }

 private:
  static constexpr std::uint32_t kLckk = 1u << 16;
  std::uint32_t idr() const;
  std::uint32_t crl_ = 0x4444'4444, crh_ = 0x4444'4444, odr_ = 0, lckr_ = 0;
  std::uint16_t inputs_ = 0;
  unsigned lock_step_ = 0;  // progress through the LCKK write/write/write/read sequence
};

}  // namespace device
