// Register map of the STM32F103 and its Cortex-M3 core as the firmware uses it,
// and the system helpers: interrupt priorities, clock set-up, system control.
#pragma once

#include "port/port.h"

// Reset and clock control.
inline constexpr port::Reg<u32> RCC_CR{0x40021000};
inline constexpr port::Reg<u32> RCC_CFGR{0x40021004};
inline constexpr port::Reg<u32> RCC_CIR{0x40021008};
inline constexpr port::Reg<u32> RCC_APB2RSTR{0x4002100C};
inline constexpr port::Reg<u32> RCC_APB1RSTR{0x40021010};
inline constexpr port::Reg<u32> RCC_AHBENR{0x40021014};
inline constexpr port::Reg<u32> RCC_APB2ENR{0x40021018};
inline constexpr port::Reg<u32> RCC_APB1ENR{0x4002101C};

// Flash interface.
inline constexpr port::Reg<u32> FLASH_ACR{0x40022000};

// GPIO port A.
inline constexpr port::Reg<u32> GPIOA_CRL{0x40010800};
inline constexpr port::Reg<u32> GPIOA_CRH{0x40010804};

// USART1 (console) and USART2 (modem): 16-bit registers.
inline constexpr port::Reg<u16> USART1_SR{0x40013800};
inline constexpr port::Reg<u16> USART1_DR{0x40013804};
inline constexpr port::Reg<u16> USART1_BRR{0x40013808};
inline constexpr port::Reg<u16> USART1_CR1{0x4001380C};
inline constexpr port::Reg<u16> USART2_SR{0x40004400};
inline constexpr port::Reg<u16> USART2_DR{0x40004404};
inline constexpr port::Reg<u16> USART2_BRR{0x40004408};
inline constexpr port::Reg<u16> USART2_CR1{0x4000440C};

// Alternate-function I/O and external interrupts.
inline constexpr port::Reg<u32> AFIO_MAPR{0x40010004};
inline constexpr port::Reg<u32> AFIO_EXTICR1{0x40010008};
inline constexpr port::Reg<u32> AFIO_EXTICR2{0x4001000C};
inline constexpr port::Reg<u32> AFIO_EXTICR3{0x40010010};
inline constexpr port::Reg<u32> AFIO_EXTICR4{0x40010014};
inline constexpr port::RegArray32 AFIO_EXTICR{0x40010008};  // AFIO_EXTICR1..4 by index 0..3
inline constexpr port::Reg<u32> EXTI_IMR{0x40010400};
inline constexpr port::Reg<u32> EXTI_RTSR{0x40010408};
inline constexpr port::Reg<u32> EXTI_FTSR{0x4001040C};

// Power control.
inline constexpr port::Reg<u32> PWR_CR{0x40007000};
inline constexpr port::Reg<u32> PWR_CSR{0x40007004};

// Core: SysTick, NVIC, system control block.
inline constexpr port::Reg<u32> STK_CTRL{0xE000E010};
inline constexpr port::Reg<u32> STK_LOAD{0xE000E014};
inline constexpr port::Reg<u32> STK_VAL{0xE000E018};
inline constexpr port::Reg<u32> NVIC_ISER0{0xE000E100};
inline constexpr port::Reg<u32> NVIC_ISER1{0xE000E104};
inline constexpr port::RegArray32 NVIC_IPR{0xE000E400};  // word n / 4 holds channel n's priority
inline constexpr port::Reg<u32> SCB_VTOR{0xE000ED08};
inline constexpr port::Reg<u32> SCB_AIRCR{0xE000ED0C};
inline constexpr port::Reg<u32> SCB_SCR{0xE000ED10};

static_assert(AFIO_EXTICR[3].address() == AFIO_EXTICR4.address());
static_assert(NVIC_IPR[9].address() == 0xE000E424);

// Device interrupt channels served by the firmware, and how many the device has.
inline constexpr u8 USART1_IRQ_CHANNEL = 37;
inline constexpr u8 USART2_IRQ_CHANNEL = 38;
inline constexpr u8 DEVICE_IRQ_CHANNELS = 43;

// Interrupt priorities.
void MY_NVIC_SetVectorTable(u32 NVIC_VectTab, u32 Offset);
void MY_NVIC_PriorityGroupConfig(u8 NVIC_Group);
void MY_NVIC_Init(u8 NVIC_PreemptionPriority, u8 NVIC_SubPriority, u8 NVIC_Channel, u8 NVIC_Group);

// Clock set-up.
void MYRCC_DeInit();
void Stm32_Clock_Init(u8 PLL);

// System control.
void Ex_NVIC_Config(u8 GPIOx, u8 BITx, u8 TRIM);
void WFI_SET();
void Sys_Standby();
void Sys_Soft_Reset();
void JTAG_Set(u8 mode);
