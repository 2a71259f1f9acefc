#include "system/delay/delay.h"

#include "system/sys/sys.h"

u8 fac_us;
u16 fac_ms;

namespace {

constexpr u32 kCtrlEnable = 0x00000001;
constexpr u32 kCtrlClockSource = 0x00000004;
constexpr u32 kCtrlCountFlag = 0x00010000;
constexpr u32 kReloadMask = 0x00FFFFFF;

// Counts `ticks` SysTick ticks (the counter keeps their low 24 bits). A reload
// of 0 never raises COUNTFLAG, so such a delay returns at once instead of
// waiting for ever: a delay of 0, one before delay_init, one after delay_init
// below 8 MHz, or a product whose low 24 bits are 0.
void count_ticks(u32 ticks) {
  if ((ticks & kReloadMask) == 0) return;
  STK_LOAD = ticks;
  STK_VAL = 0x00;
  STK_CTRL = kCtrlEnable;
  u32 temp;
  do {
    temp = STK_CTRL;
  } while ((temp & kCtrlEnable) != 0 && (temp & kCtrlCountFlag) == 0);
  STK_CTRL = 0x00000000;
  STK_VAL = 0x00;
}

}  // namespace

void delay_init(u8 SYSCLK) {
  STK_CTRL &= ~kCtrlClockSource;  // count HCLK / 8
  fac_us = SYSCLK / 8;
  fac_ms = static_cast<u16>(static_cast<u16>(fac_us) * 1000);
}

void delay_us(u32 nus) { count_ticks(nus * fac_us); }

void delay_ms(u16 nms) { count_ticks(static_cast<u32>(nms) * fac_ms); }
