@ Opens USART2 with BRR set to the symbol BRR (the bus clock is the 8 MHz HSI
@ after reset), sends "ok\r\n" on it, then idles.
    .include "vectors.inc"
    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    ldr r0, =0x4002101C             @ RCC_APB1ENR
    ldr r1, [r0]
    orr r1, r1, #(1 << 17)          @ USART2 clock
    str r1, [r0]
    ldr r4, =0x40004400             @ USART2
    ldr r1, =BRR
    strh r1, [r4, #8]
    movw r1, #0x200C                @ UE, TE, RE
    strh r1, [r4, #12]
    adr r5, text
next:
    ldrb r0, [r5], #1
    cbz r0, done
wait:
    ldrh r2, [r4]
    lsls r2, r2, #24                @ TXE (bit 7) into N
    bpl wait
    strh r0, [r4, #4]
    b next
done:
    b .
    .align 2
text:
    .asciz "ok\r\n"
    .ltorg
