// Reset and clock control (RCC) of the STM32F103: the oscillators, the PLL, the
// system clock switch, the bus prescalers, and the peripheral clock and reset bits.
//
// Simplifications: the clock security system and the MCO output have no effect;
// CIR ready flags rise but no RCC interrupt is wired; BDCR is not write-protected
// by PWR_CR.DBP; LSI and LSE start as quickly as the other oscillators.
#pragma once

#include <cstdint>
#include <functional>

#include "device/scheduler.h"
#include "device/stm32f103.h"
#include "device/time.h"

namespace device {

class Rcc {
 public:
  static constexpr std::uint32_t kCR = 0x00, kCFGR = 0x04, kCIR = 0x08, kAPB2RSTR = 0x0C, kAPB1RSTR = 0x10,
                                 kAHBENR = 0x14, kAPB2ENR = 0x18, kAPB1ENR = 0x1C, kBDCR = 0x20, kCSR = 0x24;

  static constexpr std::uint32_t CR_HSION = 1u << 0, CR_HSIRDY = 1u << 1, CR_HSEON = 1u << 16,
                                 CR_HSERDY = 1u << 17, CR_HSEBYP = 1u << 18, CR_CSSON = 1u << 19,
                                 CR_PLLON = 1u << 24, CR_PLLRDY = 1u << 25;
  static constexpr std::uint32_t CFGR_PLLSRC = 1u << 16, CFGR_PLLXTPRE = 1u << 17;

  static constexpr std::uint32_t APB2_AFIOEN = 1u << 0, APB2_IOPAEN = 1u << 2, APB2_USART1EN = 1u << 14;
  static constexpr std::uint32_t APB1_USART2EN = 1u << 17, APB1_PWREN = 1u << 28;

  // Sources of SYSCLK as SW/SWS encode them.
  enum class Source : std::uint8_t { Hsi = 0, Hse = 1, Pll = 2 };

  static constexpr std::uint32_t kHsiHz = 8'000'000;
  static constexpr std::uint32_t kHseHz = 8'000'000;  // the board's crystal

  // Timing of the clock tree, kept short so that a bring-up costs little virtual
  // time (the silicon needs up to milliseconds for a crystal and ~200 us for the PLL):
  // a ready bit rises this long after its ON bit is set (and, for the PLL, its input is ready) ...
  static constexpr Picoseconds kOscillatorStartup = microseconds(5);
  // ... and SWS takes the value of SW this long after the selected source is ready.
  static constexpr Picoseconds kClockSwitchTime = 250'000;  // 250 ns

  // `on_clock_change` runs whenever the derived clocks may have changed;
  // `on_reset_lines` whenever APB1RSTR or APB2RSTR is written (new values).
  Rcc(Scheduler& scheduler, std::function<void()> on_clock_change,
      std::function<void(std::uint32_t apb1rstr, std::uint32_t apb2rstr)> on_reset_lines);

  // System reset. The backup-domain register BDCR and the reset flags of CSR survive it.
  void reset();
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  ClockTree clocks() const;
  Source system_clock_source() const { return static_cast<Source>((cfgr_ >> 2) & 3u); }  // SWS

  bool apb1_enabled(std::uint32_t bit) const { return (apb1enr_ & bit) != 0; }
  bool apb2_enabled(std::uint32_t bit) const { return (apb2enr_ & bit) != 0; }
  bool apb1_in_reset(std::uint32_t bit) const { return (apb1rstr_ & bit) != 0; }
  bool apb2_in_reset(std::uint32_t bit) const { return (apb2rstr_ & bit) != 0; }

  // Back door.
  std::uint32_t peek(std::uint32_t offset) const;
  void add_reset_flags(std::uint32_t csr_flags);  // PINRSTF, SFTRSTF, ... (bits 31:26)
  static constexpr std::uint32_t CSR_PINRSTF = 1u << 26, CSR_PORRSTF = 1u << 27, CSR_SFTRSTF = 1u << 28;

 private:
  enum Osc { kHsi, kHse, kPll, kLsi, kLse, kOscCount };
  void write_cr(std::uint32_t value);
  void write_cfgr(std::uint32_t value);
  bool ready(Source source) const;
  bool used_by_sysclk(Source source) const;  // directly or through the PLL, now or as selected
  void start(Osc osc);
  void stop(Osc osc);
  void became_ready(Osc osc);
  void update_pll();
  void update_switch();
  void finish_pending_switch();
  void cancel(Scheduler::EventId& id);

  Scheduler& scheduler_;
  std::function<void()> on_clock_change_;
  std::function<void(std::uint32_t, std::uint32_t)> on_reset_lines_;

  std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0, apb2enr_ = 0,
                apb1enr_ = 0, bdcr_ = 0, csr_ = CSR_PINRSTF | CSR_PORRSTF;
  Scheduler::EventId osc_event_[kOscCount] = {};
  Scheduler::EventId switch_event_ = 0;
  std::uint32_t switch_target_ = 0;
};

}  // namespace device
