#include "system/usart/usart.h"

#include "port/stdio.h"
#include "system/sys/sys.h"

vu8 USART_RX_BUF[64];
vu8 USART_RX_STA;

#if defined(FIRMWARE_TARGET)
namespace {
// picolibc streams carry their own put function; standard output hands every
// character to fputc.
int stdout_put(char c, FILE* stream) { return fputc(static_cast<unsigned char>(c), stream); }
}  // namespace
FILE __stdout = FDEV_SETUP_STREAM(stdout_put, nullptr, nullptr, _FDEV_SETUP_WRITE);
// Referenced only by the library's printf, which link-time optimisation does not see.
__attribute__((used)) FILE* const stdout = &__stdout;
#else
FILE __stdout;
#endif

namespace {

constexpr u16 kSrRxne = 1u << 5;
constexpr u16 kSrTc = 1u << 6;
constexpr u8 kCR = 0x0D;
constexpr u8 kLF = 0x0A;

}  // namespace

// Mantissa and fraction (in sixteenths) of clock / (16 x bound), in single
// precision. Out-of-range inputs stay defined: a zero divisor gives 0, and a
// quotient beyond the register's 16 bits keeps the low 16 bits of its whole
// part, its fraction taken from the quotient itself.
u16 usart_brr_value(u32 clock_mhz, u32 bound) {
  const u32 dividend = clock_mhz * 1000000;
  const u32 divisor = bound * 16;
  if (divisor == 0) return 0;
  const float temp = static_cast<float>(dividend) / static_cast<float>(divisor);
  const u32 whole = static_cast<u32>(temp);  // below 2^28: the divisor is at least 16
  const u16 mantissa = static_cast<u16>(whole);
  const u16 fraction = static_cast<u16>((temp - static_cast<float>(whole)) * 16);
  return static_cast<u16>((mantissa << 4) + fraction);
}

void uart_init(u32 pclk2, u32 bound) {
  const u16 brr = usart_brr_value(pclk2, bound);
  RCC_APB2ENR |= 1u << 2;   // GPIO port A clock
  RCC_APB2ENR |= 1u << 14;  // USART1 clock
  GPIOA_CRH = 0x444444B4;   // PA9 alternate push-pull 50 MHz, PA10 and the rest floating inputs
  RCC_APB2RSTR |= 1u << 14;
  RCC_APB2RSTR &= ~(1u << 14);
  USART1_BRR = brr;
  USART1_CR1 |= 0x200C;  // UE, TE, RE
  USART1_CR1 |= 0x0100;  // PEIE
  USART1_CR1 |= 0x0020;  // RXNEIE
  MY_NVIC_Init(3, 3, USART1_IRQ_CHANNEL, 2);
}

// Assembles console input into CR LF lines; after the first complete line every
// byte is read and dropped.
extern "C" void USART1_IRQHandler() {
  if ((USART1_SR & kSrRxne) == 0) return;
  const u8 res = static_cast<u8>(USART1_DR);
  const u8 status = USART_RX_STA;
  if (status & USART_RX_COMPLETE) return;
  if (status & USART_RX_CR_SEEN) {
    USART_RX_STA = (res == kLF) ? static_cast<u8>(status | USART_RX_COMPLETE) : u8{0};
    return;
  }
  if (res == kCR) {
    USART_RX_STA = static_cast<u8>(status | USART_RX_CR_SEEN);
    return;
  }
  USART_RX_BUF[status & USART_RX_COUNT_MASK] = res;
  const u8 next = static_cast<u8>(status + 1);
  USART_RX_STA = next > 63 ? u8{0} : next;
}

// The C library's own character sink on the target: kept as a symbol of its own
// for library code that calls it, even where link-time optimisation inlines it.
__attribute__((used)) int fputc(int ch, FILE* f) {
  (void)f;
  USART1_DR = static_cast<u16>(static_cast<u8>(ch));
  while ((USART1_SR & kSrTc) == 0) {
  }
  return ch;
}

u8 usart_send_string(const port::Reg<u16>& data, const port::Reg<u16>& status, const u8* text) {
  for (int i = 0; text[i] != 0; ++i) {
    data = text[i];
    while ((status & kSrTc) == 0) {
    }
  }
  return 1;
}

u8 transfer_USART1(const u8* transfer_BUF) { return usart_send_string(USART1_DR, USART1_SR, transfer_BUF); }

extern "C" int _sys_exit(int x) {
  (void)x;
  return 0;
}
