// The main flow: clock, delays, console; wait for "1" on the console; run the
// module dialogue once; idle.
#include "GPRS/GPRS.h"
#include "system/delay/delay.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

int main() {
  Stm32_Clock_Init(9);
  delay_init(72);
  uart_init(72, 9600);
  u8 begin = 0;
  while (begin == 0) {
    if (USART_RX_BUF[0] == '1') begin = 1;
  }
  em310_init();
  GPRS_init();
  GPRS_TRANSFER();
  for (;;) port::idle();
}
