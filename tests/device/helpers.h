// Bus helpers and the standard clock bring-up for the device model tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "device/peripherals.h"

namespace device::test {

// Provides what the device model tests share: absolute register addresses, a thin bus wrapper that
// reports any rejected access, the clock bring-up sequence, and two recorders for USART traffic.
// Bus goes through Stm32f103::read and write. Its poll advances the model's time between reads, so
// waiting for a ready bit costs simulated cycles. bring_up_72mhz is built only on Bus. The
// recorders are attached to a USART by a test and fill their vectors as the scheduler delivers
// events.
inline constexpr std::uint32_t RCC = 0x4002'1000, RCC_CR = RCC + 0x00, RCC_CFGR = RCC + 0x04,
                               RCC_APB2RSTR = RCC + 0x0C, RCC_APB1RSTR = RCC + 0x10, RCC_AHBENR = RCC + 0x14,
                               RCC_APB2ENR = RCC + 0x18, RCC_APB1ENR = RCC + 0x1C, RCC_CSR = RCC + 0x24;
inline constexpr std::uint32_t FLASH_ACR = 0x4002'2000;
inline constexpr std::uint32_t GPIOA_CRL = 0x4001'0800, GPIOA_CRH = 0x4001'0804;
inline constexpr std::uint32_t AFIO_MAPR = 0x4001'0004;
inline constexpr std::uint32_t PWR_CR = 0x4000'7000, PWR_CSR = 0x4000'7004;
inline constexpr std::uint32_t USART1 = 0x4001'3800, USART2 = 0x4000'4400;
// Offsets within a USART block, added to USART1 or USART2.
inline constexpr std::uint32_t SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C;
inline constexpr std::uint32_t STK_CTRL = 0xE000'E010, STK_LOAD = 0xE000'E014, STK_VAL = 0xE000'E018,
                               STK_CALIB = 0xE000'E01C;
inline constexpr std::uint32_t NVIC_ISER0 = 0xE000'E100, NVIC_ISER1 = 0xE000'E104, NVIC_ICPR1 = 0xE000'E284,
                               NVIC_IPR = 0xE000'E400;
inline constexpr std::uint32_t SCB_CPUID = 0xE000'ED00, SCB_VTOR = 0xE000'ED08, SCB_AIRCR = 0xE000'ED0C,
                               SCB_SCR = 0xE000'ED10;

struct Bus {
  Stm32f103& dev;
  std::uint32_t r(std::uint32_t a, unsigned size = 4) {
    const BusResult res = dev.read(a, size);
    // EXPECT rather than ASSERT: a rejected read is reported with its address in hex, and the test
    // goes on with whatever value came back.
    EXPECT_TRUE(res.ok) << std::hex << a;
    return res.value;
  }
  void w(std::uint32_t a, std::uint32_t v, unsigned size = 4) { EXPECT_TRUE(dev.write(a, size, v).ok) << std::hex << a; }
  // Read-modify-write as two full-width accesses, so both the read and the write are checked.
  void set(std::uint32_t a, std::uint32_t bits) { w(a, r(a) | bits); }
  void clear(std::uint32_t a, std::uint32_t bits) { w(a, r(a) & ~bits); }
  // Polls `a` until (value & mask) == expected, 10 core cycles per poll; false after `max_polls`.
  bool poll(std::uint32_t a, std::uint32_t mask, std::uint32_t expected, unsigned size = 4,
            unsigned max_polls = 1'000'000) {
    for (unsigned i = 0; i < max_polls; ++i) {
      // The first check comes before any time passes, so a condition that already holds costs no
      // cycles; with the defaults at most 10,000,000 cycles pass before false.
      if ((r(a, size) & mask) == expected) return true;
      dev.advance_cycles(10);
    }
    return false;
  }
};

// HSE on, PLL x9 from HSE, APB1 = HCLK/2, PLL as SYSCLK: 72/72/36 MHz.
inline void bring_up_72mhz(Bus& bus) {
  // ASSERT_TRUE in this void helper returns only from the helper, so the caller keeps running
  // after a failed wait. The write of 0x400 replaces the whole of RCC_CFGR, so no earlier bits
  // carry over, and the PLL settings are in place before PLLON is set.
  bus.set(RCC_CR, 1u << 16);
  ASSERT_TRUE(bus.poll(RCC_CR, 1u << 17, 1u << 17));
  bus.w(RCC_CFGR, 0x0000'0400);
  bus.set(RCC_CFGR, 7u << 18);
  bus.set(RCC_CFGR, 1u << 16);
  bus.set(FLASH_ACR, 0x32);
  bus.set(RCC_CR, 1u << 24);
  ASSERT_TRUE(bus.poll(RCC_CR, 1u << 25, 1u << 25));
  bus.set(RCC_CFGR, 2);
  ASSERT_TRUE(bus.poll(RCC_CFGR, 0xC, 0x8));
}

struct RecordingPeer : UartPeer {
  struct Received {
    Picoseconds at;
    UartFrame frame;
  };
  Scheduler& scheduler;
  std::vector<Received> frames;
  explicit RecordingPeer(Scheduler& s) : scheduler(s) {}
  // Stamps each frame with the scheduler time at delivery, which the USART tests show to be the
  // end of the stop bit.
  void on_frame_from_device(const UartFrame& frame) override { frames.push_back({scheduler.now(), frame}); }
};

struct RecordingObserver : LineObserver {
  struct Started {
    LineDirection direction;
    Picoseconds start;
    UartFrame frame;
  };
  std::vector<Started> starts;
  void on_frame_started(LineDirection direction, Picoseconds start, const UartFrame& frame) override {
    starts.push_back({direction, start, frame});
  }
};

}  // namespace device::test
