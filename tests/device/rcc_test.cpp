// Clock tree: ready and switch timing, the guards on stopping a source in use,
// and the frequencies derived from RCC_CFGR.
#include "tests/device/helpers.h"

namespace device::test {
namespace {

// Checks the RCC model's clock control timing and the frequencies it derives, through bus accesses
// and dev.clocks(). Oscillator and PLL ready bits follow their enable bits after fixed delays. The
// SWS field follows SW only after kClockSwitchTime, and only once the selected source is ready.
// Writes that would stop or reconfigure the source driving SYSCLK are ignored. Tests advance
// virtual time to exact boundaries (one picosecond before and at) to pin these delays.
constexpr std::uint32_t HSEON = Rcc::CR_HSEON, HSERDY = Rcc::CR_HSERDY, PLLON = Rcc::CR_PLLON,
                        PLLRDY = Rcc::CR_PLLRDY, HSION = Rcc::CR_HSION;

struct RccTest : ::testing::Test {
  Stm32f103 dev;
  // Declared after dev because its reference is bound during construction, in member order.
  Bus bus{dev};
};

TEST_F(RccTest, ResetValues) {
  EXPECT_EQ(bus.r(RCC_CR), 0x0000'0083u);
  EXPECT_EQ(bus.r(RCC_CFGR), 0u);
  EXPECT_EQ(bus.r(RCC_AHBENR), 0x14u);
  EXPECT_EQ(bus.r(RCC_APB2ENR), 0u);
  EXPECT_EQ(bus.r(FLASH_ACR), 0x30u);
  const ClockTree c = dev.clocks();
  EXPECT_EQ(c.sysclk_hz, 8'000'000u);
  EXPECT_EQ(c.pclk1_hz, 8'000'000u);
}

TEST_F(RccTest, ReadyBitRisesAFixedTimeAfterOnAndFallsAtOnce) {
  const Picoseconds t0 = dev.now();
  bus.set(RCC_CR, HSEON);
  // One picosecond short of the startup time, so the next step shows the exact edge.
  dev.advance_to(t0 + Rcc::kOscillatorStartup - 1);
  EXPECT_EQ(bus.r(RCC_CR) & HSERDY, 0u);
  dev.advance_to(t0 + Rcc::kOscillatorStartup);
  EXPECT_NE(bus.r(RCC_CR) & HSERDY, 0u);
  bus.clear(RCC_CR, HSEON);
  // No time is advanced: the ready bit drops in the same instant HSEON is cleared.
  EXPECT_EQ(bus.r(RCC_CR) & (HSEON | HSERDY), 0u);
}

TEST_F(RccTest, BringUpTo72MHz) {
  bus.set(RCC_CR, HSEON);
  ASSERT_TRUE(bus.poll(RCC_CR, HSERDY, HSERDY));
  bus.w(RCC_CFGR, 0x400);
  bus.set(RCC_CFGR, 7u << 18);
  bus.set(RCC_CFGR, 1u << 16);
  // Traced: 0x400 | (1 << 16) | (7 << 18) = 0x400 + 0x10000 + 0x1C0000 = 0x001D0400.
  EXPECT_EQ(bus.r(RCC_CFGR), 0x001D'0400u);
  bus.set(RCC_CR, PLLON);
  EXPECT_EQ(bus.r(RCC_CR) & PLLRDY, 0u);
  ASSERT_TRUE(bus.poll(RCC_CR, PLLRDY, PLLRDY));
  bus.set(RCC_CFGR, 2);
  EXPECT_EQ(bus.r(RCC_CFGR), 0x001D'0402u) << "SWS lags SW";
  EXPECT_EQ(dev.clocks().sysclk_hz, 8'000'000u);
  // The switch delay is counted from the SW write, which happened at the current time.
  const Picoseconds switched_at = dev.now() + Rcc::kClockSwitchTime;
  dev.advance_to(switched_at);
  EXPECT_EQ(bus.r(RCC_CFGR), 0x001D'040Au);
  const ClockTree c = dev.clocks();
  EXPECT_EQ(c.sysclk_hz, 72'000'000u);
  EXPECT_EQ(c.hclk_hz, 72'000'000u);
  EXPECT_EQ(c.pclk2_hz, 72'000'000u);
  EXPECT_EQ(c.pclk1_hz, 36'000'000u);
  // Mask 0x010D0001 covers bit 0 (HSION), bits 16, 18, 19 (HSEON plus the two the message names)
  // and bit 24 (PLLON).
  EXPECT_EQ(bus.r(RCC_CR) & 0x010D'0001u, HSION | HSEON | PLLON) << "CSSON and HSEBYP clear";

  // While the PLL drives SYSCLK: its configuration is frozen and neither it
  // nor its input can be stopped.
  bus.clear(RCC_CFGR, 0xFu << 18);
  // Both writes are ignored: the multiplier field stays, and neither PLLON nor HSEON nor their
  // ready bits drop.
  bus.clear(RCC_CR, PLLON | HSEON);
  EXPECT_EQ(bus.r(RCC_CFGR), 0x001D'040Au);
  EXPECT_EQ(bus.r(RCC_CR) & (PLLON | PLLRDY | HSEON | HSERDY), PLLON | PLLRDY | HSEON | HSERDY);
}

TEST_F(RccTest, DeInitFromThePllSwitchesBackToHsiBeforeStoppingIt) {
  bring_up_72mhz(bus);
  bus.set(RCC_CR, HSION);
  // No time is advanced between these writes, yet the stops on the next lines take effect, and
  // RCC_CR ends at its reset value.
  bus.w(RCC_CFGR, bus.r(RCC_CFGR) & 0xF8FF'0000u);  // SW = HSI
  bus.w(RCC_CR, bus.r(RCC_CR) & 0xFEF6'FFFFu);      // PLLON, CSSON, HSEON off at once
  // Clears bit 18 in a separate write after HSEON has gone off.
  bus.w(RCC_CR, bus.r(RCC_CR) & 0xFFFB'FFFFu);
  bus.w(RCC_CFGR, bus.r(RCC_CFGR) & 0xFF80'FFFFu);
  EXPECT_EQ(bus.r(RCC_CR), 0x0000'0083u);
  EXPECT_EQ(bus.r(RCC_CFGR), 0u) << "PLL configuration writable again once the PLL is off";
  EXPECT_EQ(dev.clocks().sysclk_hz, 8'000'000u);
}

TEST_F(RccTest, HsiCannotBeStoppedWhileItDrivesSysclk) {
  bus.clear(RCC_CR, HSION);
  EXPECT_EQ(bus.r(RCC_CR) & 3u, 3u);
}

TEST_F(RccTest, SwitchWaitsForTheSelectedSourceToBeReady) {
  // SW = HSE while HSE is off: SWS must stay at HSI however long time runs.
  bus.set(RCC_CFGR, 1);  // HSE selected but off
  dev.advance_to(dev.now() + microseconds(100));
  EXPECT_EQ(bus.r(RCC_CFGR) & 0xCu, 0u);
  const Picoseconds t0 = dev.now();
  bus.set(RCC_CR, HSEON);
  dev.advance_to(t0 + Rcc::kOscillatorStartup + Rcc::kClockSwitchTime - 1);
  EXPECT_EQ(bus.r(RCC_CFGR) & 0xCu, 0u);
  // The switch timer starts only when HSE becomes ready, so completion is startup plus switch time
  // after HSEON.
  dev.advance_to(t0 + Rcc::kOscillatorStartup + Rcc::kClockSwitchTime);
  EXPECT_EQ(bus.r(RCC_CFGR) & 0xCu, 0x4u);
}

TEST_F(RccTest, PllWithoutAReadyInputNeverLocks) {
  bus.set(RCC_CFGR, 1u << 16);  // PLLSRC = HSE, which is off
  bus.set(RCC_CR, PLLON);
  dev.advance_to(dev.now() + milliseconds(1));
  EXPECT_EQ(bus.r(RCC_CR) & PLLRDY, 0u);
  bus.set(RCC_CR, HSEON);
  // Only checks that lock has happened by twice the startup time, not its exact moment.
  dev.advance_to(dev.now() + 2 * Rcc::kOscillatorStartup);
  EXPECT_NE(bus.r(RCC_CR) & PLLRDY, 0u);
}

// Worked example from the last row: PLL 72 MHz; AHB field 0x8 halves it to 36 MHz; APB1 field 5
// divides that by 4 to 9 MHz; APB2 field 7 divides it by 16 to 2.25 MHz.
TEST(RccClocks, DerivedFrequencies) {
  const struct {
    std::uint32_t cfgr;  // configuration bits, SW = PLL added by the test
    std::uint32_t sysclk, hclk, pclk1, pclk2;
  } cases[] = {
      {(1u << 16) | (7u << 18) | (4u << 8), 72'000'000, 72'000'000, 36'000'000, 72'000'000},
      {(1u << 16) | (0u << 18), 16'000'000, 16'000'000, 16'000'000, 16'000'000},     // factor 2
      {(1u << 16) | (14u << 18), 128'000'000, 128'000'000, 128'000'000, 128'000'000},  // factor 16
      {(15u << 18), 64'000'000, 64'000'000, 64'000'000, 64'000'000},                 // HSI/2 x 16 (0b1111)
      {(1u << 16) | (1u << 17) | (7u << 18), 36'000'000, 36'000'000, 36'000'000, 36'000'000},  // HSE/2
      {(1u << 16) | (7u << 18) | (0x8u << 4) | (5u << 8) | (7u << 11), 72'000'000, 36'000'000, 9'000'000,
       2'250'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cfgr);
    Stm32f103 dev;
    Bus bus{dev};
    // HSERDY is not awaited: the PLL does not lock until its input is ready. The row with PLLSRC =
    // HSI turns HSE on too.
    bus.set(RCC_CR, HSEON);
    bus.w(RCC_CFGR, c.cfgr);
    bus.set(RCC_CR, PLLON);
    ASSERT_TRUE(bus.poll(RCC_CR, PLLRDY, PLLRDY));
    bus.set(RCC_CFGR, 2);
    ASSERT_TRUE(bus.poll(RCC_CFGR, 0xC, 0x8));
    const ClockTree t = dev.clocks();
    EXPECT_EQ(t.sysclk_hz, c.sysclk);
    EXPECT_EQ(t.hclk_hz, c.hclk);
    EXPECT_EQ(t.pclk1_hz, c.pclk1);
    EXPECT_EQ(t.pclk2_hz, c.pclk2);
  }
}

TEST(RccReset, SystemResetRestoresClocksAndRecordsTheCause) {
  Stm32f103 dev;
  Bus bus{dev};
  bring_up_72mhz(bus);
  bus.set(RCC_APB2ENR, 1u << 14);
  bool requested = false;
  dev.on_reset_request([&] { requested = true; });
  // The model only raises the request callback; the test performs the reset itself with
  // dev.reset().
  bus.w(SCB_AIRCR, 0x05FA'0004);
  ASSERT_TRUE(requested);
  dev.reset();
  EXPECT_EQ(bus.r(RCC_CR), 0x83u);
  EXPECT_EQ(bus.r(RCC_CFGR), 0u);
  EXPECT_EQ(bus.r(RCC_APB2ENR), 0u);
  EXPECT_EQ(dev.clocks().hclk_hz, 8'000'000u);
  // The top six bits are the reset flags: the power-on and pin flags remain set alongside the
  // software reset flag until cleared.
  EXPECT_EQ(bus.r(RCC_CSR) & 0xFC00'0000u, Rcc::CSR_PINRSTF | Rcc::CSR_PORRSTF | Rcc::CSR_SFTRSTF);
  bus.w(RCC_CSR, 1u << 24);  // RMVF
  // After RMVF the whole of RCC_CSR reads zero, the RMVF bit included.
  EXPECT_EQ(bus.r(RCC_CSR), 0u);
}

}  // namespace
}  // namespace device::test
