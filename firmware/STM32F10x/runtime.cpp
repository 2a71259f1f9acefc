// The C runtime start-up: RAM preparation, stack set-up, library initialisation,
// main, and the exit path. The addresses come from the linker script.
#include "STM32F10x/runtime.h"

#include <cstdint>
#include <cstring>

#include "port/port.h"

extern "C" {
// Initialised data: its RAM window and the copy of its initial bytes in flash.
extern u8 __data_start[];
extern u8 __data_end[];
extern const u8 __data_load_start[];
// Zero-filled data.
extern u8 __bss_start[];
extern u8 __bss_end[];
// Heap (empty) and stack reservations.
extern u8 Heap_Mem[];
extern u8 __heap_limit[];
extern u8 Stack_Mem[];
extern u8 __initial_sp[];

// Exit hook of the console module: does nothing and returns.
int _sys_exit(int status);
}

namespace {

std::uintptr_t address_of(const void* symbol) { return reinterpret_cast<std::uintptr_t>(symbol); }

std::size_t bytes_between(const void* begin, const void* end) { return address_of(end) - address_of(begin); }

}  // namespace

extern "C" StackHeapLayout __user_initial_stackheap() {
  return StackHeapLayout{
      .heap_base = address_of(Heap_Mem),
      .stack_base = address_of(__initial_sp),
      .heap_limit = address_of(__heap_limit),
      .stack_limit = address_of(Stack_Mem),
  };
}

// The exit path of the library (exit, abort) and of a main that returned: tell
// the exit hook, then stop here. There is nothing to return to.
extern "C" [[noreturn]] void _exit(int status) {
  _sys_exit(status);
  for (;;) port::idle();
}

namespace {

// Sets the stack pointer to `stack_top`, runs the library's initialisation
// (__libc_init_array: the static initialisers, none in this firmware), zeroes
// the whole stack [stack_limit, stack_top) and calls main, by its assembler
// name (C++ forbids naming main in the program); a main that returns goes on
// to the exit path with its result.
// Naked and in assembly so that nothing lives on the stack while it is zeroed:
// the start-up's earlier frame is abandoned, the loop keeps its state in
// registers (a C loop could become a memset call with a frame), and main is
// entered with nothing pushed, so every byte of the stack is zero there.
// r4 and r5 keep the bounds across the library call.
[[noreturn]] __attribute__((naked)) void enter_main(u32 /*stack_top*/, u32 /*stack_limit*/) {
  __asm__ volatile(
      "mov sp, r0\n\t"
      "mov r4, r0\n\t"
      "mov r5, r1\n\t"
      "bl __libc_init_array\n\t"
      "movs r0, #0\n"
      "1:\n\t"
      "cmp r5, r4\n\t"
      "bhs 2f\n\t"
      "str r0, [r5], #4\n\t"
      "b 1b\n"
      "2:\n\t"
      "bl main\n\t"
      "bl _exit\n");
}

}  // namespace

namespace startup {

[[noreturn]] void run_c_runtime() {
  // Only the data and bss windows are written here: the start-up is running on
  // the stack, which enter_main zeroes once it has left this frame.
  std::memcpy(__data_start, __data_load_start, bytes_between(__data_start, __data_end));
  std::memset(__bss_start, 0, bytes_between(__bss_start, __bss_end));

  const StackHeapLayout layout = __user_initial_stackheap();
  enter_main(layout.stack_base, layout.stack_limit);
}

}  // namespace startup
