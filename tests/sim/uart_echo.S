@ Prints "Hi\n" on the console, then opens the receiver and echoes received bytes until a CR, then idles.
    .include "vectors.inc"
    .text
    .global Reset_Handler
    .thumb_func
Reset_Handler:
    movs r0, #0
    bl console_open
    movs r0, #'H'
    bl console_put
    movs r0, #'i'
    bl console_put
    movs r0, #'\n'
    bl console_put
    ldr r4, =0x40013800
    ldrh r0, [r4, #12]
    orr r0, r0, #(1 << 2)           @ RE: console input may start now
    strh r0, [r4, #12]
echo:
    ldrh r2, [r4]
    lsls r2, r2, #26                @ RXNE (bit 5) into N
    bpl echo
    ldrh r0, [r4, #4]
    bl console_put
    cmp r0, #'\r'
    bne echo
    wfi                             @ nothing enabled: sleeps for good
    b .
    .ltorg
