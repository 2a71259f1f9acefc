// The console port (USART1): set-up, line receiver, string transmitter and the
// standard-output hooks through which formatted output reaches the port.
#pragma once

#include "port/port.h"
#include "port/stream.h"

// Console line buffer and its receiver status: bit 7 line complete (CR LF seen),
// bit 6 CR seen, bits 5..0 the number of data bytes stored (the next index).
extern vu8 USART_RX_BUF[64];
extern vu8 USART_RX_STA;

inline constexpr u8 USART_RX_COMPLETE = 0x80;
inline constexpr u8 USART_RX_CR_SEEN = 0x40;
inline constexpr u8 USART_RX_COUNT_MASK = 0x3F;

// The standard output stream.
extern port::File __stdout;

void uart_init(u32 pclk2, u32 bound);
u8 transfer_USART1(const u8* transfer_BUF);
// Character sink of formatted output: sends the low 8 bits of `ch` and waits
// until it has left the line; returns `ch` unchanged.
int fputc(int ch, port::File* f);
extern "C" int _sys_exit(int x);
extern "C" void USART1_IRQHandler();

// Writes `text` up to its terminator to a port's data register, each byte
// waiting until it has left the line (TC in `status`). Returns 1.
u8 usart_send_string(const port::Reg<u16>& data, const port::Reg<u16>& status, const u8* text);

// Baud-rate register value for a port on a `clock_mhz` bus running at `bound` bit/s.
u16 usart_brr_value(u32 clock_mhz, u32 bound);
