// Address decoding, clock gating, access widths, small registers and time.
#include "tests/device/helpers.h"

namespace device::test {
namespace {

// GPIOB and TIM2 belong to no block. 0x4002'1400 and 0xE000'F000 are the first words past blocks
// whose last words are checked below to decode.
TEST(Bus, AddressesOutsideEveryBlockAreErrors) {
  Stm32f103 dev;
  for (std::uint32_t address : {0x4001'0C00u /* GPIOB */, 0x4000'0000u /* TIM2 */, 0x4002'1400u, 0x2000'0000u,
                                0xE000'F000u, 0xE000'DFFCu, 0x4001'3C00u}) {
    SCOPED_TRACE(address);
    EXPECT_FALSE(Stm32f103::decodes(address));
    // An address outside every block fails both a read and a write, not only the decode check.
    EXPECT_FALSE(dev.read(address, 4).ok);
    EXPECT_FALSE(dev.write(address, 4, 0).ok);
  }
  EXPECT_TRUE(Stm32f103::decodes(0x4002'13FC));
  EXPECT_TRUE(Stm32f103::decodes(0xE000'EFFC));
  // An address inside a decoded block with no register behind it reads as 0 and succeeds.
  const BusResult reserved = dev.read(0x4002'1100, 4);  // inside RCC, no register
  EXPECT_TRUE(reserved.ok);
  EXPECT_EQ(reserved.value, 0u);
  // A word access that is not aligned fails, and so does a width of 3 bytes.
  EXPECT_FALSE(dev.read(0x4002'1002, 4).ok) << "unaligned";
  EXPECT_FALSE(dev.read(0x4002'1000, 3).ok) << "bad size";
}

TEST(Bus, UnclockedPeripheralsReadZeroAndIgnoreWrites) {
  const struct {
    const char* name;
    std::uint32_t enable_register, enable_bit, address, written, read_back;
  } cases[] = {
      {"GPIOA", RCC_APB2ENR, Rcc::APB2_IOPAEN, GPIOA_CRH, 0x4444'44B4, 0x4444'44B4},
      {"AFIO", RCC_APB2ENR, Rcc::APB2_AFIOEN, 0x4001'0008, 0x0000'1234, 0x0000'1234},
      {"USART1", RCC_APB2ENR, Rcc::APB2_USART1EN, USART1 + BRR, 7500, 7500},
      {"USART2", RCC_APB1ENR, Rcc::APB1_USART2EN, USART2 + BRR, 3750, 3750},
      {"PWR", RCC_APB1ENR, Rcc::APB1_PWREN, PWR_CSR, Pwr::CSR_EWUP, Pwr::CSR_EWUP},
  };
  // Each case uses a new device, so no clock enable carries over from an earlier case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stm32f103 dev;
    Bus bus{dev};
    bus.w(c.address, c.written);
    EXPECT_EQ(bus.r(c.address), 0u);
    bus.set(c.enable_register, c.enable_bit);
    // After the clock is enabled, the register still differs from the value written while it was
    // off, so that write was dropped rather than held.
    EXPECT_NE(bus.r(c.address), c.written) << "the write while unclocked was lost";
    bus.w(c.address, c.written);
    EXPECT_EQ(bus.r(c.address), c.read_back);
  }
}

TEST(Bus, NarrowAccessesTouchOnlyTheirLanes) {
  Stm32f103 dev;
  Bus bus{dev};
  bus.set(RCC_APB2ENR, Rcc::APB2_IOPAEN);
  // A byte write at offset 1 replaces only bits 8-15. The reset value 0x4444'4444 becomes
  // 0x4444'8B44.
  bus.w(GPIOA_CRL + 1, 0x8B, 1);
  EXPECT_EQ(bus.r(GPIOA_CRL), 0x4444'8B44u);
  // A halfword read at offset 2 returns bits 16-31 of the word.
  EXPECT_EQ(bus.r(GPIOA_CRL + 2, 2), 0x4444u);
}

TEST(Bus, SmallRegisterSemantics) {
  Stm32f103 dev;
  Bus bus{dev};
  bus.set(RCC_APB2ENR, Rcc::APB2_AFIOEN);
  bus.w(AFIO_MAPR, 0x0200'0004);  // SWJ_CFG = 010 and USART1 remap
  // The field is stored, since swj_cfg() reports 2, but it reads back as 0.
  EXPECT_EQ(bus.r(AFIO_MAPR), 0x0000'0004u) << "SWJ_CFG is write-only";
  EXPECT_EQ(dev.afio().swj_cfg(), 2u);
  // A read-modify-write that clears bits 24-26 writes 0 into the field, and swj_cfg() follows.
  bus.w(AFIO_MAPR, bus.r(AFIO_MAPR) & 0xF8FF'FFFFu);
  EXPECT_EQ(dev.afio().swj_cfg(), 0u);

  bus.w(FLASH_ACR, 0x02);
  EXPECT_EQ(bus.r(FLASH_ACR), 0x02u) << "PRFTBS follows PRFTBE";
  bus.set(FLASH_ACR, 0x10);
  // Setting bit 4 (PRFTBE) also sets status bit 5: 0x10 | 0x20 | 0x02 gives 0x32.
  EXPECT_EQ(bus.r(FLASH_ACR), 0x32u);

  bus.set(RCC_APB1ENR, Rcc::APB1_PWREN);
  dev.pwr().set_wakeup_flag();
  EXPECT_EQ(bus.r(PWR_CSR), Pwr::CSR_WUF);
  // Writing CWUF clears WUF, and CWUF itself reads back as 0 from PWR_CR.
  bus.set(PWR_CR, Pwr::CR_CWUF);
  EXPECT_EQ(bus.r(PWR_CSR), 0u);
  EXPECT_EQ(bus.r(PWR_CR), 0u);
}

TEST(Time, CyclesBecomePicosecondsWithoutDrift) {
  Stm32f103 dev;
  Bus bus{dev};
  bring_up_72mhz(bus);
  const Picoseconds t0 = dev.now();
  // Each cycle is about 13888.9 ps, but 72 single-cycle steps add up to exactly 1 µs, so rounding
  // does not build up step by step.
  for (int i = 0; i < 72; ++i) dev.advance_cycles(1);  // 13888.9 ps each
  EXPECT_EQ(dev.now() - t0, microseconds(1));
  dev.advance_cycles(72'000'000);
  EXPECT_EQ(dev.now() - t0, seconds(1) + microseconds(1));
}

TEST(Trace, EveryAccessIsReported) {
  Stm32f103 dev;
  std::vector<BusAccess> log;
  dev.on_access([&](const BusAccess& a) { log.push_back(a); });
  // The write and the failing read at 0x5000'0000 are both reported, each with its width.
  dev.write(RCC_APB2ENR, 4, 4);
  dev.read(0x5000'0000, 2);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].write);
  EXPECT_EQ(log[0].value, 4u);
  EXPECT_FALSE(log[1].ok);
  EXPECT_EQ(log[1].size, 2u);
}

}  // namespace
}  // namespace device::test
