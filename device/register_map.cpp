/*
 * Holds, as constant tables, the register layout of the modelled STM32F103 peripherals and
 * Cortex-M3 core blocks: field rows (name, lowest bit, width, description, optional access),
 * register rows (name, offset, reset value, a second mask, access, description, fields, optional
 * repeat count) and peripheral rows (name, base, description, address blocks, registers, interrupt
 * numbers). The tables live in an anonymous namespace and reach callers only through
 * peripherals(), which hands out the peripheral list, and find(), which walks the same rows to
 * turn an absolute address into peripheral, register and word index. Being constexpr, neither
 * function depends on call order.
 */
#include "device/register_map.h"

// Fields, reset values and interrupt numbers from the STM32F10x reference
// manual (RCC, FLASH, GPIO, AFIO, EXTI, PWR, USART) and the Cortex-M3
// programming manual (SysTick, SCB, NVIC).
namespace device::register_map {
namespace {

// Short aliases that keep each row on one line; a field row that gives no access leaves it to the
// Field type's own default.
constexpr auto RW = Access::ReadWrite;
// Marks fields and registers that software only reads, such as the ready flags HSIRDY and PLLRDY
// or the whole CPUID register.
constexpr auto RO = Access::ReadOnly;
// Marks fields and registers that take writes but whose reads these tables do not describe, such
// as the CIR clear bits, BSRR and the flash key registers.
constexpr auto WO = Access::WriteOnly;

// Bits 2 and 23:20 carry no field. Read through this table, CR's reset value 0x83 in kRcc sets
// HSION and HSIRDY (bits 0 and 1) and bit 7, the top bit of the five-bit HSITRIM at bit 3, so
// HSITRIM reads (0x83 >> 3) & 0x1F = 0x10.
constexpr Field kRccCr[] = {
    {"HSION", 0, 1, "Internal high-speed clock enable"},
    {"HSIRDY", 1, 1, "Internal high-speed clock ready", RO},
    {"HSITRIM", 3, 5, "Internal high-speed clock trimming"},
    {"HSICAL", 8, 8, "Internal high-speed clock calibration", RO},
    {"HSEON", 16, 1, "External high-speed clock enable"},
    {"HSERDY", 17, 1, "External high-speed clock ready", RO},
    {"HSEBYP", 18, 1, "External high-speed clock bypass"},
    {"CSSON", 19, 1, "Clock security system enable"},
    {"PLLON", 24, 1, "PLL enable"},
    {"PLLRDY", 25, 1, "PLL clock ready", RO},
};

// SWS at bits 3:2 is the field Rcc::system_clock_source extracts with (cfgr_ >> 2) & 3, and it
// uses the same two-bit encoding as SW one slot lower. PLLSRC and PLLXTPRE sit at bits 16 and 17,
// the positions of CFGR_PLLSRC and CFGR_PLLXTPRE in rcc.h; bits 23 and 31:27 carry no field.
constexpr Field kRccCfgr[] = {
    {"SW", 0, 2, "System clock switch"},
    {"SWS", 2, 2, "System clock switch status", RO},
    {"HPRE", 4, 4, "AHB prescaler"},
    {"PPRE1", 8, 3, "APB low-speed prescaler (APB1)"},
    {"PPRE2", 11, 3, "APB high-speed prescaler (APB2)"},
    {"ADCPRE", 14, 2, "ADC prescaler"},
    {"PLLSRC", 16, 1, "PLL entry clock source"},
    {"PLLXTPRE", 17, 1, "HSE divider for PLL entry"},
    {"PLLMUL", 18, 4, "PLL multiplication factor"},
    {"USBPRE", 22, 1, "USB prescaler"},
    {"MCO", 24, 3, "Microcontroller clock output"},
};

// Flags sit in bits 4:0 and 7, their enables 8 higher and their write-only clear bits 16 higher,
// so clearing flag n means writing bit n + 16: PLLRDYF at bit 4 is cleared through PLLRDYC at bit
// 20, CSSF at 7 through CSSC at 23.
constexpr Field kRccCir[] = {
    {"LSIRDYF", 0, 1, "LSI ready interrupt flag", RO},
    {"LSERDYF", 1, 1, "LSE ready interrupt flag", RO},
    {"HSIRDYF", 2, 1, "HSI ready interrupt flag", RO},
    {"HSERDYF", 3, 1, "HSE ready interrupt flag", RO},
    {"PLLRDYF", 4, 1, "PLL ready interrupt flag", RO},
    {"CSSF", 7, 1, "Clock security system interrupt flag", RO},
    {"LSIRDYIE", 8, 1, "LSI ready interrupt enable"},
    {"LSERDYIE", 9, 1, "LSE ready interrupt enable"},
    {"HSIRDYIE", 10, 1, "HSI ready interrupt enable"},
    {"HSERDYIE", 11, 1, "HSE ready interrupt enable"},
    {"PLLRDYIE", 12, 1, "PLL ready interrupt enable"},
    {"LSIRDYC", 16, 1, "LSI ready interrupt clear", WO},
    {"LSERDYC", 17, 1, "LSE ready interrupt clear", WO},
    {"HSIRDYC", 18, 1, "HSI ready interrupt clear", WO},
    {"HSERDYC", 19, 1, "HSE ready interrupt clear", WO},
    {"PLLRDYC", 20, 1, "PLL ready interrupt clear", WO},
    {"CSSC", 23, 1, "Clock security system interrupt clear", WO},
};

// Positions match the enable bits of APB2ENR one for one, the same positions rcc.h names
// APB2_AFIOEN (0), APB2_IOPAEN (2) and APB2_USART1EN (14); bits 1, 7, 8, 13 and 31:15 carry no
// field.
constexpr Field kRccApb2rstr[] = {
    {"AFIORST", 0, 1, "Alternate function I/O reset"},
    {"IOPARST", 2, 1, "I/O port A reset"},
    {"IOPBRST", 3, 1, "I/O port B reset"},
    {"IOPCRST", 4, 1, "I/O port C reset"},
    {"IOPDRST", 5, 1, "I/O port D reset"},
    {"IOPERST", 6, 1, "I/O port E reset"},
    {"ADC1RST", 9, 1, "ADC 1 interface reset"},
    {"ADC2RST", 10, 1, "ADC 2 interface reset"},
    {"TIM1RST", 11, 1, "TIM1 timer reset"},
    {"SPI1RST", 12, 1, "SPI 1 reset"},
    {"USART1RST", 14, 1, "USART1 reset"},
};

// Pairs one for one with APB1ENR, so USART2RST at 17 and PWRRST at 28 sit where rcc.h's
// APB1_USART2EN and APB1_PWREN do.
constexpr Field kRccApb1rstr[] = {
    {"TIM2RST", 0, 1, "Timer 2 reset"},
    {"TIM3RST", 1, 1, "Timer 3 reset"},
    {"TIM4RST", 2, 1, "Timer 4 reset"},
    {"WWDGRST", 11, 1, "Window watchdog reset"},
    {"SPI2RST", 14, 1, "SPI 2 reset"},
    {"USART2RST", 17, 1, "USART 2 reset"},
    {"USART3RST", 18, 1, "USART 3 reset"},
    {"I2C1RST", 21, 1, "I2C 1 reset"},
    {"I2C2RST", 22, 1, "I2C 2 reset"},
    {"USBRST", 23, 1, "USB reset"},
    {"CANRST", 25, 1, "CAN reset"},
    {"BKPRST", 27, 1, "Backup interface reset"},
    {"PWRRST", 28, 1, "Power interface reset"},
};

// Only four enables. AHBENR's reset value 0x14 in kRcc sets bits 2 and 4, SRAMEN and FLITFEN, and
// leaves DMA1EN and CRCEN clear.
constexpr Field kRccAhbenr[] = {
    {"DMA1EN", 0, 1, "DMA1 clock enable"},
    {"SRAMEN", 2, 1, "SRAM interface clock enable"},
    {"FLITFEN", 4, 1, "Flash interface clock enable"},
    {"CRCEN", 6, 1, "CRC clock enable"},
};

// Mirrors kRccApb2rstr field for field, EN in place of RST in each name.
constexpr Field kRccApb2enr[] = {
    {"AFIOEN", 0, 1, "Alternate function I/O clock enable"},
    {"IOPAEN", 2, 1, "I/O port A clock enable"},
    {"IOPBEN", 3, 1, "I/O port B clock enable"},
    {"IOPCEN", 4, 1, "I/O port C clock enable"},
    {"IOPDEN", 5, 1, "I/O port D clock enable"},
    {"IOPEEN", 6, 1, "I/O port E clock enable"},
    {"ADC1EN", 9, 1, "ADC 1 interface clock enable"},
    {"ADC2EN", 10, 1, "ADC 2 interface clock enable"},
    {"TIM1EN", 11, 1, "TIM1 timer clock enable"},
    {"SPI1EN", 12, 1, "SPI 1 clock enable"},
    {"USART1EN", 14, 1, "USART1 clock enable"},
};

// Mirrors kRccApb1rstr the same way. Because a peripheral's reset bit and clock bit share one
// position, a single mask constant serves both apb1_enabled and apb1_in_reset.
constexpr Field kRccApb1enr[] = {
    {"TIM2EN", 0, 1, "Timer 2 clock enable"},
    {"TIM3EN", 1, 1, "Timer 3 clock enable"},
    {"TIM4EN", 2, 1, "Timer 4 clock enable"},
    {"WWDGEN", 11, 1, "Window watchdog clock enable"},
    {"SPI2EN", 14, 1, "SPI 2 clock enable"},
    {"USART2EN", 17, 1, "USART 2 clock enable"},
    {"USART3EN", 18, 1, "USART 3 clock enable"},
    {"I2C1EN", 21, 1, "I2C 1 clock enable"},
    {"I2C2EN", 22, 1, "I2C 2 clock enable"},
    {"USBEN", 23, 1, "USB clock enable"},
    {"CANEN", 25, 1, "CAN clock enable"},
    {"BKPEN", 27, 1, "Backup interface clock enable"},
    {"PWREN", 28, 1, "Power interface clock enable"},
};

// RTCSEL is two bits at 9:8, so it reads as (BDCR >> 8) & 3; the LSE controls take bits 2:0 and
// BDRST stands alone at bit 16.
constexpr Field kRccBdcr[] = {
    {"LSEON", 0, 1, "External low-speed oscillator enable"},
    {"LSERDY", 1, 1, "External low-speed oscillator ready", RO},
    {"LSEBYP", 2, 1, "External low-speed oscillator bypass"},
    {"RTCSEL", 8, 2, "RTC clock source selection"},
    {"RTCEN", 15, 1, "RTC clock enable"},
    {"BDRST", 16, 1, "Backup domain software reset"},
};

// The six reset-cause flags fill bits 31:26, of which rcc.h names bits 26 to 28 as CSR_PINRSTF,
// CSR_PORRSTF and CSR_SFTRSTF. CSR's fourth value in kRcc, 0x00FF'FFFF, leaves out all of bits
// 31:24, RMVF and these flags.
constexpr Field kRccCsr[] = {
    {"LSION", 0, 1, "Internal low-speed oscillator enable"},
    {"LSIRDY", 1, 1, "Internal low-speed oscillator ready", RO},
    {"RMVF", 24, 1, "Remove reset flags"},
    {"PINRSTF", 26, 1, "NRST pin reset flag"},
    {"PORRSTF", 27, 1, "POR/PDR reset flag"},
    {"SFTRSTF", 28, 1, "Software reset flag"},
    {"IWDGRSTF", 29, 1, "Independent watchdog reset flag"},
    {"WWDGRSTF", 30, 1, "Window watchdog reset flag"},
    {"LPWRRSTF", 31, 1, "Low-power reset flag"},
};

// ACR's reset value 0x30 in kFlash sets bits 4 and 5, PRFTBE and PRFTBS, with LATENCY 0 and HLFCYA
// clear; only PRFTBS is read-only.
constexpr Field kFlashAcr[] = {
    {"LATENCY", 0, 3, "Wait states"},
    {"HLFCYA", 3, 1, "Flash half cycle access enable"},
    {"PRFTBE", 4, 1, "Prefetch buffer enable"},
    {"PRFTBS", 5, 1, "Prefetch buffer status", RO},
};

// One full-width field, and KEYR itself is write-only in kFlash, so these tables describe no read
// content for it; OPTKEYR below has the same shape.
constexpr Field kFlashKeyr[] = {
    {"FKEYR", 0, 32, "Flash key"},
};

constexpr Field kFlashOptkeyr[] = {
    {"OPTKEYR", 0, 32, "Option byte key"},
};

// BSY alone is read-only; PGERR, WRPRTERR and EOP are marked writable, and bits 1 and 3 carry no
// field.
constexpr Field kFlashSr[] = {
    {"BSY", 0, 1, "Busy", RO},
    {"PGERR", 2, 1, "Programming error"},
    {"WRPRTERR", 4, 1, "Write protection error"},
    {"EOP", 5, 1, "End of operation"},
};

// CR's reset value 0x80 in kFlash sets only bit 7, LOCK, so the table shows the controller
// starting locked; bits 3, 8 and 11 have no field.
constexpr Field kFlashCr[] = {
    {"PG", 0, 1, "Programming"},
    {"PER", 1, 1, "Page erase"},
    {"MER", 2, 1, "Mass erase"},
    {"OPTPG", 4, 1, "Option byte programming"},
    {"OPTER", 5, 1, "Option byte erase"},
    {"STRT", 6, 1, "Start"},
    {"LOCK", 7, 1, "Lock"},
    {"OPTWRE", 9, 1, "Option bytes write enable"},
    {"ERRIE", 10, 1, "Error interrupt enable"},
    {"EOPIE", 12, 1, "End of operation interrupt enable"},
};

constexpr Field kFlashAr[] = {
    {"FAR", 0, 32, "Flash address"},
};

// OBR's reset value 0x03FF'FFFC clears OPTERR and RDPRT (bits 0 and 1) and sets every bit from 2
// to 25, so WDG_SW, nRST_STOP and nRST_STDBY read 1 and Data0 and Data1 both read 0xFF.
constexpr Field kFlashObr[] = {
    {"OPTERR", 0, 1, "Option byte error"},
    {"RDPRT", 1, 1, "Read protection"},
    {"WDG_SW", 2, 1, "Software watchdog"},
    {"nRST_STOP", 3, 1, "No reset on entering Stop"},
    {"nRST_STDBY", 4, 1, "No reset on entering Standby"},
    {"Data0", 10, 8, "User data byte 0"},
    {"Data1", 18, 8, "User data byte 1"},
};

// One field over the whole word; WRPR's reset value in kFlash sets every bit.
constexpr Field kFlashWrpr[] = {
    {"WRP", 0, 32, "Write protection of the pages"},
};

// Each pin takes four bits, MODE in the low two and CNF in the high two, so pin n's MODE sits at
// bit 4n. The reset value 0x4444'4444 in kGpio gives every nibble 0b0100: MODE 0 and CNF 1 for
// each pin.
constexpr Field kGpioCrl[] = {
    {"MODE0", 0, 2, "Port 0 mode"},
    {"CNF0", 2, 2, "Port 0 configuration"},
    {"MODE1", 4, 2, "Port 1 mode"},
    {"CNF1", 6, 2, "Port 1 configuration"},
    {"MODE2", 8, 2, "Port 2 mode"},
    {"CNF2", 10, 2, "Port 2 configuration"},
    {"MODE3", 12, 2, "Port 3 mode"},
    {"CNF3", 14, 2, "Port 3 configuration"},
    {"MODE4", 16, 2, "Port 4 mode"},
    {"CNF4", 18, 2, "Port 4 configuration"},
    {"MODE5", 20, 2, "Port 5 mode"},
    {"CNF5", 22, 2, "Port 5 configuration"},
    {"MODE6", 24, 2, "Port 6 mode"},
    {"CNF6", 26, 2, "Port 6 configuration"},
    {"MODE7", 28, 2, "Port 7 mode"},
    {"CNF7", 30, 2, "Port 7 configuration"},
};

// Same layout for pins 8 to 15, pin n's MODE at bit 4 × (n − 8); pin 13's MODE, for example,
// starts at bit 20.
constexpr Field kGpioCrh[] = {
    {"MODE8", 0, 2, "Port 8 mode"},
    {"CNF8", 2, 2, "Port 8 configuration"},
    {"MODE9", 4, 2, "Port 9 mode"},
    {"CNF9", 6, 2, "Port 9 configuration"},
    {"MODE10", 8, 2, "Port 10 mode"},
    {"CNF10", 10, 2, "Port 10 configuration"},
    {"MODE11", 12, 2, "Port 11 mode"},
    {"CNF11", 14, 2, "Port 11 configuration"},
    {"MODE12", 16, 2, "Port 12 mode"},
    {"CNF12", 18, 2, "Port 12 configuration"},
    {"MODE13", 20, 2, "Port 13 mode"},
    {"CNF13", 22, 2, "Port 13 configuration"},
    {"MODE14", 24, 2, "Port 14 mode"},
    {"CNF14", 26, 2, "Port 14 configuration"},
    {"MODE15", 28, 2, "Port 15 mode"},
    {"CNF15", 30, 2, "Port 15 configuration"},
};

// One read-only bit per pin in bits 15:0; bits 31:16 carry no field.
constexpr Field kGpioIdr[] = {
    {"IDR0", 0, 1, "Port input data, pin 0", RO},
    {"IDR1", 1, 1, "Port input data, pin 1", RO},
    {"IDR2", 2, 1, "Port input data, pin 2", RO},
    {"IDR3", 3, 1, "Port input data, pin 3", RO},
    {"IDR4", 4, 1, "Port input data, pin 4", RO},
    {"IDR5", 5, 1, "Port input data, pin 5", RO},
    {"IDR6", 6, 1, "Port input data, pin 6", RO},
    {"IDR7", 7, 1, "Port input data, pin 7", RO},
    {"IDR8", 8, 1, "Port input data, pin 8", RO},
    {"IDR9", 9, 1, "Port input data, pin 9", RO},
    {"IDR10", 10, 1, "Port input data, pin 10", RO},
    {"IDR11", 11, 1, "Port input data, pin 11", RO},
    {"IDR12", 12, 1, "Port input data, pin 12", RO},
    {"IDR13", 13, 1, "Port input data, pin 13", RO},
    {"IDR14", 14, 1, "Port input data, pin 14", RO},
    {"IDR15", 15, 1, "Port input data, pin 15", RO},
};

// The writable counterpart of IDR, same bit per pin.
constexpr Field kGpioOdr[] = {
    {"ODR0", 0, 1, "Port output data, pin 0"},
    {"ODR1", 1, 1, "Port output data, pin 1"},
    {"ODR2", 2, 1, "Port output data, pin 2"},
    {"ODR3", 3, 1, "Port output data, pin 3"},
    {"ODR4", 4, 1, "Port output data, pin 4"},
    {"ODR5", 5, 1, "Port output data, pin 5"},
    {"ODR6", 6, 1, "Port output data, pin 6"},
    {"ODR7", 7, 1, "Port output data, pin 7"},
    {"ODR8", 8, 1, "Port output data, pin 8"},
    {"ODR9", 9, 1, "Port output data, pin 9"},
    {"ODR10", 10, 1, "Port output data, pin 10"},
    {"ODR11", 11, 1, "Port output data, pin 11"},
    {"ODR12", 12, 1, "Port output data, pin 12"},
    {"ODR13", 13, 1, "Port output data, pin 13"},
    {"ODR14", 14, 1, "Port output data, pin 14"},
    {"ODR15", 15, 1, "Port output data, pin 15"},
};

// Set bits fill 15:0 and reset bits 31:16, pin n's reset bit at n + 16: pin 5 is set through bit 5
// and cleared through bit 21.
constexpr Field kGpioBsrr[] = {
    {"BS0", 0, 1, "Set pin 0", WO},
    {"BS1", 1, 1, "Set pin 1", WO},
    {"BS2", 2, 1, "Set pin 2", WO},
    {"BS3", 3, 1, "Set pin 3", WO},
    {"BS4", 4, 1, "Set pin 4", WO},
    {"BS5", 5, 1, "Set pin 5", WO},
    {"BS6", 6, 1, "Set pin 6", WO},
    {"BS7", 7, 1, "Set pin 7", WO},
    {"BS8", 8, 1, "Set pin 8", WO},
    {"BS9", 9, 1, "Set pin 9", WO},
    {"BS10", 10, 1, "Set pin 10", WO},
    {"BS11", 11, 1, "Set pin 11", WO},
    {"BS12", 12, 1, "Set pin 12", WO},
    {"BS13", 13, 1, "Set pin 13", WO},
    {"BS14", 14, 1, "Set pin 14", WO},
    {"BS15", 15, 1, "Set pin 15", WO},
    {"BR0", 16, 1, "Reset pin 0", WO},
    {"BR1", 17, 1, "Reset pin 1", WO},
    {"BR2", 18, 1, "Reset pin 2", WO},
    {"BR3", 19, 1, "Reset pin 3", WO},
    {"BR4", 20, 1, "Reset pin 4", WO},
    {"BR5", 21, 1, "Reset pin 5", WO},
    {"BR6", 22, 1, "Reset pin 6", WO},
    {"BR7", 23, 1, "Reset pin 7", WO},
    {"BR8", 24, 1, "Reset pin 8", WO},
    {"BR9", 25, 1, "Reset pin 9", WO},
    {"BR10", 26, 1, "Reset pin 10", WO},
    {"BR11", 27, 1, "Reset pin 11", WO},
    {"BR12", 28, 1, "Reset pin 12", WO},
    {"BR13", 29, 1, "Reset pin 13", WO},
    {"BR14", 30, 1, "Reset pin 14", WO},
    {"BR15", 31, 1, "Reset pin 15", WO},
};

// BSRR's upper half moved down to bits 15:0, so BR5 is bit 5 here but bit 21 in BSRR.
constexpr Field kGpioBrr[] = {
    {"BR0", 0, 1, "Reset pin 0", WO},
    {"BR1", 1, 1, "Reset pin 1", WO},
    {"BR2", 2, 1, "Reset pin 2", WO},
    {"BR3", 3, 1, "Reset pin 3", WO},
    {"BR4", 4, 1, "Reset pin 4", WO},
    {"BR5", 5, 1, "Reset pin 5", WO},
    {"BR6", 6, 1, "Reset pin 6", WO},
    {"BR7", 7, 1, "Reset pin 7", WO},
    {"BR8", 8, 1, "Reset pin 8", WO},
    {"BR9", 9, 1, "Reset pin 9", WO},
    {"BR10", 10, 1, "Reset pin 10", WO},
    {"BR11", 11, 1, "Reset pin 11", WO},
    {"BR12", 12, 1, "Reset pin 12", WO},
    {"BR13", 13, 1, "Reset pin 13", WO},
    {"BR14", 14, 1, "Reset pin 14", WO},
    {"BR15", 15, 1, "Reset pin 15", WO},
};

// LCKK at bit 16 stands apart from the sixteen per-pin lock bits below it.
constexpr Field kGpioLckr[] = {
    {"LCK0", 0, 1, "Lock pin 0"},
    {"LCK1", 1, 1, "Lock pin 1"},
    {"LCK2", 2, 1, "Lock pin 2"},
    {"LCK3", 3, 1, "Lock pin 3"},
    {"LCK4", 4, 1, "Lock pin 4"},
    {"LCK5", 5, 1, "Lock pin 5"},
    {"LCK6", 6, 1, "Lock pin 6"},
    {"LCK7", 7, 1, "Lock pin 7"},
    {"LCK8", 8, 1, "Lock pin 8"},
    {"LCK9", 9, 1, "Lock pin 9"},
    {"LCK10", 10, 1, "Lock pin 10"},
    {"LCK11", 11, 1, "Lock pin 11"},
    {"LCK12", 12, 1, "Lock pin 12"},
    {"LCK13", 13, 1, "Lock pin 13"},
    {"LCK14", 14, 1, "Lock pin 14"},
    {"LCK15", 15, 1, "Lock pin 15"},
    {"LCKK", 16, 1, "Lock key"},
};

// PIN (four bits, 3:0) and PORT (three bits, 6:4) together name one pin of one port; EVOE follows
// at bit 7.
constexpr Field kAfioEvcr[] = {
    {"PIN", 0, 4, "Pin selection"},
    {"PORT", 4, 3, "Port selection"},
    {"EVOE", 7, 1, "Event output enable"},
};

// Remap fields are one or two bits wide; SWJ_CFG at 26:24 is the only write-only field, and bits
// 23:21 and 31:27 carry none.
constexpr Field kAfioMapr[] = {
    {"SPI1_REMAP", 0, 1, "SPI1 remapping"},
    {"I2C1_REMAP", 1, 1, "I2C1 remapping"},
    {"USART1_REMAP", 2, 1, "USART1 remapping"},
    {"USART2_REMAP", 3, 1, "USART2 remapping"},
    {"USART3_REMAP", 4, 2, "USART3 remapping"},
    {"TIM1_REMAP", 6, 2, "TIM1 remapping"},
    {"TIM2_REMAP", 8, 2, "TIM2 remapping"},
    {"TIM3_REMAP", 10, 2, "TIM3 remapping"},
    {"TIM4_REMAP", 12, 1, "TIM4 remapping"},
    {"CAN_REMAP", 13, 2, "CAN remapping"},
    {"PD01_REMAP", 15, 1, "Port D0/Port D1 mapping on OSC_IN/OSC_OUT"},
    {"TIM5CH4_IREMAP", 16, 1, "TIM5 channel 4 internal remap"},
    {"ADC1_ETRGINJ_REMAP", 17, 1, "ADC 1 external trigger injected conversion remapping"},
    {"ADC1_ETRGREG_REMAP", 18, 1, "ADC 1 external trigger regular conversion remapping"},
    {"ADC2_ETRGINJ_REMAP", 19, 1, "ADC 2 external trigger injected conversion remapping"},
    {"ADC2_ETRGREG_REMAP", 20, 1, "ADC 2 external trigger regular conversion remapping"},
    {"SWJ_CFG", 24, 3, "Serial wire JTAG configuration", WO},
};

constexpr Field kAfioExticr1[] = {
    {"EXTI0", 0, 4, "EXTI 0 configuration"},
    {"EXTI1", 4, 4, "EXTI 1 configuration"},
    {"EXTI2", 8, 4, "EXTI 2 configuration"},
    {"EXTI3", 12, 4, "EXTI 3 configuration"},
};

constexpr Field kAfioExticr2[] = {
    {"EXTI4", 0, 4, "EXTI 4 configuration"},
    {"EXTI5", 4, 4, "EXTI 5 configuration"},
    {"EXTI6", 8, 4, "EXTI 6 configuration"},
    {"EXTI7", 12, 4, "EXTI 7 configuration"},
};

constexpr Field kAfioExticr3[] = {
    {"EXTI8", 0, 4, "EXTI 8 configuration"},
    {"EXTI9", 4, 4, "EXTI 9 configuration"},
    {"EXTI10", 8, 4, "EXTI 10 configuration"},
    {"EXTI11", 12, 4, "EXTI 11 configuration"},
};

// As in the three tables before it, only bits 15:0 carry fields.
constexpr Field kAfioExticr4[] = {
    {"EXTI12", 0, 4, "EXTI 12 configuration"},
    {"EXTI13", 4, 4, "EXTI 13 configuration"},
    {"EXTI14", 8, 4, "EXTI 14 configuration"},
    {"EXTI15", 12, 4, "EXTI 15 configuration"},
};

// Fields start at bit 5; bits 4:0 and 31:11 carry none.
constexpr Field kAfioMapr2[] = {
    {"TIM9_REMAP", 5, 1, "TIM9 remapping"},
    {"TIM10_REMAP", 6, 1, "TIM10 remapping"},
    {"TIM11_REMAP", 7, 1, "TIM11 remapping"},
    {"TIM13_REMAP", 8, 1, "TIM13 remapping"},
    {"TIM14_REMAP", 9, 1, "TIM14 remapping"},
    {"FSMC_NADV", 10, 1, "NADV connect/disconnect"},
};

// Nineteen lines, 0 to 18, so only bits 18:0 carry fields; EMR, RTSR, FTSR, SWIER and PR below use
// the same nineteen positions.
constexpr Field kExtiImr[] = {
    {"MR0", 0, 1, "Interrupt mask on line 0"},
    {"MR1", 1, 1, "Interrupt mask on line 1"},
    {"MR2", 2, 1, "Interrupt mask on line 2"},
    {"MR3", 3, 1, "Interrupt mask on line 3"},
    {"MR4", 4, 1, "Interrupt mask on line 4"},
    {"MR5", 5, 1, "Interrupt mask on line 5"},
    {"MR6", 6, 1, "Interrupt mask on line 6"},
    {"MR7", 7, 1, "Interrupt mask on line 7"},
    {"MR8", 8, 1, "Interrupt mask on line 8"},
    {"MR9", 9, 1, "Interrupt mask on line 9"},
    {"MR10", 10, 1, "Interrupt mask on line 10"},
    {"MR11", 11, 1, "Interrupt mask on line 11"},
    {"MR12", 12, 1, "Interrupt mask on line 12"},
    {"MR13", 13, 1, "Interrupt mask on line 13"},
    {"MR14", 14, 1, "Interrupt mask on line 14"},
    {"MR15", 15, 1, "Interrupt mask on line 15"},
    {"MR16", 16, 1, "Interrupt mask on line 16"},
    {"MR17", 17, 1, "Interrupt mask on line 17"},
    {"MR18", 18, 1, "Interrupt mask on line 18"},
};

constexpr Field kExtiEmr[] = {
    {"MR0", 0, 1, "Event mask on line 0"},
    {"MR1", 1, 1, "Event mask on line 1"},
    {"MR2", 2, 1, "Event mask on line 2"},
    {"MR3", 3, 1, "Event mask on line 3"},
    {"MR4", 4, 1, "Event mask on line 4"},
    {"MR5", 5, 1, "Event mask on line 5"},
    {"MR6", 6, 1, "Event mask on line 6"},
    {"MR7", 7, 1, "Event mask on line 7"},
    {"MR8", 8, 1, "Event mask on line 8"},
    {"MR9", 9, 1, "Event mask on line 9"},
    {"MR10", 10, 1, "Event mask on line 10"},
    {"MR11", 11, 1, "Event mask on line 11"},
    {"MR12", 12, 1, "Event mask on line 12"},
    {"MR13", 13, 1, "Event mask on line 13"},
    {"MR14", 14, 1, "Event mask on line 14"},
    {"MR15", 15, 1, "Event mask on line 15"},
    {"MR16", 16, 1, "Event mask on line 16"},
    {"MR17", 17, 1, "Event mask on line 17"},
    {"MR18", 18, 1, "Event mask on line 18"},
};

// RTSR and FTSR are separate registers with one bit per line each, so a line can select both edges
// at once.
constexpr Field kExtiRtsr[] = {
    {"TR0", 0, 1, "Rising trigger event configuration of line 0"},
    {"TR1", 1, 1, "Rising trigger event configuration of line 1"},
    {"TR2", 2, 1, "Rising trigger event configuration of line 2"},
    {"TR3", 3, 1, "Rising trigger event configuration of line 3"},
    {"TR4", 4, 1, "Rising trigger event configuration of line 4"},
    {"TR5", 5, 1, "Rising trigger event configuration of line 5"},
    {"TR6", 6, 1, "Rising trigger event configuration of line 6"},
    {"TR7", 7, 1, "Rising trigger event configuration of line 7"},
    {"TR8", 8, 1, "Rising trigger event configuration of line 8"},
    {"TR9", 9, 1, "Rising trigger event configuration of line 9"},
    {"TR10", 10, 1, "Rising trigger event configuration of line 10"},
    {"TR11", 11, 1, "Rising trigger event configuration of line 11"},
    {"TR12", 12, 1, "Rising trigger event configuration of line 12"},
    {"TR13", 13, 1, "Rising trigger event configuration of line 13"},
    {"TR14", 14, 1, "Rising trigger event configuration of line 14"},
    {"TR15", 15, 1, "Rising trigger event configuration of line 15"},
    {"TR16", 16, 1, "Rising trigger event configuration of line 16"},
    {"TR17", 17, 1, "Rising trigger event configuration of line 17"},
    {"TR18", 18, 1, "Rising trigger event configuration of line 18"},
};

constexpr Field kExtiFtsr[] = {
    {"TR0", 0, 1, "Falling trigger event configuration of line 0"},
    {"TR1", 1, 1, "Falling trigger event configuration of line 1"},
    {"TR2", 2, 1, "Falling trigger event configuration of line 2"},
    {"TR3", 3, 1, "Falling trigger event configuration of line 3"},
    {"TR4", 4, 1, "Falling trigger event configuration of line 4"},
    {"TR5", 5, 1, "Falling trigger event configuration of line 5"},
    {"TR6", 6, 1, "Falling trigger event configuration of line 6"},
    {"TR7", 7, 1, "Falling trigger event configuration of line 7"},
    {"TR8", 8, 1, "Falling trigger event configuration of line 8"},
    {"TR9", 9, 1, "Falling trigger event configuration of line 9"},
    {"TR10", 10, 1, "Falling trigger event configuration of line 10"},
    {"TR11", 11, 1, "Falling trigger event configuration of line 11"},
    {"TR12", 12, 1, "Falling trigger event configuration of line 12"},
    {"TR13", 13, 1, "Falling trigger event configuration of line 13"},
    {"TR14", 14, 1, "Falling trigger event configuration of line 14"},
    {"TR15", 15, 1, "Falling trigger event configuration of line 15"},
    {"TR16", 16, 1, "Falling trigger event configuration of line 16"},
    {"TR17", 17, 1, "Falling trigger event configuration of line 17"},
    {"TR18", 18, 1, "Falling trigger event configuration of line 18"},
};

constexpr Field kExtiSwier[] = {
    {"SWIER0", 0, 1, "Software interrupt on line 0"},
    {"SWIER1", 1, 1, "Software interrupt on line 1"},
    {"SWIER2", 2, 1, "Software interrupt on line 2"},
    {"SWIER3", 3, 1, "Software interrupt on line 3"},
    {"SWIER4", 4, 1, "Software interrupt on line 4"},
    {"SWIER5", 5, 1, "Software interrupt on line 5"},
    {"SWIER6", 6, 1, "Software interrupt on line 6"},
    {"SWIER7", 7, 1, "Software interrupt on line 7"},
    {"SWIER8", 8, 1, "Software interrupt on line 8"},
    {"SWIER9", 9, 1, "Software interrupt on line 9"},
    {"SWIER10", 10, 1, "Software interrupt on line 10"},
    {"SWIER11", 11, 1, "Software interrupt on line 11"},
    {"SWIER12", 12, 1, "Software interrupt on line 12"},
    {"SWIER13", 13, 1, "Software interrupt on line 13"},
    {"SWIER14", 14, 1, "Software interrupt on line 14"},
    {"SWIER15", 15, 1, "Software interrupt on line 15"},
    {"SWIER16", 16, 1, "Software interrupt on line 16"},
    {"SWIER17", 17, 1, "Software interrupt on line 17"},
    {"SWIER18", 18, 1, "Software interrupt on line 18"},
};

// PR's fields are marked read-write like every other EXTI field here, while kExti gives PR a
// fourth value of 0.
constexpr Field kExtiPr[] = {
    {"PR0", 0, 1, "Pending bit of line 0"},
    {"PR1", 1, 1, "Pending bit of line 1"},
    {"PR2", 2, 1, "Pending bit of line 2"},
    {"PR3", 3, 1, "Pending bit of line 3"},
    {"PR4", 4, 1, "Pending bit of line 4"},
    {"PR5", 5, 1, "Pending bit of line 5"},
    {"PR6", 6, 1, "Pending bit of line 6"},
    {"PR7", 7, 1, "Pending bit of line 7"},
    {"PR8", 8, 1, "Pending bit of line 8"},
    {"PR9", 9, 1, "Pending bit of line 9"},
    {"PR10", 10, 1, "Pending bit of line 10"},
    {"PR11", 11, 1, "Pending bit of line 11"},
    {"PR12", 12, 1, "Pending bit of line 12"},
    {"PR13", 13, 1, "Pending bit of line 13"},
    {"PR14", 14, 1, "Pending bit of line 14"},
    {"PR15", 15, 1, "Pending bit of line 15"},
    {"PR16", 16, 1, "Pending bit of line 16"},
    {"PR17", 17, 1, "Pending bit of line 17"},
    {"PR18", 18, 1, "Pending bit of line 18"},
};

// PLS is three bits at 7:5, so it reads as (CR >> 5) & 7; DBP sits alone at bit 8.
constexpr Field kPwrCr[] = {
    {"LPDS", 0, 1, "Low-power deep sleep"},
    {"PDDS", 1, 1, "Power down deepsleep"},
    {"CWUF", 2, 1, "Clear wakeup flag"},
    {"CSBF", 3, 1, "Clear standby flag"},
    {"PVDE", 4, 1, "Power voltage detector enable"},
    {"PLS", 5, 3, "PVD level selection"},
    {"DBP", 8, 1, "Disable backup domain write protection"},
};

// Three read-only status flags in bits 2:0 and the writable EWUP at bit 8; bits 7:3 carry no
// field.
constexpr Field kPwrCsr[] = {
    {"WUF", 0, 1, "Wakeup flag", RO},
    {"SBF", 1, 1, "Standby flag", RO},
    {"PVDO", 2, 1, "PVD output", RO},
    {"EWUP", 8, 1, "Enable WKUP pin"},
};

// RXNE, TC, LBD and CTS are marked writable and the rest read-only; the reset value 0xC0 of SR in
// kUsart sets bits 6 and 7, TC and TXE.
constexpr Field kUsartSr[] = {
    {"PE", 0, 1, "Parity error", RO},
    {"FE", 1, 1, "Framing error", RO},
    {"NE", 2, 1, "Noise error flag", RO},
    {"ORE", 3, 1, "Overrun error", RO},
    {"IDLE", 4, 1, "IDLE line detected", RO},
    {"RXNE", 5, 1, "Read data register not empty"},
    {"TC", 6, 1, "Transmission complete"},
    {"TXE", 7, 1, "Transmit data register empty", RO},
    {"LBD", 8, 1, "LIN break detection flag"},
    {"CTS", 9, 1, "CTS flag"},
};

// Nine bits wide, 8:0, one more than a byte.
constexpr Field kUsartDr[] = {
    {"DR", 0, 9, "Data value"},
};

// USARTDIV splits into a 12-bit mantissa at 15:4 and a 4-bit fraction at 3:0, so BRR = mantissa ×
// 16 + fraction; 0x1D4 reads as mantissa 0x1D (29) and fraction 4.
constexpr Field kUsartBrr[] = {
    {"DIV_Fraction", 0, 4, "Fraction of USARTDIV"},
    {"DIV_Mantissa", 4, 12, "Mantissa of USARTDIV"},
};

// UE at bit 13 sits above the transmit, receive and interrupt enables; bits 31:14 carry no field.
constexpr Field kUsartCr1[] = {
    {"SBK", 0, 1, "Send break"},
    {"RWU", 1, 1, "Receiver wakeup"},
    {"RE", 2, 1, "Receiver enable"},
    {"TE", 3, 1, "Transmitter enable"},
    {"IDLEIE", 4, 1, "IDLE interrupt enable"},
    {"RXNEIE", 5, 1, "RXNE interrupt enable"},
    {"TCIE", 6, 1, "Transmission complete interrupt enable"},
    {"TXEIE", 7, 1, "TXE interrupt enable"},
    {"PEIE", 8, 1, "PE interrupt enable"},
    {"PS", 9, 1, "Parity selection"},
    {"PCE", 10, 1, "Parity control enable"},
    {"WAKE", 11, 1, "Wakeup method"},
    {"M", 12, 1, "Word length"},
    {"UE", 13, 1, "USART enable"},
};

// ADD takes 3:0 and STOP two bits at 13:12; bits 4 and 7 have no field.
constexpr Field kUsartCr2[] = {
    {"ADD", 0, 4, "Address of the USART node"},
    {"LBDL", 5, 1, "LIN break detection length"},
    {"LBDIE", 6, 1, "LIN break detection interrupt enable"},
    {"LBCL", 8, 1, "Last bit clock pulse"},
    {"CPHA", 9, 1, "Clock phase"},
    {"CPOL", 10, 1, "Clock polarity"},
    {"CLKEN", 11, 1, "Clock enable"},
    {"STOP", 12, 2, "STOP bits"},
    {"LINEN", 14, 1, "LIN mode enable"},
};

// Eleven single-bit fields at 10:0 with no gaps.
constexpr Field kUsartCr3[] = {
    {"EIE", 0, 1, "Error interrupt enable"},
    {"IREN", 1, 1, "IrDA mode enable"},
    {"IRLP", 2, 1, "IrDA low-power"},
    {"HDSEL", 3, 1, "Half-duplex selection"},
    {"NACK", 4, 1, "Smartcard NACK enable"},
    {"SCEN", 5, 1, "Smartcard mode enable"},
    {"DMAR", 6, 1, "DMA enable receiver"},
    {"DMAT", 7, 1, "DMA enable transmitter"},
    {"RTSE", 8, 1, "RTS enable"},
    {"CTSE", 9, 1, "CTS enable"},
    {"CTSIE", 10, 1, "CTS interrupt enable"},
};

// PSC in the low byte, GT in the next; bits 31:16 carry no field.
constexpr Field kUsartGtpr[] = {
    {"PSC", 0, 8, "Prescaler value"},
    {"GT", 8, 8, "Guard time value"},
};

// COUNTFLAG at bit 16 is the only read-only field; the three controls sit at 2:0.
constexpr Field kStkCtrl[] = {
    {"ENABLE", 0, 1, "Counter enable"},
    {"TICKINT", 1, 1, "SysTick exception request enable"},
    {"CLKSOURCE", 2, 1, "Clock source selection"},
    {"COUNTFLAG", 16, 1, "Counted to 0 since last read", RO},
};

// 24 bits wide, so the largest reload this layout holds is 0xFF'FFFF (16 777 215).
constexpr Field kStkLoad[] = {
    {"RELOAD", 0, 24, "Reload value"},
};

// Same 24-bit width as LOAD.
constexpr Field kStkVal[] = {
    {"CURRENT", 0, 24, "Current counter value"},
};

// CALIB's value 0x0000'2328 in kStk puts 0x2328, which is 9000, in TENMS and leaves SKEW and NOREF
// clear.
constexpr Field kStkCalib[] = {
    {"TENMS", 0, 24, "Calibration value", RO},
    {"SKEW", 30, 1, "10 ms calibration value is inexact", RO},
    {"NOREF", 31, 1, "No reference clock", RO},
};

// Read through these fields, CPUID's value 0x411F'C231 in kScb gives Implementer 0x41, Variant 1,
// Constant 0xF, PartNo 0xC23 and Revision 1.
constexpr Field kScbCpuid[] = {
    {"Revision", 0, 4, "Revision number"},
    {"PartNo", 4, 12, "Part number of the processor"},
    {"Constant", 16, 4, "Reads as 0xF"},
    {"Variant", 20, 4, "Variant number"},
    {"Implementer", 24, 8, "Implementer code"},
};

// SysTick (26, 25) and PendSV (28, 27) each have a set bit with its clear bit one below; only the
// clear bits are write-only. VECTPENDING spans ten bits, 21:12.
constexpr Field kScbIcsr[] = {
    {"VECTACTIVE", 0, 9, "Active vector", RO},
    {"RETOBASE", 11, 1, "Return to base level", RO},
    {"VECTPENDING", 12, 10, "Pending vector", RO},
    {"ISRPENDING", 22, 1, "Interrupt pending flag", RO},
    {"PENDSTCLR", 25, 1, "SysTick exception clear-pending", WO},
    {"PENDSTSET", 26, 1, "SysTick exception set-pending"},
    {"PENDSVCLR", 27, 1, "PendSV clear-pending", WO},
    {"PENDSVSET", 28, 1, "PendSV set-pending"},
    {"NMIPENDSET", 31, 1, "NMI set-pending"},
};

// TBLOFF starts at bit 9 and is 21 bits wide (29:9), so any offset it holds is a multiple of 512.
constexpr Field kScbVtor[] = {
    {"TBLOFF", 9, 21, "Vector table base offset"},
};

// VECTKEYSTAT fills bits 31:16; AIRCR's reset value 0xFA05'0000 in kScb puts 0xFA05 there and
// leaves PRIGROUP and ENDIANESS at 0.
constexpr Field kScbAircr[] = {
    {"VECTRESET", 0, 1, "Reserved for debug use", WO},
    {"VECTCLRACTIVE", 1, 1, "Reserved for debug use", WO},
    {"SYSRESETREQ", 2, 1, "System reset request", WO},
    {"PRIGROUP", 8, 3, "Interrupt priority grouping"},
    {"ENDIANESS", 15, 1, "Data endianness", RO},
    {"VECTKEYSTAT", 16, 16, "Register key: reads 0xFA05, write 0x05FA"},
};

// Fields at bits 1, 2 and 4; bits 0 and 3 carry none.
constexpr Field kScbScr[] = {
    {"SLEEPONEXIT", 1, 1, "Sleep on return from an interrupt handler"},
    {"SLEEPDEEP", 2, 1, "Deep sleep"},
    {"SEVONPEND", 4, 1, "Send event on pending bit"},
};

// CCR's reset value 0x200 in kScb sets only bit 9, STKALIGN.
constexpr Field kScbCcr[] = {
    {"NONBASETHRDENA", 0, 1, "Thread mode entry from any level"},
    {"USERSETMPEND", 1, 1, "Unprivileged access to STIR"},
    {"UNALIGN_TRP", 3, 1, "Trap on unaligned access"},
    {"DIV_0_TRP", 4, 1, "Trap on divide by 0"},
    {"BFHFNMIGN", 8, 1, "Ignore bus faults at priority -1 and -2"},
    {"STKALIGN", 9, 1, "8-byte stack alignment on exception entry"},
};

// One priority byte per handler: handler n sits in byte n mod 4 of SHPR(n / 4), so PRI_4 to PRI_6
// take bytes 0 to 2 here and byte 3 stays unused.
constexpr Field kScbShpr1[] = {
    {"PRI_4", 0, 8, "Priority of memory management fault"},
    {"PRI_5", 8, 8, "Priority of bus fault"},
    {"PRI_6", 16, 8, "Priority of usage fault"},
};

// By the same rule PRI_11 lands in byte 11 mod 4 = 3, bits 31:24, and bytes 0 to 2 carry no field.
constexpr Field kScbShpr2[] = {
    {"PRI_11", 24, 8, "Priority of SVCall"},
};

// PRI_14 and PRI_15 take bytes 14 mod 4 = 2 and 15 mod 4 = 3.
constexpr Field kScbShpr3[] = {
    {"PRI_14", 16, 8, "Priority of PendSV"},
    {"PRI_15", 24, 8, "Priority of SysTick"},
};

// Active bits in 11:0, pending bits in 15:12 and enable bits in 18:16.
constexpr Field kScbShcsr[] = {
    {"MEMFAULTACT", 0, 1, "Memory management fault active"},
    {"BUSFAULTACT", 1, 1, "Bus fault active"},
    {"USGFAULTACT", 3, 1, "Usage fault active"},
    {"SVCALLACT", 7, 1, "SVC call active"},
    {"MONITORACT", 8, 1, "Debug monitor active"},
    {"PENDSVACT", 10, 1, "PendSV active"},
    {"SYSTICKACT", 11, 1, "SysTick active"},
    {"USGFAULTPENDED", 12, 1, "Usage fault pending"},
    {"MEMFAULTPENDED", 13, 1, "Memory management fault pending"},
    {"BUSFAULTPENDED", 14, 1, "Bus fault pending"},
    {"SVCALLPENDED", 15, 1, "SVC call pending"},
    {"MEMFAULTENA", 16, 1, "Memory management fault enable"},
    {"BUSFAULTENA", 17, 1, "Bus fault enable"},
    {"USGFAULTENA", 18, 1, "Usage fault enable"},
};

// Grouped by fault kind: memory-management bits in byte 0 (7:0), bus-fault bits in byte 1 (15:8)
// and usage-fault bits in the upper half (31:16).
constexpr Field kScbCfsr[] = {
    {"IACCVIOL", 0, 1, "Instruction access violation"},
    {"DACCVIOL", 1, 1, "Data access violation"},
    {"MUNSTKERR", 3, 1, "Memory manager fault on unstacking"},
    {"MSTKERR", 4, 1, "Memory manager fault on stacking"},
    {"MMARVALID", 7, 1, "MMFAR holds a valid address"},
    {"IBUSERR", 8, 1, "Instruction bus error"},
    {"PRECISERR", 9, 1, "Precise data bus error"},
    {"IMPRECISERR", 10, 1, "Imprecise data bus error"},
    {"UNSTKERR", 11, 1, "Bus fault on unstacking"},
    {"STKERR", 12, 1, "Bus fault on stacking"},
    {"BFARVALID", 15, 1, "BFAR holds a valid address"},
    {"UNDEFINSTR", 16, 1, "Undefined instruction"},
    {"INVSTATE", 17, 1, "Invalid state"},
    {"INVPC", 18, 1, "Invalid PC load"},
    {"NOCP", 19, 1, "No coprocessor"},
    {"UNALIGNED", 24, 1, "Unaligned access"},
    {"DIVBYZERO", 25, 1, "Divide by zero"},
};

// Only bits 1, 30 and 31 carry fields.
constexpr Field kScbHfsr[] = {
    {"VECTTBL", 1, 1, "Vector table read fault"},
    {"FORCED", 30, 1, "Forced hard fault"},
    {"DEBUG_VT", 31, 1, "Debug event"},
};

// Five single-bit causes at 4:0.
constexpr Field kScbDfsr[] = {
    {"HALTED", 0, 1, "Halt request"},
    {"BKPT", 1, 1, "Breakpoint"},
    {"DWTTRAP", 2, 1, "Data watchpoint trap"},
    {"VCATCH", 3, 1, "Vector catch"},
    {"EXTERNAL", 4, 1, "External debug request"},
};

// MMFAR and BFAR below are each one full-width address, and kScb gives both a fourth value of 0.
constexpr Field kScbMmfar[] = {
    {"MMFAR", 0, 32, "Memory management fault address"},
};

constexpr Field kScbBfar[] = {
    {"BFAR", 0, 32, "Bus fault address"},
};

constexpr Field kScbAfsr[] = {
    {"IMPDEF", 0, 32, "Implementation defined"},
};

// One bit per interrupt across the 8 words kNvic gives ISER: bit b of word w stands for interrupt
// 32w + b, so interrupt 37 is bit 5 of word 1.
constexpr Field kNvicIser[] = {
    {"SETENA", 0, 32, "Interrupt set-enable bits"},
};

// Same bit per interrupt as ISER, 0x80 bytes further on.
constexpr Field kNvicIcer[] = {
    {"CLRENA", 0, 32, "Interrupt clear-enable bits"},
};

constexpr Field kNvicIspr[] = {
    {"SETPEND", 0, 32, "Interrupt set-pending bits"},
};

constexpr Field kNvicIcpr[] = {
    {"CLRPEND", 0, 32, "Interrupt clear-pending bits"},
};

// Read-only, same bit per interrupt as ISER.
constexpr Field kNvicIabr[] = {
    {"ACTIVE", 0, 32, "Interrupt active flags", RO},
};

// Four priority bytes per word: interrupt i is byte i mod 4 of word i / 4, so the 60 words in
// kNvic cover interrupts 0 to 239, and interrupt 38 is IP_2 of word 9.
constexpr Field kNvicIpr[] = {
    {"IP_0", 0, 8, "Priority of interrupt 4n + 0"},
    {"IP_1", 8, 8, "Priority of interrupt 4n + 1"},
    {"IP_2", 16, 8, "Priority of interrupt 4n + 2"},
    {"IP_3", 24, 8, "Priority of interrupt 4n + 3"},
};

// INTID is nine bits, 8:0. STIR sits at 0xE00, past the end of IPR's 60 words at 0x300 + 60 × 4 =
// 0x3F0, which is why the NVIC has a second four-byte address block there.
constexpr Field kNvicStir[] = {
    {"INTID", 0, 9, "Software generated interrupt ID", WO},
};

// Offsets run 0x00 to 0x24 in steps of 4 and match rcc.h's kCR to kCSR. CR's fourth value
// 0xFFFF'00FF zeroes bits 15:8, exactly the read-only HSICAL field.
constexpr Register kRcc[] = {
    {"CR", 0x00, 0x0000'0083, 0xFFFF'00FF, RW, "Clock control register", kRccCr},
    {"CFGR", 0x04, 0, ~0u, RW, "Clock configuration register", kRccCfgr},
    {"CIR", 0x08, 0, ~0u, RW, "Clock interrupt register", kRccCir},
    {"APB2RSTR", 0x0C, 0, ~0u, RW, "APB2 peripheral reset register", kRccApb2rstr},
    {"APB1RSTR", 0x10, 0, ~0u, RW, "APB1 peripheral reset register", kRccApb1rstr},
    {"AHBENR", 0x14, 0x0000'0014, ~0u, RW, "AHB peripheral clock enable register", kRccAhbenr},
    {"APB2ENR", 0x18, 0, ~0u, RW, "APB2 peripheral clock enable register", kRccApb2enr},
    {"APB1ENR", 0x1C, 0, ~0u, RW, "APB1 peripheral clock enable register", kRccApb1enr},
    {"BDCR", 0x20, 0, ~0u, RW, "Backup domain control register", kRccBdcr},
    // The reset flags tell the cause of the last reset.
    {"CSR", 0x24, 0, 0x00FF'FFFF, RW, "Control/status register", kRccCsr},
};

// KEYR, OPTKEYR and AR are write-only and OBR and WRPR read-only; no register sits at 0x18, so
// find matches nothing there.
constexpr Register kFlash[] = {
    {"ACR", 0x00, 0x0000'0030, ~0u, RW, "Flash access control register", kFlashAcr},
    {"KEYR", 0x04, 0, ~0u, WO, "Flash key register", kFlashKeyr},
    {"OPTKEYR", 0x08, 0, ~0u, WO, "Flash option key register", kFlashOptkeyr},
    {"SR", 0x0C, 0, ~0u, RW, "Flash status register", kFlashSr},
    {"CR", 0x10, 0x0000'0080, ~0u, RW, "Flash control register", kFlashCr},
    {"AR", 0x14, 0, ~0u, WO, "Flash address register", kFlashAr},
    {"OBR", 0x1C, 0x03FF'FFFC, ~0u, RO, "Option byte register", kFlashObr},
    {"WRPR", 0x20, 0xFFFF'FFFF, ~0u, RO, "Write protection register", kFlashWrpr},
};

// Seven registers at 0x00 to 0x18 with no gaps; among the peripheral rows only GPIOA names this
// table.
constexpr Register kGpio[] = {
    {"CRL", 0x00, 0x4444'4444, ~0u, RW, "Port configuration register low", kGpioCrl},
    {"CRH", 0x04, 0x4444'4444, ~0u, RW, "Port configuration register high", kGpioCrh},
    {"IDR", 0x08, 0, 0, RO, "Port input data register", kGpioIdr},  // the pins' levels
    {"ODR", 0x0C, 0, ~0u, RW, "Port output data register", kGpioOdr},
    {"BSRR", 0x10, 0, ~0u, WO, "Port bit set/reset register", kGpioBsrr},
    {"BRR", 0x14, 0, ~0u, WO, "Port bit reset register", kGpioBrr},
    {"LCKR", 0x18, 0, ~0u, RW, "Port configuration lock register", kGpioLckr},
};

// MAPR2 sits at 0x1C, so offset 0x18 matches no AFIO register.
constexpr Register kAfio[] = {
    {"EVCR", 0x00, 0, ~0u, RW, "Event control register", kAfioEvcr},
    {"MAPR", 0x04, 0, ~0u, RW, "Remap and debug I/O configuration register", kAfioMapr},
    {"EXTICR1", 0x08, 0, ~0u, RW, "External interrupt configuration register 1", kAfioExticr1},
    {"EXTICR2", 0x0C, 0, ~0u, RW, "External interrupt configuration register 2", kAfioExticr2},
    {"EXTICR3", 0x10, 0, ~0u, RW, "External interrupt configuration register 3", kAfioExticr3},
    {"EXTICR4", 0x14, 0, ~0u, RW, "External interrupt configuration register 4", kAfioExticr4},
    {"MAPR2", 0x1C, 0, ~0u, RW, "Remap and debug I/O configuration register 2", kAfioMapr2},
};

// Six registers at 0x00 to 0x14; PR's fourth value is 0 where the others have ~0u.
constexpr Register kExti[] = {
    {"IMR", 0x00, 0, ~0u, RW, "Interrupt mask register", kExtiImr},
    {"EMR", 0x04, 0, ~0u, RW, "Event mask register", kExtiEmr},
    {"RTSR", 0x08, 0, ~0u, RW, "Rising trigger selection register", kExtiRtsr},
    {"FTSR", 0x0C, 0, ~0u, RW, "Falling trigger selection register", kExtiFtsr},
    {"SWIER", 0x10, 0, ~0u, RW, "Software interrupt event register", kExtiSwier},
    {"PR", 0x14, 0, 0, RW, "Pending register", kExtiPr},  // edges seen before reset stay pending
};

constexpr Register kPwr[] = {
    {"CR", 0x00, 0, ~0u, RW, "Power control register", kPwrCr},
    {"CSR", 0x04, 0, ~0u, RW, "Power control/status register", kPwrCsr},
};

// USART1 and USART2 both name this table, so the two share one layout and differ only in base and
// interrupt number.
constexpr Register kUsart[] = {
    {"SR", 0x00, 0x0000'00C0, ~0u, RW, "Status register", kUsartSr},
    {"DR", 0x04, 0, 0, RW, "Data register", kUsartDr},
    {"BRR", 0x08, 0, ~0u, RW, "Baud rate register", kUsartBrr},
    {"CR1", 0x0C, 0, ~0u, RW, "Control register 1", kUsartCr1},
    {"CR2", 0x10, 0, ~0u, RW, "Control register 2", kUsartCr2},
    {"CR3", 0x14, 0, ~0u, RW, "Control register 3", kUsartCr3},
    {"GTPR", 0x18, 0, ~0u, RW, "Guard time and prescaler register", kUsartGtpr},
};

// Four registers at 0x00 to 0x0C, which kStkBlock's 0x10 bytes cover exactly; with STK's base
// 0xE000'E010, CTRL answers at that address.
constexpr Register kStk[] = {
    {"CTRL", 0x00, 0, ~0u, RW, "SysTick control and status register", kStkCtrl},
    {"LOAD", 0x04, 0, 0, RW, "SysTick reload value register", kStkLoad},
    {"VAL", 0x08, 0, 0, RW, "SysTick current value register", kStkVal},
    {"CALIB", 0x0C, 0x0000'2328, ~0u, RO, "SysTick calibration value register", kStkCalib},
};

// Sixteen registers at 0x00 to 0x3C fill kScbBlock's 0x40 bytes. SCB's base 0xE000'ED00 lies 0xC00
// above NVIC's base 0xE000'E100, inside the gap between the NVIC blocks at 0x3F0 and 0xE00.
constexpr Register kScb[] = {
    {"CPUID", 0x00, 0x411F'C231, ~0u, RO, "CPUID base register", kScbCpuid},
    {"ICSR", 0x04, 0, ~0u, RW, "Interrupt control and state register", kScbIcsr},
    {"VTOR", 0x08, 0, ~0u, RW, "Vector table offset register", kScbVtor},
    {"AIRCR", 0x0C, 0xFA05'0000, ~0u, RW, "Application interrupt and reset control register", kScbAircr},
    {"SCR", 0x10, 0, ~0u, RW, "System control register", kScbScr},
    {"CCR", 0x14, 0x0000'0200, ~0u, RW, "Configuration and control register", kScbCcr},
    {"SHPR1", 0x18, 0, ~0u, RW, "System handler priority register 1", kScbShpr1},
    {"SHPR2", 0x1C, 0, ~0u, RW, "System handler priority register 2", kScbShpr2},
    {"SHPR3", 0x20, 0, ~0u, RW, "System handler priority register 3", kScbShpr3},
    {"SHCSR", 0x24, 0, ~0u, RW, "System handler control and state register", kScbShcsr},
    {"CFSR", 0x28, 0, ~0u, RW, "Configurable fault status register", kScbCfsr},
    {"HFSR", 0x2C, 0, ~0u, RW, "Hard fault status register", kScbHfsr},
    {"DFSR", 0x30, 0, ~0u, RW, "Debug fault status register", kScbDfsr},
    {"MMFAR", 0x34, 0, 0, RW, "Memory management fault address register", kScbMmfar},
    {"BFAR", 0x38, 0, 0, RW, "Bus fault address register", kScbBfar},
    {"AFSR", 0x3C, 0, ~0u, RW, "Auxiliary fault status register", kScbAfsr},
};

// Offsets from 0xE000E100, the first set-enable register.
constexpr Register kNvic[] = {
    {"ISER", 0x000, 0, ~0u, RW, "Interrupt set-enable register", kNvicIser, 8},
    {"ICER", 0x080, 0, ~0u, RW, "Interrupt clear-enable register", kNvicIcer, 8},
    {"ISPR", 0x100, 0, ~0u, RW, "Interrupt set-pending register", kNvicIspr, 8},
    {"ICPR", 0x180, 0, ~0u, RW, "Interrupt clear-pending register", kNvicIcpr, 8},
    {"IABR", 0x200, 0, ~0u, RO, "Interrupt active bit register", kNvicIabr, 8},
    {"IPR", 0x300, 0, ~0u, RW, "Interrupt priority register", kNvicIpr, 60},
    {"STIR", 0xE00, 0, ~0u, WO, "Software trigger interrupt register", kNvicStir},
};

// One 0x400-byte block at offset 0, shared by all eight on-chip peripheral rows from RCC to
// USART2.
constexpr AddressBlock kBlock400[] = {{0, 0x400}};
constexpr AddressBlock kStkBlock[] = {{0, 0x10}};
constexpr AddressBlock kScbBlock[] = {{0, 0x40}};
// The NVIC's registers straddle the SCB: two blocks, as the silicon decodes them.
constexpr AddressBlock kNvicBlocks[] = {{0, 0x3F0}, {0xE00, 4}};

// Interrupt numbers each peripheral row lists; a row may list several, as EXTI lists seven, and
// rows without any pass {}.
constexpr unsigned kRccIrq[] = {5};
constexpr unsigned kFlashIrq[] = {4};
constexpr unsigned kExtiIrq[] = {6, 7, 8, 9, 10, 23, 40};
constexpr unsigned kPwrIrq[] = {1};
// USART1 and USART2 share kUsart but not an interrupt: 37 and 38, which in ISER are bits 5 and 6
// of word 1.
constexpr unsigned kUsart1Irq[] = {37};
constexpr unsigned kUsart2Irq[] = {38};

// Rows are not sorted by base (GPIOA at 0x4001'0800 comes before AFIO at 0x4001'0000), and find
// walks them in this order, returning the first row whose registers match.
constexpr Peripheral kPeripherals[] = {
    {"RCC", 0x4002'1000, "Reset and clock control", kBlock400, kRcc, kRccIrq},
    {"FLASH", 0x4002'2000, "Flash memory interface", kBlock400, kFlash, kFlashIrq},
    {"GPIOA", 0x4001'0800, "General purpose I/O port A", kBlock400, kGpio, {}},
    {"AFIO", 0x4001'0000, "Alternate function I/O", kBlock400, kAfio, {}},
    {"EXTI", 0x4001'0400, "External interrupt/event controller", kBlock400, kExti, kExtiIrq},
    {"PWR", 0x4000'7000, "Power control", kBlock400, kPwr, kPwrIrq},
    {"USART1", 0x4001'3800, "Universal synchronous asynchronous receiver transmitter 1", kBlock400, kUsart, kUsart1Irq},
    {"USART2", 0x4000'4400, "Universal synchronous asynchronous receiver transmitter 2", kBlock400, kUsart, kUsart2Irq},
    {"STK", 0xE000'E010, "SysTick timer", kStkBlock, kStk, {}},
    {"SCB", 0xE000'ED00, "System control block", kScbBlock, kScb, {}},
    {"NVIC", 0xE000'E100, "Nested vectored interrupt controller", kNvicBlocks, kNvic, {}},
};

}  // namespace

// The span views the static constexpr array, so it stays valid for the whole run and holds all
// eleven rows.
std::span<const Peripheral> peripherals() { return kPeripherals; }

// Tries each register of each peripheral whose base is at or below the address; only register
// offsets and counts decide a match. For 0xE000'E108 the NVIC row gives offset 8, and ISER at
// offset 0 with count 8 gives index 8 / 4 = 2 with 8 % 4 = 0, so the result is NVIC, ISER, word 2.
Found find(std::uint32_t address) {
  for (const Peripheral& p : kPeripherals) {
    // Skipping higher bases also keeps address − p.base from wrapping in unsigned arithmetic.
    if (address < p.base) continue;
    const std::uint32_t offset = address - p.base;
    for (const Register& r : p.registers) {
      // offset < r.offset is tested first so that, by short-circuit, the two subtractions after it
      // cannot wrap; then the word index must be below count and the offset word-aligned. As every
      // base and register offset is a multiple of 4, an unaligned address such as 0x4002'1001
      // matches nothing.
      if (offset < r.offset || (offset - r.offset) / 4 >= r.count || (offset - r.offset) % 4 != 0) continue;
      // The index picks the word within a repeated register such as ISER or IPR and is 0 for a
      // register hit at its own offset; both pointers refer to the static tables.
      return {&p, &r, (offset - r.offset) / 4};
    }
  }
  // An empty Found means no register of any peripheral answers at this address.
  return {};
}

}  // namespace device::register_map
