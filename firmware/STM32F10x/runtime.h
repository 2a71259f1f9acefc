// The C runtime start-up between the reset entry and main.
#pragma once

#include "port/types.h"

// The memory layout the runtime asks for once during start-up. The heap and the
// stack are two separate regions; a heap whose base equals its limit is empty.
struct StackHeapLayout {
  u32 heap_base;
  u32 stack_base;  // the initial stack pointer: the top of the full-descending stack
  u32 heap_limit;
  u32 stack_limit;  // the lowest address of the stack
};

extern "C" StackHeapLayout __user_initial_stackheap();

namespace startup {

// Entered from Reset_Handler with the stack pointer loaded from the vector
// table. Copies the initialised data, zero-fills the zeroed data, takes the
// stack pointer from __user_initial_stackheap, runs the library's
// initialisation, zero-fills the stack and calls main, so that every byte of
// RAM up to the stack's top holds its initial value at entry to main. Never
// returns.
[[noreturn]] void run_c_runtime();

}  // namespace startup
