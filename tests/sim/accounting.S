@ Known outcomes for the per-block accounting: a loop of ten passes with an
@ IT block (its then-side passes six times, its else-side four) and a CBZ
@ taken once, then a call whose callee calls a leaf and then tail-calls it.
    .include "vectors.inc"
    .text
    .global Reset_Handler, it_then, it_else, exit_test, caller, call_site, tail_site, leaf
    .thumb_func
Reset_Handler:
    movs r0, #10
loop:
    subs r0, #1
    cmp r0, #3
    ite hi
it_then:
    movhi r1, #1
it_else:
    movls r1, #2
exit_test:
    cbz r0, done
    b loop
done:
    bl caller
idle:
    b idle

    .thumb_func
leaf:
    adds r2, #1
    bx lr

    .thumb_func
caller:
    push {r4, lr}
call_site:
    bl leaf
    pop {r4, lr}
tail_site:
    b leaf
