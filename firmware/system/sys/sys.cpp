#include "system/sys/sys.h"

namespace {

constexpr u32 kAircrKey = 0x05FA0000;

// The channels NVIC_ISER0 and NVIC_ISER1 address; the device has 0 to 42 of
// them, and the core reads the bits of the others as zero and ignores writes.
constexpr u8 kAddressedChannels = 64;

// The grouping the core applies after MY_NVIC_PriorityGroupConfig(group):
// PRIGROUP is (~group) & 7, and with 4 implemented priority bits PRIGROUP 0 to 3
// all leave every bit to the pre-emption priority, as group 4 does.
constexpr u8 applied_group(u8 group) {
  const u8 g = group & 0x07;
  return g > 4 ? 4 : g;
}

static_assert(applied_group(2) == 2 && applied_group(5) == 4 && applied_group(7) == 4 &&
              applied_group(8) == 0 && applied_group(12) == 4);

}  // namespace

void MY_NVIC_SetVectorTable(u32 NVIC_VectTab, u32 Offset) {
  SCB_VTOR = NVIC_VectTab | (Offset & 0x1FFFFF80);
}

// Sets the core-wide priority grouping: `NVIC_Group` bits of pre-emption
// priority, 4 - `NVIC_Group` bits of sub-priority, for groups 0 to 4. PRIGROUP
// is written as (~NVIC_Group) & 7 for every value; a group above 4 thus gives
// PRIGROUP 2, 1 or 0 for 5 to 7 (all 4 bits pre-emption, as group 4) and the
// grouping of NVIC_Group & 7 from 8 on.
void MY_NVIC_PriorityGroupConfig(u8 NVIC_Group) {
  const u32 temp1 = (~static_cast<u32>(NVIC_Group) & 0x07) << 8;
  u32 temp = SCB_AIRCR;
  temp &= 0x0000F8FF;
  temp |= kAircrKey;
  temp |= temp1;
  SCB_AIRCR = temp;
}

// Enables device interrupt `NVIC_Channel` at the given pre-emption priority and
// sub-priority under `NVIC_Group` (0 to 4), which it also sets core-wide.
// Priorities too large for their field are cut to it. The channel's old
// priority is replaced, not combined with the new one.
// A group above 4 has no field layout of its own (the shift 4 - group would be
// negative): the field is laid out for the grouping that the PRIGROUP written
// for it gives on this core, so the core splits it where it was put together.
// Groups 5 to 7 are laid out as group 4 (the pre-emption priority in all 4
// bits, the sub-priority dropped), groups from 8 on as group NVIC_Group & 7.
// Channels 43 to 63 do not exist on this device: their writes are made as for
// any other channel and land on bits the core ignores. A channel of 64 or above
// has no bit in NVIC_ISER0 or NVIC_ISER1: the call writes nothing.
void MY_NVIC_Init(u8 NVIC_PreemptionPriority, u8 NVIC_SubPriority, u8 NVIC_Channel, u8 NVIC_Group) {
  if (NVIC_Channel >= kAddressedChannels) return;
  const u8 IPRADDR = NVIC_Channel / 4;
  const u8 IPROFFSET = (NVIC_Channel % 4) * 8 + 4;
  MY_NVIC_PriorityGroupConfig(NVIC_Group);
  const u8 group = applied_group(NVIC_Group);
  u32 temp = static_cast<u32>(NVIC_PreemptionPriority) << (4 - group);
  temp |= NVIC_SubPriority & (0x0Fu >> group);
  temp &= 0x0F;
  if (NVIC_Channel < 32) {
    NVIC_ISER0 |= 1u << NVIC_Channel;
  } else {
    NVIC_ISER1 |= 1u << (NVIC_Channel - 32);
  }
  const u32 field = 0x0Fu << IPROFFSET;
  NVIC_IPR[IPRADDR] = (NVIC_IPR[IPRADDR] & ~field) | (temp << IPROFFSET);
}

void MYRCC_DeInit() {
  RCC_APB1RSTR = 0x00000000;
  RCC_APB2RSTR = 0x00000000;
  RCC_AHBENR = 0x00000014;
  RCC_APB2ENR = 0x00000000;
  RCC_APB1ENR = 0x00000000;
  RCC_CR |= 0x00000001;     // HSION
  RCC_CFGR &= 0xF8FF0000;   // MCO off, prescalers undivided, SYSCLK from HSI
  RCC_CR &= 0xFEF6FFFF;     // PLLON, CSSON, HSEON off
  RCC_CR &= 0xFFFBFFFF;     // HSEBYP off, now that HSE is off
  RCC_CFGR &= 0xFF80FFFF;   // USB prescaler, PLLMUL, PLLXTPRE, PLLSRC cleared
  RCC_CIR = 0x00000000;
  MY_NVIC_SetVectorTable(0x08000000, 0x0);
}

// Runs SYSCLK at 8 MHz x `PLL` from the crystal through the PLL, with APB1 at
// half of it. `PLL` is the multiplication factor 2 to 16; a factor outside that
// range is clamped to it, so that only the PLLMUL field is ever written.
void Stm32_Clock_Init(u8 PLL) {
  u8 temp = 0;
  if (PLL < 2) PLL = 2;
  if (PLL > 16) PLL = 16;
  MYRCC_DeInit();
  RCC_CR |= 0x00010000;  // HSEON
  while ((RCC_CR >> 17) == 0) {
  }
  RCC_CFGR = 0x00000400;  // APB1 = HCLK / 2
  PLL = static_cast<u8>(PLL - 2);
  RCC_CFGR |= static_cast<u32>(PLL) << 18;
  RCC_CFGR |= 0x00010000;  // PLL input: HSE
  FLASH_ACR |= 0x00000032;  // 2 wait states, prefetch on
  RCC_CR |= 0x01000000;     // PLLON
  while ((RCC_CR >> 25) == 0) {
  }
  RCC_CFGR |= 0x00000002;  // SYSCLK from the PLL
  while (temp != 0x02) {
    temp = static_cast<u8>((RCC_CFGR >> 2) & 0x03);
  }
}

// Routes pin `BITx` of port `GPIOx` (0 = A .. 6 = G) to external interrupt line
// `BITx`, unmasks the line and adds the trigger edges of `TRIM` (bit 0 falling,
// bit 1 rising). A pin above 15 or a port above 6 does not exist: the call is
// ignored and nothing is written.
void Ex_NVIC_Config(u8 GPIOx, u8 BITx, u8 TRIM) {
  if (BITx > 15 || GPIOx > 6) return;
  const u8 EXTADDR = BITx / 4;
  const u8 EXTOFFSET = (BITx % 4) * 4;
  RCC_APB2ENR |= 0x00000001;  // AFIO clock
  AFIO_EXTICR[EXTADDR] &= ~(0x000Fu << EXTOFFSET);
  AFIO_EXTICR[EXTADDR] |= static_cast<u32>(GPIOx) << EXTOFFSET;
  EXTI_IMR |= 1u << BITx;
  if (TRIM & 0x01) EXTI_FTSR |= 1u << BITx;
  if (TRIM & 0x02) EXTI_RTSR |= 1u << BITx;
}

void WFI_SET() { port::wait_for_interrupt(); }

void Sys_Standby() {
  SCB_SCR |= 0x00000004;      // SLEEPDEEP
  RCC_APB1ENR |= 0x10000000;  // power-control clock
  PWR_CSR |= 0x00000100;      // EWUP: PA0 may wake the device
  PWR_CR |= 0x00000004;       // CWUF
  PWR_CR |= 0x00000002;       // PDDS: deep sleep is standby
  WFI_SET();
}

void Sys_Soft_Reset() { SCB_AIRCR = 0x05FA0004; }

// Chooses the debug ports that keep their pins: 0 JTAG and serial-wire,
// 1 serial-wire only, 2 none. Any other mode names no configuration and is
// ignored: nothing is written.
void JTAG_Set(u8 mode) {
  if (mode > 2) return;
  const u32 temp = static_cast<u32>(mode) << 25;
  RCC_APB2ENR |= 0x00000001;  // AFIO clock
  AFIO_MAPR &= 0xF8FFFFFF;
  AFIO_MAPR |= temp;
}
