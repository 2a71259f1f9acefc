// The Cortex-M3 system control block (0xE000ED00..0xE000EDFF) and the other
// system control registers of the core private block (ICTR, ACTLR, STIR).
// The MPU and debug registers are not implemented: they read 0, ignore writes.
#pragma once

#include <cstdint>
#include <functional>

namespace device {

class Nvic;
class SysTick;

class Scb {
 public:
  // Offsets from 0xE000ED00.
  static constexpr std::uint32_t kCPUID = 0x00, kICSR = 0x04, kVTOR = 0x08, kAIRCR = 0x0C, kSCR = 0x10,
                                 kCCR = 0x14, kSHPR1 = 0x18, kSHPR2 = 0x1C, kSHPR3 = 0x20, kSHCSR = 0x24,
                                 kCFSR = 0x28, kHFSR = 0x2C, kDFSR = 0x30, kMMFAR = 0x34, kBFAR = 0x38,
                                 kAFSR = 0x3C;
  static constexpr std::uint32_t kCpuid = 0x411F'C231;  // Cortex-M3 r1p1
  static constexpr std::uint32_t kVtorMask = 0x3FFF'FF80;  // TBLOFF, bits 29:7
  static constexpr std::uint32_t kAircrKey = 0x05FA, kAircrReadKey = 0xFA05;
  static constexpr std::uint32_t AIRCR_SYSRESETREQ = 1u << 2;
  static constexpr std::uint32_t SCR_SLEEPONEXIT = 1u << 1, SCR_SLEEPDEEP = 1u << 2, SCR_SEVONPEND = 1u << 4;
  static constexpr std::uint32_t ICSR_PENDSTCLR = 1u << 25, ICSR_PENDSTSET = 1u << 26,
                                 ICSR_PENDSVCLR = 1u << 27, ICSR_PENDSVSET = 1u << 28,
                                 ICSR_NMIPENDSET = 1u << 31;

  // `reset_request` runs when SYSRESETREQ is written with the key.
  Scb(Nvic& nvic, SysTick& systick, std::function<void()> reset_request);

  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  // Back door.
  std::uint32_t peek(std::uint32_t offset) const;
  std::uint32_t vtor() const { return vtor_; }
  unsigned prigroup() const { return prigroup_; }
  bool sleepdeep() const { return scr_ & SCR_SLEEPDEEP; }
  bool sleep_on_exit() const { return scr_ & SCR_SLEEPONEXIT; }
  // Priority field of system exception 4..15 (SHPR byte, low 4 bits 0); 0 for others.
  std::uint8_t system_priority(unsigned exception) const;
  bool pendsv_pending() const { return pendsv_pending_; }
  void set_pendsv_pending(bool pending) { pendsv_pending_ = pending; }
  bool nmi_pending() const { return nmi_pending_; }
  void set_nmi_pending(bool pending) { nmi_pending_ = pending; }
  // The executor records a fault: bits are ORed into CFSR / HFSR, addresses stored.
  void record_fault(std::uint32_t cfsr_bits, std::uint32_t hfsr_bits = 0);
  void set_fault_addresses(std::uint32_t mmfar, std::uint32_t bfar) { mmfar_ = mmfar; bfar_ = bfar; }

 private:
  Nvic& nvic_;
  SysTick& systick_;
  std::function<void()> reset_request_;

  std::uint32_t vtor_ = 0, prigroup_ = 0, scr_ = 0, ccr_ = 0, shpr_[3] = {}, shcsr_ = 0, cfsr_ = 0,
                hfsr_ = 0, dfsr_ = 0, mmfar_ = 0, bfar_ = 0, afsr_ = 0;
  bool pendsv_pending_ = false;
  bool nmi_pending_ = false;
};

}  // namespace device
