/*
 * Turns a bus address into the reference manual's register name by scanning two tables: kBlocks,
 * whose name arrays are indexed by 32-bit slot, and, for the rest of the core private block at
 * 0xE000E000, the NVIC register arrays plus three lone registers. Block matches are tried first,
 * so addresses in the SysTick and SCB ranges inside the core block get their block names and never
 * a CORE offset. Interrupt names come from a fixed table indexed by device interrupt number.
 */
#include "device/register_names.h"

#include <cstdio>
#include <iterator>
#include <string_view>

#include "device/stm32f103.h"

namespace device {
namespace {

// Register names of one block, one per 32-bit slot from the block's base (null: reserved).
struct Block {
  const char* name;
  std::uint32_t base, size;
  const char* const* registers;
  std::size_t count;
};

constexpr const char* kRcc[] = {"CR", "CFGR", "CIR", "APB2RSTR", "APB1RSTR", "AHBENR", "APB2ENR", "APB1ENR", "BDCR",
                                "CSR"};
// The null marks a reserved word at offset 0x18, which puts OBR on slot 7 (offset 0x1C) and WRPR
// on slot 8.
constexpr const char* kFlash[] = {"ACR", "KEYR", "OPTKEYR", "SR", "CR", "AR", nullptr, "OBR", "WRPR"};
constexpr const char* kGpio[] = {"CRL", "CRH", "IDR", "ODR", "BSRR", "BRR", "LCKR"};
constexpr const char* kAfio[] = {"EVCR", "MAPR", "EXTICR1", "EXTICR2", "EXTICR3", "EXTICR4", nullptr, "MAPR2"};
constexpr const char* kExti[] = {"IMR", "EMR", "RTSR", "FTSR", "SWIER", "PR"};
constexpr const char* kPwr[] = {"CR", "CSR"};
// USART1 and USART2 share this layout, so both blocks point at the same array.
constexpr const char* kUsart[] = {"SR", "DR", "BRR", "CR1", "CR2", "CR3", "GTPR"};
constexpr const char* kSysTick[] = {"CTRL", "LOAD", "VAL", "CALIB"};
constexpr const char* kScb[] = {"CPUID", "ICSR", "VTOR", "AIRCR", "SCR",  "CCR",   "SHPR1", "SHPR2",
                                "SHPR3", "SHCSR", "CFSR", "HFSR", "DFSR", "MMFAR", "BFAR",  "AFSR"};

constexpr Block kBlocks[] = {
    {"RCC", 0x4002'1000, 0x400, kRcc, std::size(kRcc)},
    {"FLASH", 0x4002'2000, 0x400, kFlash, std::size(kFlash)},
    {"GPIOA", 0x4001'0800, 0x400, kGpio, std::size(kGpio)},
    {"AFIO", 0x4001'0000, 0x400, kAfio, std::size(kAfio)},
    {"EXTI", 0x4001'0400, 0x400, kExti, std::size(kExti)},
    {"PWR", 0x4000'7000, 0x400, kPwr, std::size(kPwr)},
    {"USART1", 0x4001'3800, 0x400, kUsart, std::size(kUsart)},
    {"USART2", 0x4000'4400, 0x400, kUsart, std::size(kUsart)},
    {"STK", 0xE000'E010, 0x10, kSysTick, std::size(kSysTick)},
    {"SCB", 0xE000'ED00, 0x100, kScb, std::size(kScb)},
};

// The NVIC's register arrays: name, offset of word 0 from 0xE000E000, words.
struct NvicArray {
  const char* name;
  std::uint32_t offset, words;
};
// Names are built as array name plus word index: 0xE000E424 is core offset 0x424, 0x24 into the
// IPR array, word 9, giving NVIC_IPR9.
constexpr NvicArray kNvic[] = {{"NVIC_ISER", 0x100, 8}, {"NVIC_ICER", 0x180, 8}, {"NVIC_ISPR", 0x200, 8},
                               {"NVIC_ICPR", 0x280, 8}, {"NVIC_IABR", 0x300, 8}, {"NVIC_IPR", 0x400, 60}};
constexpr std::uint32_t kCoreBase = 0xE000'E000;

// Offsets are printed in decimal, but callers pass offset % 4, so only 1 to 3 ever appear.
std::string with_offset(std::string name, std::uint32_t offset) {
  if (offset == 0) return name;
  return name + "+" + std::to_string(offset);
}

// The 32-byte buffer is enough for every format used here, since each prints at most eight hex
// digits plus a short prefix.
std::string hex(const char* format, std::uint32_t value) {
  char text[32];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string register_name(std::uint32_t address) {
  for (const Block& b : kBlocks) {
    // Checking address >= base first and then comparing address - base avoids ever computing base
    // + size.
    if (address < b.base || address - b.base >= b.size) continue;
    const std::uint32_t offset = address - b.base, slot = offset / 4;
    // A slot past the block's name count is treated like a null entry: 0x4000441C is USART2 offset
    // 0x1C, slot 7, beyond the seven names, so it becomes USART2+0x1C.
    const char* reg = slot < b.count ? b.registers[slot] : nullptr;
    if (!reg) return std::string(b.name) + hex("+0x%X", offset);
    return with_offset(std::string(b.name) + "_" + reg, offset % 4);
  }
  if (address >= kCoreBase && address - kCoreBase < 0x1000) {
    const std::uint32_t offset = address - kCoreBase;
    for (const NvicArray& a : kNvic)
      if (offset >= a.offset && offset - a.offset < a.words * 4)
        return with_offset(a.name + std::to_string((offset - a.offset) / 4), offset % 4);
    // ICTR, ACTLR and STIR are single words outside the NVIC arrays; comparing slots rather than
    // offsets lets any byte within them match.
    if (offset / 4 == 0x004 / 4) return with_offset("ICTR", offset % 4);
    if (offset / 4 == 0x008 / 4) return with_offset("ACTLR", offset % 4);
    if (offset / 4 == 0xF00 / 4) return with_offset("NVIC_STIR", offset % 4);
    return hex("CORE+0x%X", offset);
  }
  return hex("0x%08X", address);
}

const char* irq_name(unsigned irq) {
  static constexpr const char* kNames[kIrqCount] = {
      "WWDG", "PVD", "TAMPER", "RTC", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3", "EXTI4",
      "DMAChannel1", "DMAChannel2", "DMAChannel3", "DMAChannel4", "DMAChannel5", "DMAChannel6",
      "DMAChannel7", "ADC", "USB_HP_CAN_TX", "USB_LP_CAN_RX0", "CAN_RX1", "CAN_SCE", "EXTI9_5",
      "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC", "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER",
      "I2C2_EV", "I2C2_ER", "SPI1", "SPI2", "USART1", "USART2", "USART3", "EXTI15_10", "RTCAlarm",
      "USBWakeUp"};
  // Ties table positions to the interrupt constants, so inserting or dropping a name before USART1
  // fails the build instead of silently shifting names.
  static_assert(kNames[kIrqUsart1] == std::string_view("USART1") && kNames[kIrqUsart2] == std::string_view("USART2"));
  // Numbers at or past kIrqCount yield null, so callers must check before printing.
  return irq < kIrqCount ? kNames[irq] : nullptr;
}

}  // namespace device
