// The modem driver: the serial link to the EM310 GPRS module (USART2), the
// collection and echo of its replies, and the scripted command dialogue.
#pragma once

#include "port/port.h"

// Every byte the module sends, as received; USART2_RX_STA is both the number
// stored since the last clear and the index of the next store (wraps at 64).
extern vu8 USART2_RX_BUF[64];
extern vu8 USART2_RX_STA;

// The text of the last reply copy_usart2 collected (at most 29 characters).
extern u8 buffer[30];
// The payload as hexadecimal text, two digits a byte, zero-terminated.
extern u8 GPRS_BUF[10];

// Serial link.
void uart2_init(u32 pclk1, u32 bound);
extern "C" void USART2_IRQHandler();
u8 transfer_USART2(const u8* transfer_BUF);

// Reply collection.
void wait_usart2();
void test_usart2();
void copy_usart2();

// Bring-up and identification.
void em310_initIO();
void em310_init();

// GPRS set-up and the TCP transfer.
void GPRS_init();
void GPRS_TRANSFER();
void TCPIP_connect();
void TCPIP_send();
