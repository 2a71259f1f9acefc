// The start of the image: the vector table, the reset entry and the default
// handlers.
//
// Every handler name in the table is a weak default, so a function of the same
// name anywhere in the firmware takes its slot. Each core exception has its own
// endless loop, so a stopped core shows which exception it took; all device
// interrupts that the firmware does not serve share Default_IRQHandler.
#include "STM32F10x/runtime.h"
#include "port/port.h"

extern "C" {

// Top of the 512-byte stack, placed by the linker script.
extern u8 __initial_sp[];

// Reset entry: the core has loaded the stack pointer from word 0. No hardware
// set-up happens here; the runtime prepares RAM and calls main.
__attribute__((weak)) void Reset_Handler() { startup::run_c_runtime(); }

// Non-maskable interrupt.
__attribute__((weak)) void NMI_Handler() {
  for (;;) port::idle();
}

// Hard fault: every fault escalates here, the configurable ones are never enabled.
__attribute__((weak)) void HardFault_Handler() {
  for (;;) port::idle();
}

// Memory management fault.
__attribute__((weak)) void MemManage_Handler() {
  for (;;) port::idle();
}

// Bus fault.
__attribute__((weak)) void BusFault_Handler() {
  for (;;) port::idle();
}

// Usage fault.
__attribute__((weak)) void UsageFault_Handler() {
  for (;;) port::idle();
}

// Supervisor call.
__attribute__((weak)) void SVC_Handler() {
  for (;;) port::idle();
}

// Debug monitor.
__attribute__((weak)) void DebugMon_Handler() {
  for (;;) port::idle();
}

// Pendable service request.
__attribute__((weak)) void PendSV_Handler() {
  for (;;) port::idle();
}

// SysTick: the delays poll the counter, its exception is never enabled.
__attribute__((weak)) void SysTick_Handler() {
  for (;;) port::idle();
}

// Any device interrupt without a handler of its own.
__attribute__((weak)) void Default_IRQHandler() {
  for (;;) port::idle();
}

void WWDG_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void PVD_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TAMPER_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void RTC_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void FLASH_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void RCC_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI0_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI1_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI2_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI3_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI4_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel1_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel2_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel3_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel4_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel5_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel6_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void DMAChannel7_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void ADC_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void USB_HP_CAN_TX_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void USB_LP_CAN_RX0_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void CAN_RX1_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void CAN_SCE_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI9_5_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM1_BRK_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM1_UP_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM1_TRG_COM_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM1_CC_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM2_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM3_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void TIM4_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void I2C1_EV_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void I2C1_ER_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void I2C2_EV_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void I2C2_ER_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void SPI1_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void SPI2_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void USART1_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void USART2_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void USART3_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void EXTI15_10_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void RTCAlarm_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));
void USBWakeUp_IRQHandler() __attribute__((weak, alias("Default_IRQHandler")));

}  // extern "C"

namespace {

using Handler = void (*)();

// Word 0 is the initial stack pointer, words 1 to 15 the core exceptions,
// words 16 to 58 device interrupts 0 to 42.
struct VectorTable {
  const void* initial_sp;
  Handler core[15];
  Handler device[43];
};
static_assert(sizeof(VectorTable) == 59 * 4, "the table is 59 words");

constexpr Handler kReserved = nullptr;

}  // namespace

// Placed at 0x08000000 by the linker script (section .vectors, kept).
extern "C" __attribute__((section(".vectors"), used)) const VectorTable __Vectors = {
    __initial_sp,
    {
        Reset_Handler,
        NMI_Handler,
        HardFault_Handler,
        MemManage_Handler,
        BusFault_Handler,
        UsageFault_Handler,
        kReserved,
        kReserved,
        kReserved,
        kReserved,
        SVC_Handler,
        DebugMon_Handler,
        kReserved,
        PendSV_Handler,
        SysTick_Handler,
    },
    {
        WWDG_IRQHandler,  // 0
        PVD_IRQHandler,  // 1
        TAMPER_IRQHandler,  // 2
        RTC_IRQHandler,  // 3
        FLASH_IRQHandler,  // 4
        RCC_IRQHandler,  // 5
        EXTI0_IRQHandler,  // 6
        EXTI1_IRQHandler,  // 7
        EXTI2_IRQHandler,  // 8
        EXTI3_IRQHandler,  // 9
        EXTI4_IRQHandler,  // 10
        DMAChannel1_IRQHandler,  // 11
        DMAChannel2_IRQHandler,  // 12
        DMAChannel3_IRQHandler,  // 13
        DMAChannel4_IRQHandler,  // 14
        DMAChannel5_IRQHandler,  // 15
        DMAChannel6_IRQHandler,  // 16
        DMAChannel7_IRQHandler,  // 17
        ADC_IRQHandler,  // 18
        USB_HP_CAN_TX_IRQHandler,  // 19
        USB_LP_CAN_RX0_IRQHandler,  // 20
        CAN_RX1_IRQHandler,  // 21
        CAN_SCE_IRQHandler,  // 22
        EXTI9_5_IRQHandler,  // 23
        TIM1_BRK_IRQHandler,  // 24
        TIM1_UP_IRQHandler,  // 25
        TIM1_TRG_COM_IRQHandler,  // 26
        TIM1_CC_IRQHandler,  // 27
        TIM2_IRQHandler,  // 28
        TIM3_IRQHandler,  // 29
        TIM4_IRQHandler,  // 30
        I2C1_EV_IRQHandler,  // 31
        I2C1_ER_IRQHandler,  // 32
        I2C2_EV_IRQHandler,  // 33
        I2C2_ER_IRQHandler,  // 34
        SPI1_IRQHandler,  // 35
        SPI2_IRQHandler,  // 36
        USART1_IRQHandler,  // 37
        USART2_IRQHandler,  // 38
        USART3_IRQHandler,  // 39
        EXTI15_10_IRQHandler,  // 40
        RTCAlarm_IRQHandler,  // 41
        USBWakeUp_IRQHandler,  // 42
    },
};
