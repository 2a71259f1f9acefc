#include "GPRS/GPRS.h"

#include "port/stdio.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

#ifndef SERVER_ADDRESS
#error "SERVER_ADDRESS (the TCP server's dotted-quad IPv4 address) must be set by the build"
#endif

vu8 USART2_RX_BUF[64];
vu8 USART2_RX_STA;
u8 buffer[30];
u8 GPRS_BUF[10] = "313233";

namespace {

constexpr u16 kSrRxne = 1u << 5;
constexpr u16 kCr1Rxneie = 1u << 5;

// The reply wait: up to kWaitRounds rounds of kWaitPolls polls; the first poll
// that sees a byte restarts the round, giving the reply a window of kWaitPolls
// polls counted from that poll.
constexpr s32 kWaitRounds = 65500;
constexpr s32 kWaitPolls = 20000;

constexpr u8 kSendTemplate[30] = "AT%IPSEND=\"";
constexpr u8 kSendTail[] = "\"\r\n";

void reply_wait() {
  s32 k = 0;
  for (s32 i = 0; i < kWaitRounds && k == 0; ++i) {
    for (s32 j = 0; j < kWaitPolls; ++j) {
      if (USART2_RX_STA != 0 && k == 0) {
        k = 1;
        j = 0;
      }
    }
  }
}

void hold_reception() { USART2_CR1 &= static_cast<u16>(~kCr1Rxneie); }
void release_reception() { USART2_CR1 |= kCr1Rxneie; }

// Echoes the buffer to the console up to its first zero byte (at most 64 bytes),
// keeping pace with bytes still arriving. Returns with reception held off and
// nothing left unechoed: a byte that lands just as the echo ends is echoed too.
// With reception held, a further byte waits in the port's data register.
void echo_reply_and_hold() {
  u8 i = 0;
  for (;;) {
    while (i < 64) {
      const u8 c = USART2_RX_BUF[i];
      if (c == 0) break;
      fputc(c, &__stdout);
      ++i;
    }
    hold_reception();
    if (i == 64 || USART2_RX_BUF[i] == 0) return;
    release_reception();
  }
}

// Empties the buffer, then lets reception go on.
void clear_and_release() {
  USART2_RX_STA = 0;
  for (u8 i = 0; i < 64; ++i) USART2_RX_BUF[i] = 0;
  release_reception();
}

// Appends the zero-terminated text of `src` (at most `src_size` bytes) to the
// zero-terminated string in `dst`, never beyond `dst_size` bytes in all.
void append_bounded(u8* dst, u32 dst_size, const u8* src, u32 src_size) {
  u32 end = 0;
  while (end < dst_size && dst[end] != 0) ++end;
  for (u32 i = 0; i < src_size && src[i] != 0 && end + 1 < dst_size; ++i) dst[end++] = src[i];
  if (end < dst_size) dst[end] = 0;
}

// Sends `command` once if no reply is pending, then collects the reply.
void guarded_step(const u8* command) {
  if (USART2_RX_STA == 0) transfer_USART2(command);
  wait_usart2();
}

}  // namespace

void uart2_init(u32 pclk1, u32 bound) {
  const u16 brr = usart_brr_value(pclk1, bound);
  RCC_APB2ENR |= 1u << 2;   // GPIO port A clock
  RCC_APB1ENR |= 1u << 17;  // USART2 clock
  GPIOA_CRL &= 0xFFFF00FF;
  GPIOA_CRL |= 0x00008B00;  // PA2 alternate push-pull 50 MHz, PA3 input with pull-down
  RCC_APB1RSTR |= 1u << 17;
  RCC_APB1RSTR &= ~(1u << 17);
  USART2_BRR = brr;
  USART2_CR1 |= 0x200C;  // UE, TE, RE
  USART2_CR1 |= 0x0020;  // RXNEIE
  MY_NVIC_Init(3, 3, USART2_IRQ_CHANNEL, 2);
}

extern "C" void USART2_IRQHandler() {
  if ((USART2_SR & kSrRxne) == 0) return;
  const u8 res = static_cast<u8>(USART2_DR);
  const u8 index = USART2_RX_STA;
  USART2_RX_BUF[index] = res;
  const u8 next = static_cast<u8>(index + 1);
  USART2_RX_STA = next >= 64 ? u8{0} : next;
}

u8 transfer_USART2(const u8* transfer_BUF) { return usart_send_string(USART2_DR, USART2_SR, transfer_BUF); }

void wait_usart2() {
  reply_wait();
  echo_reply_and_hold();
  clear_and_release();
}

void test_usart2() {
  echo_reply_and_hold();
  clear_and_release();
}

void copy_usart2() {
  reply_wait();
  printf("%d", static_cast<int>(USART2_RX_STA));
  echo_reply_and_hold();
  u8 i = 0;
  for (; i < sizeof(buffer) - 1 && i < 64; ++i) {
    const u8 c = USART2_RX_BUF[i];
    if (c == 0) break;
    buffer[i] = c;
  }
  buffer[i] = 0;
  clear_and_release();
}

void em310_initIO() {
  uart2_init(36, 9600);
  RCC_APB2ENR |= 1u << 2;
  GPIOA_CRL &= 0xFFFFFF0F;
  GPIOA_CRL |= 0x00000080;  // PA1 input with pull-up/pull-down (pull-down: ODR bit 1 is 0)
}

void em310_init() {
  struct Step {
    const u8* command;
    void (*collect)();
  };
  static constexpr u8 kAt[] = "AT\r\n";
  static constexpr u8 kEchoOff[] = "ATE0\r\n";
  static constexpr u8 kManufacturer[] = "AT+CGMI\r\n";
  static constexpr u8 kModel[] = "AT+CGMM\r\n";
  static constexpr u8 kSerialNumber[] = "AT+CGSN\r\n";
  static constexpr u8 kSubscriberId[] = "AT+CIMI\r\n";
  static constexpr Step kSteps[] = {
      {kAt, test_usart2},           {kEchoOff, test_usart2},      {kManufacturer, test_usart2},
      {kModel, test_usart2},        {kSerialNumber, test_usart2}, {kSubscriberId, wait_usart2},
  };
  em310_initIO();
  for (const Step& step : kSteps) {
    // A command, once begun, goes out whole; it is repeated until the module answers.
    while (USART2_RX_STA == 0) transfer_USART2(step.command);
    step.collect();
  }
}

void GPRS_init() {
  static constexpr u8 kIoMode[] = "AT%IOMODE=1,1,1\r\n";
  static constexpr u8 kPdpContext[] = "AT+CGDCONT=1,\"IP\",\"CMNET\"\r\n";
  static constexpr u8 kLogin[] = "AT%ETCPIP=\"USER\",\"KWTZ\"\r\n";
  static constexpr u8 kStackState[] = "AT%ETCPIP?\r\n";
  guarded_step(kIoMode);
  guarded_step(kPdpContext);
  guarded_step(kLogin);
  guarded_step(kStackState);
}

void TCPIP_connect() {
  static constexpr u8 kOpen[] = "AT%IPOPEN=\"TCP\",\"" SERVER_ADDRESS "\",52130\r\n";
  guarded_step(kOpen);
}

void TCPIP_send() {
  u8 str[30];
  for (u32 i = 0; i < sizeof(str); ++i) str[i] = kSendTemplate[i];
  append_bounded(str, sizeof(str), GPRS_BUF, sizeof(GPRS_BUF));
  append_bounded(str, sizeof(str), kSendTail, sizeof(kSendTail));
  if (USART2_RX_STA == 0) {
    transfer_USART2(str);
    printf("\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE");  // "执行命令" (execute command) in GBK
  }
  wait_usart2();
}

void GPRS_TRANSFER() {
  TCPIP_connect();
  TCPIP_send();
}
