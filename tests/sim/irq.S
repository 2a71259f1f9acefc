@ USART1 receive interrupt: the handler stores each byte in RAM; the main
@ flow polls the count in RAM (with a misaligned stack so that entry needs
@ padding), then prints the bytes upper-cased and idles.
    .set HAVE_USART1_IRQ, 1
    .include "vectors.inc"
    .equ COUNT, 0x20000800
    .equ BUF,   0x20000804
    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    movs r0, #0
    ldr r1, =COUNT
    str r0, [r1]
    movs r0, #(1 << 5) | (1 << 2)   @ RXNEIE | RE
    bl console_open
    ldr r1, =0xE000E104             @ NVIC_ISER1: interrupt 37 = bit 5
    movs r2, #(1 << 5)
    str r2, [r1]
    push {r0}                       @ SP now 4 bytes off 8-byte alignment
    ldr r5, =COUNT
    ldr r6, =0x600DF00D             @ must survive the interrupts
    mov r12, r6
wait:
    ldr r0, [r5]
    cmp r0, #3
    bne wait
    cmp r12, r6
    bne broken
    movs r7, #0
print:
    ldr r1, =BUF
    ldrb r0, [r1, r7]
    subs r0, #32
    bl console_put
    adds r7, #1
    cmp r7, #3
    bne print
    b .
broken:
    udf #0
    .thumb_func
    .global USART1_IRQ
USART1_IRQ:
    ldr r1, =0x40013800
    ldrh r0, [r1, #4]               @ reading DR clears RXNE
    ldr r1, =COUNT
    ldr r2, [r1]
    ldr r3, =BUF
    strb r0, [r3, r2]
    adds r2, #1
    mov r12, r2                     @ clobbers r12: the frame must restore it
    str r2, [r1]
    bx lr
    .ltorg
