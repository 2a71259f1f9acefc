@ Ends in a fault chosen by KIND: 1 unmapped read, 2 undefined instruction,
@ 3 an interrupt whose handler is the default loop. Also counts loops so that
@ the instruction count is known: 1 + 2 * 100 instructions before the fault.
    .include "vectors.inc"
    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    movs r0, #100
1:  subs r0, #1
    bne 1b
.if KIND == 1
    ldr r0, =0x40030000
    ldr r1, [r0]
.elseif KIND == 2
    udf #0
.else
    ldr r1, =0xE000E100             @ NVIC_ISER0: interrupt 0 (WWDG)
    movs r2, #1
    str r2, [r1]
    ldr r1, =0xE000E200             @ NVIC_ISPR0: set it pending
    str r2, [r1]
.endif
    b .
    .ltorg
