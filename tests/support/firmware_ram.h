// The firmware's RAM as its start-up code leaves it. Firmware globals live on
// from one test or fuzz input to the next in one host process, so every run
// starts by putting them back.
#pragma once

#include "GPRS/GPRS.h"
#include "system/delay/delay.h"
#include "system/usart/usart.h"

inline void reset_firmware_ram() {
  for (auto& b : USART_RX_BUF) b.raw = 0;
  USART_RX_STA.raw = 0;
  for (auto& b : USART2_RX_BUF) b.raw = 0;
  USART2_RX_STA.raw = 0;
  for (auto& b : buffer) b = 0;
  constexpr u8 kPayload[sizeof GPRS_BUF] = "313233";
  for (unsigned i = 0; i < sizeof GPRS_BUF; ++i) GPRS_BUF[i] = kPayload[i];
  fac_us = 0;
  fac_ms = 0;
  __stdout.handle = 0;
}
