// Clock set-up, SysTick delays and the system controls, checked on the model's
// registers and on the order of the firmware's register writes.
#include <gtest/gtest.h>

#include <vector>

#include "board_fixture.h"
#include "system/delay/delay.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

namespace fwtest {
namespace {

using port::host::RunEnd;

// Test fixture for the clock and system tests. It reads registers through the model's bus, runs
// firmware calls that must return, and records bus writes so a test can check both the final
// register state and the order in which the firmware wrote.
class SystemTest : public BoardTest {
 protected:
  u32 reg(u32 address) { return dev().read(address, 4).value; }
  // The helper asserts that the firmware call came back inside its budget, 50 ms unless given. A
  // failing ASSERT inside this void helper ends only the helper, so the calling test goes on to
  // its own checks.
  void call(const std::function<void()>& f, Picoseconds budget = device::milliseconds(50)) {
    ASSERT_EQ(run(f, budget), RunEnd::Returned);
  }
  // Records the firmware's register writes from now on.
  std::vector<device::BusAccess>& record_writes() {
    dev().on_access([this](const device::BusAccess& a) {
      if (a.write) writes.push_back(a);
    });
    // The vector is not cleared here. A test that records more than once clears writes itself
    // first, as the delay test does for each case.
    return writes;
  }
  std::vector<u32> values_written_to(u32 address) const {
    std::vector<u32> v;
    for (const auto& w : writes)
      if (w.address == address) v.push_back(w.value);
    return v;
  }
  // Filled by the access hook that record_writes installs, and read by the test body and by
  // values_written_to.
  std::vector<device::BusAccess> writes;
};

// Factor 9 makes the model's clock tree report 72 MHz for the system clock, 36 MHz for PCLK1 and
// 72 MHz for PCLK2. Those frequencies are worked out from the register values the firmware wrote.
TEST_F(SystemTest, ClockInitWithNineRunsThePllAt72MHz) {
  call([] { Stm32_Clock_Init(9); });
  EXPECT_EQ(reg(0x40021004), 0x001D040Au);
  EXPECT_EQ(reg(0x40022000), 0x32u);
  EXPECT_EQ(reg(0xE000ED08), 0x08000000u);
  const u32 cr = reg(0x40021000);
  for (const unsigned bit : {0u, 16u, 17u, 24u, 25u}) EXPECT_TRUE(cr & (1u << bit)) << "RCC_CR bit " << bit;
  for (const unsigned bit : {18u, 19u}) EXPECT_FALSE(cr & (1u << bit)) << "RCC_CR bit " << bit;
  EXPECT_EQ(dev().clocks().sysclk_hz, 72'000'000u);
  EXPECT_EQ(dev().clocks().pclk1_hz, 36'000'000u);
  EXPECT_EQ(dev().clocks().pclk2_hz, 72'000'000u);
}

TEST_F(SystemTest, PllFactorsAreWrittenOnlyIntoPllmul) {
  struct Case {
    u8 factor;
    u32 pllmul;
  };
  // 2 to 16 are the factors there are; others are clamped to that range.
  for (const Case c : {Case{2, 0}, Case{9, 7}, Case{16, 14}, Case{0, 0}, Case{1, 0}, Case{17, 14}, Case{255, 14}}) {
    // The int cast makes the trace print the u8 factor as a number instead of a character.
    SCOPED_TRACE(int(c.factor));
    call([&] { Stm32_Clock_Init(c.factor); });
    const u32 cfgr = reg(0x40021004);
    // The 4-bit field at bits 18 to 21 holds the factor minus 2, so 2 gives 0, 9 gives 7 and 16
    // gives 14. Factors 0 and 1 clamp to 0, and 17 and 255 clamp to 14.
    EXPECT_EQ((cfgr >> 18) & 0xF, c.pllmul);
    // Every factor leaves the rest of the word at one fixed value. For factor 9 that value ORed
    // with 7 << 18 (0x1C0000) gives 0x001D040A, the same word the 72 MHz test expects.
    EXPECT_EQ(cfgr & ~(0xFu << 18), 0x0001040Au);
  }
}

TEST_F(SystemTest, DeInitFromThePllSwitchesToHsiBeforeStoppingThePll) {
  call([] { Stm32_Clock_Init(9); });
  // Nonzero enable values go in first, so the zero reads after de-init show that the firmware
  // cleared them.
  call([] {
    RCC_APB2ENR = 0x4004;
    RCC_APB1ENR = 0x20000;
  });
  record_writes();
  call(MYRCC_DeInit);
  // Both indices start at writes.size() to mean "not found". The size test in each condition keeps
  // only the first matching write.
  std::size_t switch_to_hsi = writes.size(), pll_off = writes.size();
  for (std::size_t i = 0; i < writes.size(); ++i) {
    // A clock switch to HSI shows up as a write to this address with its low two bits zero.
    // Stopping the PLL is a write to the control register with bit 24 clear.
    if (writes[i].address == 0x40021004 && (writes[i].value & 0x3) == 0 && switch_to_hsi == writes.size()) switch_to_hsi = i;
    if (writes[i].address == 0x40021000 && !(writes[i].value & (1u << 24)) && pll_off == writes.size()) pll_off = i;
  }
  // Both writes must exist before their order is compared. Otherwise two "not found" sentinels
  // would compare as equal.
  ASSERT_LT(switch_to_hsi, writes.size());
  ASSERT_LT(pll_off, writes.size());
  EXPECT_LT(switch_to_hsi, pll_off);
  EXPECT_EQ(reg(0x40021018), 0u);
  EXPECT_EQ(reg(0x4002101C), 0u);
  EXPECT_EQ(reg(0x40021014), 0x14u);
  EXPECT_EQ(reg(0x40021008), 0u);
  // An empty 100 µs run lets model time pass so the switch to the internal clock takes effect
  // before the frequency is read.
  call([] {}, device::microseconds(100));
  EXPECT_EQ(dev().clocks().sysclk_hz, 8'000'000u);
}

// fac_us is the core MHz divided by 8 in integer arithmetic, and fac_ms is fac_us times 1000. So
// 72 gives 9 and 9000, 36 gives 4 (4.5 cut down) and 4000, and 8 gives 1 and 1000.
TEST_F(SystemTest, DelayFactorsPerCoreClock) {
  struct Case {
    u8 mhz, us;
    u16 ms;
  };
  for (const Case c : {Case{72, 9, 9000}, Case{36, 4, 4000}, Case{8, 1, 1000}}) {
    call([&] {
      // Setting bit 2 before delay_init shows that delay_init clears it, as the later read of that
      // register expects.
      STK_CTRL = 0x4;
      delay_init(c.mhz);
    });
    EXPECT_EQ(fac_us, c.us);
    EXPECT_EQ(fac_ms, c.ms);
    EXPECT_EQ(reg(0xE000E010) & 0x4, 0u);
  }
}

TEST_F(SystemTest, DelaysLoadTheirTicksAndLeaveTheCounterStopped) {
  start_clocks();
  call([] { delay_init(72); });
  struct Case {
    const char* name;
    std::function<void()> delay;
    u32 load;
  };
  // The loads are the factor times the count: 1864 ms × 9000 = 16,776,000, and 1,864,135 µs × 9 =
  // 16,777,215. The second is 2^24 − 1, the largest 24-bit load. 1865 ms would need 16,785,000.
  const Case cases[] = {
      {"1 ms", [] { delay_ms(1); }, 9000},
      {"1 us", [] { delay_us(1); }, 9},
      {"1864 ms", [] { delay_ms(1864); }, 16'776'000},
      {"1864135 us", [] { delay_us(1'864'135); }, 16'777'215},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case must see only its own writes, so the shared vector is emptied first.
    writes.clear();
    record_writes();
    const Picoseconds start = now();
    // The 3 s budget covers the longest case, about 1.864 s.
    call(c.delay, device::seconds(3));
    ASSERT_FALSE(values_written_to(0xE000E014).empty());
    EXPECT_EQ(values_written_to(0xE000E014).front(), c.load);
    // After the wait, the control and current-value registers read zero, so the counter is left
    // stopped.
    EXPECT_EQ(reg(0xE000E010), 0u);
    EXPECT_EQ(reg(0xE000E018), 0u);
    // The wait is the loaded ticks of HCLK / 8 plus the loading tick.
    const Picoseconds ticks = device::cycles_to_ps(8ull * (c.load + 1), 72'000'000);
    // For 1 ms the bound is (9000 + 1) × 8 = 72,008 cycles at 72 MHz, about 1000.1 µs, with 5 µs
    // of slack above it.
    EXPECT_GE(now() - start, ticks);
    EXPECT_LT(now() - start, ticks + device::microseconds(5));
  }
}

TEST_F(SystemTest, DelaysOfZeroTicksReturnAtOnce) {
  start_clocks();
  struct Case {
    const char* name;
    std::function<void()> delay;
  };
  // In the last case, 2^24 × 9 = 0x9000000, whose low 24 bits are zero. With 7 MHz, fac_us is 7 /
  // 8 = 0.
  const Case cases[] = {
      {"before delay_init", [] { delay_ms(10); }},
      {"a delay of 0", [] { delay_init(72); delay_us(0); }},
      {"delay_init below 8 MHz", [] { delay_init(7); delay_us(100); }},
      {"low 24 bits of the product 0", [] { delay_init(72); delay_us(1u << 24); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Zeroing the factors makes the "before delay_init" case true regardless of earlier cases and
    // tests.
    fac_us = 0;
    fac_ms = 0;
    writes.clear();
    record_writes();
    // The 1 ms budget is shorter than the 10 ms asked for, so call's assertion shows that each
    // delay returned without waiting.
    call(c.delay, device::milliseconds(1));
    EXPECT_TRUE(values_written_to(0xE000E014).empty());
  }
}

TEST_F(SystemTest, ExternalInterruptLineRouting) {
  call([] { Ex_NVIC_Config(2, 13, 1); });
  EXPECT_EQ((reg(0x40010014) >> 4) & 0xF, 2u);
  EXPECT_EQ(reg(0x40010400), 1u << 13);
  EXPECT_EQ(reg(0x4001040C), 1u << 13);
  EXPECT_EQ(reg(0x40010408), 0u);

  call([] { Ex_NVIC_Config(0, 3, 3); });
  EXPECT_TRUE(reg(0x4001040C) & (1u << 3));
  EXPECT_TRUE(reg(0x40010408) & (1u << 3));
  // Mode 0 unmasks the line but sets neither edge bit.
  call([] { Ex_NVIC_Config(0, 7, 0); });
  EXPECT_TRUE(reg(0x40010400) & (1u << 7));
  EXPECT_FALSE((reg(0x40010408) | reg(0x4001040C)) & (1u << 7));
  // A second call ORs in the other edge bit, so modes 1 then 2 leave both set.
  call([] {
    Ex_NVIC_Config(0, 9, 1);
    Ex_NVIC_Config(0, 9, 2);
  });
  EXPECT_TRUE(reg(0x4001040C) & reg(0x40010408) & (1u << 9));

  // Routing the line again overwrites its 4-bit field, so the later port index 0 replaces 1.
  call([] {
    Ex_NVIC_Config(1, 5, 1);
    Ex_NVIC_Config(0, 5, 1);
  });
  EXPECT_EQ((reg(0x4001000C) >> 4) & 0xF, 0u);
}

TEST_F(SystemTest, ExternalInterruptArgumentsOutsideTheirEncodingWriteNothing) {
  record_writes();
  call([] {
    Ex_NVIC_Config(0, 16, 3);
    Ex_NVIC_Config(7, 2, 3);
    Ex_NVIC_Config(255, 255, 3);
    JTAG_Set(3);
    JTAG_Set(200);
  });
  EXPECT_TRUE(writes.empty());
}

// Clock bit 0 is enabled and bit 2 is preset, so the test can show that JTAG_Set keeps the
// unrelated bit.
TEST_F(SystemTest, DebugPortConfiguration) {
  call([] {
    RCC_APB2ENR |= 1;
    AFIO_MAPR = 0x00000004;
  });
  record_writes();
  // Mode m is written at bit 25: 1 gives 0x02000000 and 2 gives 0x04000000, each ORed with the
  // preset 0x4.
  for (const u8 mode : {1, 2, 0}) call([=] { JTAG_Set(mode); });
  const auto maps = values_written_to(0x40010004);
  ASSERT_EQ(maps.size(), 6u);  // clear, then set, per call
  EXPECT_EQ(maps[1], 0x02000004u);
  EXPECT_EQ(maps[3], 0x04000004u);
  EXPECT_EQ(maps[5], 0x00000004u);
}

TEST_F(SystemTest, SoftResetIsOneKeyedWrite) {
  int reset_requests = 0;
  // The model reports a reset request through this hook, so the count shows the single write
  // really asked for a reset.
  dev().on_reset_request([&] { ++reset_requests; });
  record_writes();
  call(Sys_Soft_Reset);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].address, 0xE000ED0Cu);
  EXPECT_EQ(writes[0].value, 0x05FA0004u);
  EXPECT_EQ(reset_requests, 1);
}

TEST_F(SystemTest, StandbyIsPreparedInOrderThenEntered) {
  record_writes();
  // Sys_Standby does not return. The run ends as Standby, so call, which expects Returned, cannot
  // be used here.
  EXPECT_EQ(run(Sys_Standby, device::milliseconds(10)), RunEnd::Standby);
  ASSERT_EQ(writes.size(), 5u);
  const std::pair<u32, u32> expected[] = {
      {0xE000ED10, 0x4},         // SLEEPDEEP
      {0x4002101C, 0x10000000},  // power-control clock
      {0x40007004, 0x100},       // EWUP
      {0x40007000, 0x4},         // CWUF before PDDS
      {0x40007000, 0x2},         // PDDS
  };
  for (std::size_t i = 0; i < writes.size(); ++i) {
    EXPECT_EQ(writes[i].address, expected[i].first) << i;
    // Only the listed bits are checked, so other bits in the same write are allowed. The order of
    // the five writes is checked.
    EXPECT_EQ(writes[i].value & expected[i].second, expected[i].second) << i;
  }
  EXPECT_TRUE(dev().in_standby());
}

TEST_F(SystemTest, WaitForInterruptSleepsUntilAnInterruptIsDue) {
  start_clocks();
  call([] { uart_init(72, 9600); }, device::milliseconds(5));
  // The byte is scheduled at 3 ms, so WFI_SET can only return after its receive interrupt, at
  // least 3 ms plus one byte time later.
  console.send("x", device::milliseconds(3));
  const Picoseconds start = now();
  call(WFI_SET);
  EXPECT_GE(now() - start, device::milliseconds(3) + kByteTime);
  EXPECT_EQ(USART_RX_BUF[0].raw, 'x');
}

}  // namespace
}  // namespace fwtest
