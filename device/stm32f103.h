// The STM32F103 (medium density) as the firmware sees it: the peripherals it
// touches, their bus, one virtual clock and the interrupt lines into the NVIC.
//
// Whoever executes code (the host port, the board simulator) drives the model:
// it advances time for the work the core does, performs register accesses
// through read()/write(), and delivers the interrupts that nvic() reports.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "device/scheduler.h"
#include "device/time.h"

namespace device {

class Rcc;
class Flash;
class Gpio;
class Afio;
class Exti;
class Pwr;
class Usart;
class SysTick;
class Nvic;
class Scb;
class Bus;

// Device interrupt numbers (vector table word = 16 + number).
inline constexpr unsigned kIrqUsart1 = 37;
inline constexpr unsigned kIrqUsart2 = 38;
inline constexpr unsigned kIrqCount = 43;

// Blocks whose writes an executor must watch: the flash interface (a new
// LATENCY changes what an instruction fetch costs) and the core's private
// registers (NVIC and SCB writes may unmask a pending interrupt).
inline constexpr std::uint32_t kFlashInterfaceBase = 0x4002'2000, kFlashInterfaceSize = 0x400;
inline constexpr std::uint32_t kCorePrivateBase = 0xE000'E000, kCorePrivateSize = 0x1000;

struct BusResult {
  bool ok = false;          // false: nothing decodes the address (a bus error on the silicon)
  std::uint32_t value = 0;  // the value read; 0 for writes and errors
};

struct ClockTree {
  std::uint32_t sysclk_hz = 8'000'000;
  std::uint32_t hclk_hz = 8'000'000;
  std::uint32_t pclk1_hz = 8'000'000;
  std::uint32_t pclk2_hz = 8'000'000;
};

// One peripheral register access, as the simulator reports the last few on a fault.
struct BusAccess {
  Picoseconds time = 0;
  std::uint32_t address = 0;
  std::uint8_t size = 0;  // 1, 2 or 4 bytes
  bool write = false;
  bool ok = true;
  std::uint32_t value = 0;
};

class Stm32f103 {
 public:
  Stm32f103();
  ~Stm32f103();
  Stm32f103(const Stm32f103&) = delete;
  Stm32f103& operator=(const Stm32f103&) = delete;

  // System reset: every register back to its reset value, pending frames and
  // events of the peripherals dropped. Time goes on; attached peers stay attached.
  void reset();

  // Peripheral register access of `size` bytes (1, 2 or 4). An address outside
  // every peripheral block is an error; a reserved offset inside a block reads 0
  // and ignores writes; a peripheral whose clock is off reads 0 and ignores writes;
  // a peripheral held in reset by RCC_APBxRSTR reads its reset values and ignores
  // writes. A size other than 1, 2 or 4, or an address not aligned to it, is an
  // error as well (the core faults on unaligned accesses to device memory).
  BusResult read(std::uint32_t address, unsigned size);
  BusResult write(std::uint32_t address, unsigned size, std::uint32_t value);
  // True if `address` lies in a block this model decodes (peripherals, core private registers).
  static bool decodes(std::uint32_t address);
  // The address ranges decodes() is true for, as [base, base + size), in no particular order.
  struct DecodedRange {
    std::uint32_t base, size;
  };
  static std::vector<DecodedRange> decoded_ranges();
  // Back door for a debugger: the 32-bit word at the aligned `address` as a
  // read would return it, without the read's side effects and without an
  // access notification; nullopt if nothing decodes it.
  std::optional<std::uint32_t> peek(std::uint32_t address);

  // Time for `cycles` core (HCLK) cycles passes; due events run.
  void advance_cycles(std::uint64_t cycles);
  void advance_to(Picoseconds when) { scheduler_.advance_to(when); }
  Picoseconds now() const { return scheduler_.now(); }
  Scheduler& scheduler() { return scheduler_; }
  std::uint64_t cycles() const { return cycles_; }  // core cycles counted by advance_cycles

  ClockTree clocks() const;

  Rcc& rcc();
  Flash& flash();
  Gpio& gpioa();
  Afio& afio();
  Exti& exti();
  Pwr& pwr();
  Usart& usart1();
  Usart& usart2();
  SysTick& systick();
  Nvic& nvic();
  Scb& scb();

  // Called when a write of SYSRESETREQ with the key requests a system reset.
  // The executor decides when the core restarts; the model does not reset itself.
  void on_reset_request(std::function<void()> handler);
  // What a WFI does now: Standby when SLEEPDEEP and PDDS are set (the device
  // stops until a reset or a wake-up edge), otherwise Sleep until an interrupt.
  enum class WfiOutcome { Sleep, Standby };
  WfiOutcome wait_for_interrupt();
  bool in_standby() const;

  // Every register access, for traces (optional; null to remove).
  void on_access(std::function<void(const BusAccess&)> observer);

  // The SysTick exception (15) is pending (COUNTFLAG rose with TICKINT set, or
  // ICSR.PENDSTSET). Core exceptions are the executor's: it clears the flag when
  // it enters the handler.
  bool systick_exception_pending() const;
  void set_systick_exception_pending(bool pending);

 private:
  struct Impl;
  Scheduler scheduler_;
  std::uint64_t cycles_ = 0;
  unsigned __int128 cycle_remainder_ = 0;
  std::unique_ptr<Impl> impl_;
};

}  // namespace device
