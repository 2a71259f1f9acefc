// The flash memory interface: the access control register. Programming and
// option bytes are not modelled: their registers read as a locked, unprotected
// part and ignore writes.
#pragma once

#include <cstdint>

namespace device {

class Flash {
 public:
  static constexpr std::uint32_t kACR = 0x00, kKEYR = 0x04, kOPTKEYR = 0x08, kSR = 0x0C, kCR = 0x10,
                                 kAR = 0x14, kOBR = 0x1C, kWRPR = 0x20;
  static constexpr std::uint32_t ACR_PRFTBE = 1u << 4, ACR_PRFTBS = 1u << 5;

  void reset() { acr_ = kAcrReset; }
  std::uint32_t read(std::uint32_t offset, unsigned size) const;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  std::uint32_t peek(std::uint32_t offset) const;
  unsigned latency() const { return acr_ & 7u; }  // wait states

 private:
  static constexpr std::uint32_t kAcrReset = 0x30;  // prefetch buffer on
  std::uint32_t acr_ = kAcrReset;
};

}  // namespace device
