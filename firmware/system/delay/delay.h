// Busy-wait delays timed by the SysTick counter, polled (its exception stays off).
#pragma once

#include "port/types.h"

// SysTick ticks per microsecond and per millisecond, set by delay_init.
extern u8 fac_us;
extern u16 fac_ms;

void delay_init(u8 SYSCLK);
void delay_ms(u16 nms);
void delay_us(u32 nus);
