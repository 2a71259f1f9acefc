@ A loop that never ends: r0 counts its passes (2 instructions each), so the
@ instructions retired are 1 + 2 * r0 whenever the core is at the loop's head.
    .include "vectors.inc"
    .text
    .global Reset_Handler, count_loop
    .thumb_func
Reset_Handler:
    movs r0, #0
count_loop:
    adds r0, #1
    b count_loop
