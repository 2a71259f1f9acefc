// Cortex-M3 core peripherals: NVIC priorities and delivery, SCB, SysTick, WFI.
#include "tests/device/helpers.h"

namespace device::test {
namespace {

// Each test gets a new device. `nvic` refers to that device's NVIC.
struct CoreTest : ::testing::Test {
  Stm32f103 dev;
  Bus bus{dev};
  Nvic& nvic = dev.nvic();

  // Enables `irq` with the 8-bit priority field `priority`, through the registers.
  void enable(unsigned irq, std::uint8_t priority) {
    // The enable bit for channel irq is at word irq/32, bit irq%32: channel 37 is ISER1 bit 5.
    bus.w(NVIC_ISER0 + 4 * (irq / 32), 1u << (irq % 32));
    // Each channel owns one byte in the IPR array, so a byte write at NVIC_IPR + irq sets only its
    // priority.
    bus.w(NVIC_IPR + irq, priority, 1);
  }
  // AIRCR takes a write only with the key 0x05FA in the upper half. PRIGROUP sits in bits 8-10.
  void prigroup(unsigned p) { bus.w(SCB_AIRCR, 0x05FA'0000u | (p << 8)); }
};

TEST_F(CoreTest, NvicImplementsFourPriorityBitsAnd43Channels) {
  // Only the top four bits of each priority byte are kept, so 0xFF reads back as 0xF0.
  bus.w(NVIC_IPR + 36, 0xFFFF'FFFF);  // channels 36..39
  EXPECT_EQ(bus.r(NVIC_IPR + 36), 0xF0F0'F0F0u);
  bus.w(NVIC_IPR + 40, 0xFFFF'FFFF);  // 40..42 exist, 43 does not
  EXPECT_EQ(bus.r(NVIC_IPR + 40), 0x00F0'F0F0u);
  bus.w(NVIC_ISER1, 0xFFFF'FFFF);
  // 0x7FF is bits 0-10, channels 32-42, which makes 43 channels in total.
  EXPECT_EQ(bus.r(NVIC_ISER1), 0x7FFu);
  EXPECT_EQ(bus.r(NVIC_ISER1 + 4), 0u);
  // Clearing bit 5 (channel 37) turns 0x7FF into 0x7DF.
  bus.w(0xE000'E180 + 4, 1u << 5);  // ICER1: channel 37
  EXPECT_EQ(bus.r(NVIC_ISER1), 0x7DFu);
  EXPECT_EQ(bus.r(NVIC_IPR + 37, 1), 0xF0u) << "byte access";
}

// Channels 43 to 63 have bits in the second word of each set/clear register and
// fields in priority words 10 to 15, but no state: they read as zero, writes
// are ignored, and a set-pending write cannot make one the next to enter.
TEST_F(CoreTest, AbsentChannelsReadAsZeroAndIgnoreWrites) {
  constexpr std::uint32_t kIspr1 = 0xE000'E204, kIabr1 = 0xE000'E304;
  prigroup(5);
  // Channel 42 is the only present channel in the second word. Its enable and its priority 0x10
  // show that present bits are kept next to absent ones.
  enable(42, 0x10);
  bus.w(NVIC_ISER1, 0xFFFF'F800);  // 43..63
  bus.w(kIspr1, 0xFFFF'F800);
  bus.w(NVIC_IPR + 43, 0xFF, 1);
  for (std::uint32_t word = 11; word < 16; ++word) bus.w(NVIC_IPR + 4 * word, 0xFFFF'FFFF);
  EXPECT_EQ(bus.r(NVIC_ISER1), 1u << 10);
  EXPECT_EQ(bus.r(kIspr1), 0u);
  // The word at NVIC_IPR + 40 holds channels 40-43. Bits 16-23 hold channel 42's 0x10, and channel
  // 43's byte in bits 24-31 stays 0.
  EXPECT_EQ(bus.r(NVIC_IPR + 40), 0x0010'0000u) << "channel 43's byte";
  for (std::uint32_t word = 11; word < 16; ++word) EXPECT_EQ(bus.r(NVIC_IPR + 4 * word), 0u) << "word " << word;
  EXPECT_FALSE(nvic.wake_pending());
  bus.w(kIspr1, 0xFFFF'FFFF);
  // Channel 42 was pended by the all-ones ISPR1 write and is enabled, so it is taken and shows as
  // active in IABR1 bit 10.
  EXPECT_EQ(nvic.take(), 42u);
  EXPECT_EQ(bus.r(kIabr1), 1u << 10);
  EXPECT_FALSE(nvic.take()) << "no absent channel is pending";
}

// Whether a pending channel pre-empts a running handler depends only on the
// group bits that PRIGROUP leaves.
TEST_F(CoreTest, PreemptionFollowsGroupPriority) {
  // PRIGROUP p leaves bits 7 down to p+1 as the group priority, so the group is priority >> (p+1).
  // With p = 5, 0xF0 and 0xD0 are both group 3 and 0xB0 is group 2. With p = 7 every byte is group
  // 0. A pending channel pre-empts only when its group is strictly lower.
  const struct {
    unsigned prigroup;
    std::uint8_t running, pending;
    bool preempts;
  } cases[] = {
      {5, 0xF0, 0xF0, false},  // equal: never nests
      {5, 0xF0, 0xD0, false},  // group 3 both, sub-priority only
      {5, 0xF0, 0xB0, true},   // group 2 beats group 3
      {3, 0xF0, 0xE0, true},   // all four bits are group bits
      {4, 0xF0, 0xE0, false},  // bit 4 is sub-priority
      {7, 0xF0, 0x00, false},  // no group bits at all
      {0, 0x10, 0x00, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "PRIGROUP " << c.prigroup << " running " << int(c.running) << " pending "
                                      << int(c.pending));
    // The reset clears the enables, priorities and active state left by the previous case.
    dev.reset();
    prigroup(c.prigroup);
    enable(37, c.running);
    enable(38, c.pending);
    bus.w(0xE000'E200 + 4, 1u << 5);  // ISPR1: 37
    // Taking 37 makes it active and raises the execution priority to its group.
    ASSERT_EQ(nvic.take(nvic.execution_priority()), 37u);
    bus.w(0xE000'E200 + 4, 1u << 6);  // 38
    EXPECT_EQ(nvic.take(nvic.execution_priority()).has_value(), c.preempts);
  }
}

TEST_F(CoreTest, DeliveryOrderIsPriorityThenNumberAndEqualGroupsDoNotNest) {
  prigroup(5);
  enable(38, 0xF0);
  enable(37, 0xF0);
  enable(5, 0xE0);  // same group (3) as the USARTs, better sub-priority
  for (unsigned irq : {38u, 37u, 5u}) nvic.set_line(irq, true);
  nvic.set_line(5, false);  // a pulse stays latched

  // With no priority limit, channel 5 (0xE0) wins over the two 0xF0 channels.
  EXPECT_EQ(nvic.take(), 5u);
  EXPECT_FALSE(nvic.take(nvic.execution_priority())) << "same group priority: no nesting";
  // A pending enabled channel still counts as a wake-up even when it cannot pre-empt.
  EXPECT_TRUE(nvic.wake_pending());
  nvic.complete(5);
  EXPECT_FALSE(nvic.pending(5)) << "line low at completion: not pended again";
  // Once 5 completes, 37 and 38 tie on priority, and the lower number goes first.
  EXPECT_EQ(nvic.take(nvic.execution_priority()), 37u);
  EXPECT_FALSE(nvic.pending(37)) << "a high line does not pend an active channel";
  nvic.complete(37);
  EXPECT_TRUE(nvic.pending(37)) << "line still high after the handler: pending again";
  EXPECT_EQ(nvic.take(), 37u) << "37 before 38 on equal priority";
}

TEST_F(CoreTest, ClearingPendingOfAHighLevelLinePendsItAgain) {
  enable(38, 0x80);
  nvic.set_line(38, true);
  // While the line is high, clearing its pending bit does not stick: the level pends it again at
  // once. Once the line is low, the clear holds.
  bus.w(NVIC_ICPR1, 1u << 6);
  EXPECT_TRUE(nvic.pending(38));
  nvic.set_line(38, false);
  bus.w(NVIC_ICPR1, 1u << 6);
  EXPECT_FALSE(nvic.pending(38));
  EXPECT_FALSE(nvic.wake_pending());
}

TEST_F(CoreTest, UsartLineReachesTheNvic) {
  bus.set(RCC_APB2ENR, Rcc::APB2_USART1EN);
  bus.w(USART1 + BRR, 833, 2);
  // UE, RE and RXNEIE: a received byte drives the USART1 interrupt line.
  bus.w(USART1 + CR1, Usart::CR1_UE | Usart::CR1_RE | Usart::CR1_RXNEIE, 2);
  enable(kIrqUsart1, 0xF0);
  dev.usart1().inject_received('1');
  ASSERT_EQ(nvic.take(), kIrqUsart1);
  bus.r(USART1 + SR, 2);
  // Reading SR, then DR, takes the byte and drops the line, so completing the handler does not
  // pend the channel again.
  EXPECT_EQ(bus.r(USART1 + DR, 2), '1');
  nvic.complete(kIrqUsart1);
  EXPECT_FALSE(nvic.pending(kIrqUsart1));
}

TEST_F(CoreTest, AircrNeedsTheKey) {
  int requests = 0;
  dev.on_reset_request([&] { ++requests; });
  // Reads return 0xFA05 in the upper half, not the write key 0x05FA.
  EXPECT_EQ(bus.r(SCB_AIRCR), 0xFA05'0000u);
  bus.w(SCB_AIRCR, 0x0000'0504);  // no key
  bus.w(SCB_AIRCR, 0xFA05'0504);  // the read-back half is not the key
  EXPECT_EQ(bus.r(SCB_AIRCR), 0xFA05'0000u);
  EXPECT_EQ(requests, 0);
  // With the key, PRIGROUP 5 is stored and reads back as 0x500.
  bus.w(SCB_AIRCR, 0x05FA'0500);
  EXPECT_EQ(bus.r(SCB_AIRCR), 0xFA05'0500u);
  EXPECT_EQ(nvic.prigroup(), 5u);
  EXPECT_EQ(requests, 0);
  // Bit 2 requests a reset. The same write carries PRIGROUP 0, so the field reads 0 afterwards.
  bus.w(SCB_AIRCR, 0x05FA'0004);
  EXPECT_EQ(requests, 1);
  EXPECT_EQ(bus.r(SCB_AIRCR), 0xFA05'0000u);
}

TEST_F(CoreTest, ScbRegisters) {
  EXPECT_EQ(bus.r(SCB_CPUID), 0x411F'C231u);
  bus.w(SCB_VTOR, 0xFFFF'FFFF);
  // VTOR keeps bits 7-29: all ones read 0x3FFF'FF80, and 0x0800'1234 loses its low seven bits to
  // give 0x0800'1200.
  EXPECT_EQ(bus.r(SCB_VTOR), 0x3FFF'FF80u);
  bus.w(SCB_VTOR, 0x0800'1234);
  EXPECT_EQ(bus.r(SCB_VTOR), 0x0800'1200u);
  bus.w(SCB_SCR, 0xFFFF'FFFF);
  // SCR keeps only bits 1, 2 and 4, which gives 0x16.
  EXPECT_EQ(bus.r(SCB_SCR), 0x16u);
  dev.reset();
  EXPECT_EQ(bus.r(SCB_VTOR), 0u);
  EXPECT_EQ(bus.r(SCB_SCR), 0u);
}

TEST_F(CoreTest, WfiEntersStandbyOnlyWithSleepdeepAndPdds) {
  EXPECT_EQ(dev.wait_for_interrupt(), Stm32f103::WfiOutcome::Sleep);
  // SLEEPDEEP alone still gives Sleep. Standby also needs PDDS set in PWR_CR, which needs the PWR
  // clock.
  bus.set(SCB_SCR, Scb::SCR_SLEEPDEEP);
  EXPECT_EQ(dev.wait_for_interrupt(), Stm32f103::WfiOutcome::Sleep);
  bus.set(RCC_APB1ENR, Rcc::APB1_PWREN);
  bus.set(PWR_CSR, Pwr::CSR_EWUP);
  // CWUF is written first so no wake-up flag is left.
  bus.set(PWR_CR, Pwr::CR_CWUF);
  bus.set(PWR_CR, Pwr::CR_PDDS);
  EXPECT_EQ(bus.r(PWR_CR), Pwr::CR_PDDS) << "CWUF reads 0";
  EXPECT_FALSE(dev.in_standby());
  EXPECT_EQ(dev.wait_for_interrupt(), Stm32f103::WfiOutcome::Standby);
  EXPECT_TRUE(dev.in_standby());
  dev.reset();
  EXPECT_FALSE(dev.in_standby());
  // The reset also turned the PWR clock off, so it is enabled again before reading. SBF shows the
  // wake from standby, and EWUP kept its value through the reset.
  bus.set(RCC_APB1ENR, Rcc::APB1_PWREN);
  EXPECT_EQ(bus.r(PWR_CSR), Pwr::CSR_SBF | Pwr::CSR_EWUP) << "woken from standby";
  bus.w(PWR_CR, Pwr::CR_CSBF);
  EXPECT_EQ(bus.r(PWR_CSR) & Pwr::CSR_SBF, 0u);
}

// SysTick from HSI: HCLK/8 = 1 MHz, one tick per microsecond.
struct SysTickTest : CoreTest {
  // Reading CTRL clears COUNTFLAG, so each call consumes the flag.
  bool countflag() { return bus.r(STK_CTRL) & SysTick::CTRL_COUNTFLAG; }
  void at_us(Picoseconds t0, std::uint64_t us) { dev.advance_to(t0 + microseconds(us)); }
};

TEST_F(SysTickTest, FirstTickLoadsThenCountsToZeroAndReloads) {
  // A period is LOAD + 1 ticks: the first tick loads 100 at 1 µs, and the count reaches 0 at 101
  // µs.
  bus.w(STK_LOAD, 100);
  bus.w(STK_VAL, 0);
  const Picoseconds t0 = dev.now();
  bus.w(STK_CTRL, SysTick::CTRL_ENABLE);
  EXPECT_EQ(dev.scheduler().next_event_time(), t0 + microseconds(101)) << "a poll can wait for the flag";
  at_us(t0, 1);
  EXPECT_EQ(bus.r(STK_VAL), 100u);
  at_us(t0, 2);
  EXPECT_EQ(bus.r(STK_VAL), 99u);
  dev.advance_to(t0 + microseconds(101) - 1);
  EXPECT_FALSE(countflag());
  at_us(t0, 101);
  EXPECT_EQ(bus.r(STK_VAL), 0u);
  EXPECT_TRUE(countflag());
  EXPECT_FALSE(countflag()) << "reading CTRL cleared it";
  at_us(t0, 102);
  EXPECT_EQ(bus.r(STK_VAL), 100u);
  at_us(t0, 250);
  // The second zero comes at 202 µs and the reload at 203 µs. At 250 µs, 47 more ticks have
  // passed, so VAL is 100 − 47 = 53.
  EXPECT_EQ(bus.r(STK_VAL), 100u - 47u);
  EXPECT_TRUE(countflag()) << "the second count to 0 at 202 us";
  EXPECT_FALSE(dev.systick_exception_pending()) << "TICKINT off";
}

TEST_F(SysTickTest, ValWriteClearsCountAndFlag) {
  // LOAD 10 gives an 11 µs period, so 30 µs passes at least one zero.
  bus.w(STK_LOAD, 10);
  bus.w(STK_CTRL, SysTick::CTRL_ENABLE);
  dev.advance_to(dev.now() + microseconds(30));
  EXPECT_NE(bus.r(STK_CTRL) & SysTick::CTRL_COUNTFLAG, 0u);
  dev.advance_to(dev.now() + microseconds(15));  // flag again, unread
  // Any value written to VAL sets the counter to 0 and clears the unread flag.
  bus.w(STK_VAL, 12345);
  EXPECT_EQ(bus.r(STK_VAL), 0u);
  EXPECT_FALSE(countflag());
}

TEST_F(SysTickTest, ReloadOfZeroNeverSetsCountflag) {
  bus.w(STK_LOAD, 0);
  bus.w(STK_VAL, 0);
  // With LOAD 0 the counter stays at 0, and no event is scheduled.
  bus.w(STK_CTRL, SysTick::CTRL_ENABLE);
  EXPECT_FALSE(dev.scheduler().next_event_time().has_value());
  dev.advance_to(dev.now() + milliseconds(10));
  EXPECT_FALSE(countflag());
  EXPECT_EQ(bus.r(STK_VAL), 0u);
}

TEST_F(SysTickTest, ProcessorClockAndTickint) {
  bus.w(STK_LOAD, 799);
  bus.w(STK_VAL, 0);
  const Picoseconds t0 = dev.now();
  bus.w(STK_CTRL, SysTick::CTRL_ENABLE | SysTick::CTRL_TICKINT | SysTick::CTRL_CLKSOURCE);
  // CLKSOURCE selects the processor clock (8 MHz). LOAD 799 gives 800 ticks, so the exception
  // pends at exactly 100 µs and not one picosecond earlier.
  dev.advance_to(t0 + microseconds(100) - 1);  // 800 ticks at 8 MHz
  EXPECT_FALSE(dev.systick_exception_pending());
  dev.advance_to(t0 + microseconds(100));
  EXPECT_TRUE(dev.systick_exception_pending());
  EXPECT_NE(bus.r(0xE000'ED04) & Scb::ICSR_PENDSTSET, 0u);
  // PENDSTCLR in ICSR withdraws the pending SysTick exception.
  bus.w(0xE000'ED04, Scb::ICSR_PENDSTCLR);
  EXPECT_FALSE(dev.systick_exception_pending());
  EXPECT_EQ(bus.r(STK_CALIB), SysTick::kCalib);
}

TEST_F(SysTickTest, CountFollowsHclkAfterAClockSwitch) {
  bring_up_72mhz(bus);  // 9 MHz SysTick clock from here
  // At 9 MHz, LOAD 9000 gives 9001 ticks to the flag, each eight 72 MHz cycles: 72008 cycles.
  bus.w(STK_LOAD, 9000);
  bus.w(STK_VAL, 0);
  const Picoseconds t0 = dev.now();
  bus.w(STK_CTRL, SysTick::CTRL_ENABLE);
  const Picoseconds flag_at = t0 + cycles_to_ps(9001 * 8, 72'000'000) + 1;  // rounded up to the next picosecond
  dev.advance_to(flag_at - 2);
  EXPECT_FALSE(countflag());
  dev.advance_to(flag_at);
  EXPECT_TRUE(countflag());
}

}  // namespace
}  // namespace device::test
