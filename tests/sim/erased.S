@ Erased flash where the reset vector should be, and an absolute function
@ symbol without a size at address 0 (what a C library leaves for a function
@ it does not provide): neither may be taken for code.
    .equ Reset_Handler, 0xFFFFFFFF
    .global Reset_Handler
    .include "vectors.inc"
    .global placeholder
    .type placeholder, %function
    .equ placeholder, 1
