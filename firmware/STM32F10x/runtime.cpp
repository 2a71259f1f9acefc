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

// Runs the static initialisers of the program and the library (none in this
// firmware, so it only walks two empty tables).
void __libc_init_array();

// Exit hook of the console module: does nothing and returns.
int _sys_exit(int status);
}

// The application's entry, named by its assembler name: C++ forbids naming
// main itself in the program, and the runtime is the one place that calls it.
int application_main() __asm__("main");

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

// Runs on the freshly set stack, so nothing of the earlier start-up frame is live.
[[noreturn]] void run_main() {
  __libc_init_array();
  _exit(application_main());
}

}  // namespace

namespace startup {

[[noreturn]] void run_c_runtime() {
  // Only the data and bss windows are written. The stack is left as it is: the
  // start-up is already running on it, and a pattern painted there before reset
  // (to measure the stack's high-water mark) survives.
  std::memcpy(__data_start, __data_load_start, bytes_between(__data_start, __data_end));
  std::memset(__bss_start, 0, bytes_between(__bss_start, __bss_end));

  const StackHeapLayout layout = __user_initial_stackheap();
  // Switch to the stack the layout names and continue in run_main; this frame
  // is abandoned.
  __asm__ volatile(
      "mov sp, %0\n\t"
      "bx %1"
      :
      : "r"(layout.stack_base), "r"(&run_main)
      : "memory");
  __builtin_unreachable();
}

}  // namespace startup
