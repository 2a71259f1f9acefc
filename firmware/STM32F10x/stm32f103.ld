/* Image layout for the STM32F103 (64 KiB of flash, 20 KiB of RAM).
 *
 * Flash: the 59-word vector table at 0x08000000, code from 0x080000EC, constant
 * data, the initialiser tables, then the initial bytes of .data.
 * RAM from 0x20000000: .data, .bss, the empty heap, then the 512-byte stack whose
 * top (__initial_sp) is word 0 of the vector table. The start-up zero-fills
 * the stack just before main, so every byte of RAM up to __initial_sp has its
 * initial value there. The stack lies right after the data, so the RAM in use
 * ends at __initial_sp.
 */

MEMORY
{
  FLASH (rx)  : ORIGIN = 0x08000000, LENGTH = 64K
  RAM   (rwx) : ORIGIN = 0x20000000, LENGTH = 20K
}

ENTRY(Reset_Handler)

STACK_SIZE = 512;
HEAP_SIZE = 0;
VECTOR_TABLE_WORDS = 59;

SECTIONS
{
  .text :
  {
    KEEP(*(.vectors))
    __vectors_end = .;
    /* The reset entry first, so that code begins right after the table. */
    *(.text.Reset_Handler)
    *(.text .text.* .gnu.linkonce.t.*)
    *(.glue_7 .glue_7t .vfp11_veneer .v4_bx)
  } > FLASH

  .rodata :
  {
    *(.rodata .rodata.* .gnu.linkonce.r.*)
    . = ALIGN(4);
    __preinit_array_start = .;
    KEEP(*(.preinit_array))
    __preinit_array_end = .;
    __init_array_start = .;
    KEEP(*(SORT_BY_INIT_PRIORITY(.init_array.*) SORT_BY_INIT_PRIORITY(.ctors.*)))
    KEEP(*(.init_array .ctors))
    __init_array_end = .;
    . = ALIGN(4);
  } > FLASH

  /* Unwind tables of the support library (no exceptions are thrown). */
  .ARM.exidx :
  {
    *(.ARM.exidx* .gnu.linkonce.armexidx.*)
  } > FLASH

  .data : ALIGN(4)
  {
    __data_start = .;
    *(.data .data.* .gnu.linkonce.d.*)
    . = ALIGN(4);
    __data_end = .;
  } > RAM AT > FLASH
  __data_load_start = LOADADDR(.data);

  .bss (NOLOAD) : ALIGN(4)
  {
    __bss_start = .;
    *(.bss .bss.* .gnu.linkonce.b.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
  } > RAM

  .heap (NOLOAD) : ALIGN(8)
  {
    Heap_Mem = .;
    . += HEAP_SIZE;
    __heap_limit = .;
  } > RAM

  .stack (NOLOAD) : ALIGN(8)
  {
    Stack_Mem = .;
    . += STACK_SIZE;
    __initial_sp = .;
  } > RAM

  /* Thread-local data would need the thread pointer set up at start-up. */
  .tdata : { *(.tdata .tdata.* .gnu.linkonce.td.*) } > RAM AT > FLASH
  .tbss : { *(.tbss .tbss.* .gnu.linkonce.tb.*) *(.tcommon) } > RAM

}

ASSERT(__vectors_end - ORIGIN(FLASH) == VECTOR_TABLE_WORDS * 4,
       "the vector table must be 59 words at the start of flash")
ASSERT(__initial_sp - Stack_Mem == 512 && __initial_sp % 8 == 0,
       "the stack must be 512 bytes with an 8-byte aligned top")
ASSERT(__heap_limit == Heap_Mem, "the heap must be empty")
ASSERT(SIZEOF(.tdata) == 0 && SIZEOF(.tbss) == 0,
       "thread-local data is not supported: use no library function that sets errno")
