// Inside the board (not for other parts): the engine's callbacks, each a thin
// trampoline into Board, defined in the chapter whose work it starts:
// board.cpp (blocks), board_bus.cpp (peripheral pages, bad accesses),
// board_exceptions.cpp (the engine's interrupts), board_debug.cpp (the
// debugger's code and watch hooks), board_ram.cpp (the guard's write hook).
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>

#include "sim/core/board.h"

namespace sim {

struct BoardHooks {
  static void block(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void block_accounted(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void block_slow(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static std::uint64_t mmio_read(uc_engine* uc, std::uint64_t offset, unsigned size, void* user);
  static void mmio_write(uc_engine* uc, std::uint64_t offset, unsigned size, std::uint64_t value, void* user);
  static bool bad_access(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                         void* user);
  static void interrupt(uc_engine* uc, std::uint32_t intno, void* user);
  static void code(uc_engine* uc, std::uint64_t address, std::uint32_t size, void* user);
  static void watch(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value, void* user);
  static void guarded_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                            void* user);
  static void stack_write(uc_engine* uc, uc_mem_type type, std::uint64_t address, int size, std::int64_t value,
                          void* user);
};

// One mapped run of peripheral pages: its accesses go to the board.
struct MmioRegion {
  Board* board;
  std::uint32_t base;
};

// The engine's id of r0-r15: r13-r15 do not follow r12 in its numbering.
inline int core_register_id(unsigned n) {
  if (n < 13) return UC_ARM_REG_R0 + static_cast<int>(n);
  return n == 13 ? UC_ARM_REG_SP : n == 14 ? UC_ARM_REG_LR : UC_ARM_REG_PC;
}

}  // namespace sim
