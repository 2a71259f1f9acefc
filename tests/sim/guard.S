@ Trips the memory guard, chosen by KIND: 1 a byte stored one past the end of
@ an object, 2 a push with SP lowered below the stack, 3 SP lowered below the
@ stack with no write at all. The start-up zero-fills .bss with a word store
@ that covers the section's padding too, which the guard allows before main.
    .include "vectors.inc"
    .bss
    .balign 4
    .global counter
    .type counter, %object
    .size counter, 2
counter:
    .space 2
    .space 2                        @ padding: in .bss, but no object's

    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    ldr r0, =counter
    movs r1, #0
    str r1, [r0]                    @ the whole section, padding included
    bl main
    b .

    .global main
    .type main, %function
    .thumb_func
main:
    ldr r0, =counter
    movs r1, #7
    strh r1, [r0]                   @ inside the object: allowed
    sub sp, #8
    str r1, [sp]                    @ on the stack: allowed
    add sp, #8
.if KIND == 1
    .global overrun
overrun:
    strb r1, [r0, #2]               @ one past the end of counter
.elseif KIND == 2
    sub sp, #512
    .global push_below
push_below:
    push {r1}                       @ SP was 0x20000400 - 512: the push lands below the stack
.else
    sub sp, #1024
.endif
    b .
    .ltorg
