// Power control: the low-power mode selection and the wake-up/standby flags.
#pragma once

#include <cstdint>

namespace device {

class Pwr {
 public:
  static constexpr std::uint32_t kCR = 0x00, kCSR = 0x04;
  static constexpr std::uint32_t CR_LPDS = 1u << 0, CR_PDDS = 1u << 1, CR_CWUF = 1u << 2, CR_CSBF = 1u << 3,
                                 CR_DBP = 1u << 8;
  static constexpr std::uint32_t CSR_WUF = 1u << 0, CSR_SBF = 1u << 1, CSR_PVDO = 1u << 2,
                                 CSR_EWUP = 1u << 8;

  // System reset. WUF and SBF live in the always-on domain and survive it; a
  // wake-up from standby keeps all of CSR and sets SBF.
  void reset(bool from_standby = false);
  std::uint32_t read(std::uint32_t offset, unsigned size) const;
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // Back door.
  std::uint32_t peek(std::uint32_t offset) const;
  bool deep_sleep_is_standby() const { return cr_ & CR_PDDS; }
  void set_wakeup_flag() { csr_ |= CSR_WUF; }

 private:
  std::uint32_t cr_ = 0, csr_ = 0;
};

}  // namespace device
