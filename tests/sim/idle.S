@ 1 + 2 * 1000 instructions, then the idle loop.
    .include "vectors.inc"
    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    movw r0, #1000
1:  subs r0, #1
    bne 1b
    b .
