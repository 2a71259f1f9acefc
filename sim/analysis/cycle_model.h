// Core cycles of a translated block on a Cortex-M3, computed once when the
// engine first meets the block.
//
// Costs per instruction class, from the Cortex-M3 Technical Reference
// Manual's instruction timings:
//   data processing, moves, shifts, compares, extends, MUL   1
//   MLA, MLS                                                2
//   UMULL, SMULL, UMLAL, SMLAL                              5   (3-5: the worst case)
//   SDIV, UDIV                                              12  (2-12: the worst case)
//   LDR/LDRB/LDRH/LDRSB/LDRSH, STR/STRB/STRH                2, or 1 when it directly follows a
//                                                               single load whose destination it
//                                                               does not use for its address
//   LDRD, STRD                                              3
//   LDM, STM, PUSH, POP of N registers                      1 + N
//   B, B<cond>, CBZ, CBNZ, BL, BX, BLX                      1
//   TBB, TBH                                                2
//   anything else                                           1
// A taken branch (any write of PC) costs a pipeline refill, P, on top: 2
// cycles, 3 when the target is a 32-bit instruction that is not word-aligned
// (it straddles two fetches). With flash wait states (FLASH_ACR LATENCY), the
// refill of a target in flash also waits for the flash line, and so does a
// literal load (LDR Rt, [PC, #imm]) from flash: the prefetch buffer hides the
// wait states of sequential fetches only.
//
// Simplifications, all of them here:
// - The refill and its wait states are charged to the block a taken branch
//   enters (`taken_entry`); the board adds it when a block is not entered from
//   the end of the block before it. A taken branch to the next instruction is
//   therefore charged as not taken.
// - Operand-dependent timings (divide, long multiply) take their worst case.
// - Loads and stores through registers are charged as RAM accesses: no wait
//   states for flash data read that way, no bus-bridge wait states for
//   peripherals. The prefetch buffer is taken as enabled (its reset state).
// - Pipelining of a load or store after a load is seen within a block only.
// - An instruction skipped by an IT block costs as if it ran.
// - Exception entry is charged by the board (12 cycles); an exception return
//   costs what the branch that starts it costs.
#pragma once

#include <cstdint>
#include <span>

namespace sim {

enum class Timing : std::uint8_t {
  Cycles,        // the cycle model
  Instructions,  // one cycle per instruction, no refill or wait states (for comparison)
};

struct BlockCost {
  std::uint32_t instructions = 0;
  std::uint32_t cycles = 0;       // the block's instructions, run from its start to its end
  std::uint32_t taken_entry = 0;  // added when the block is entered by a taken branch
};

// `code`: the block's bytes at `address`; `in_flash`: the block executes from
// flash (its literals lie there too); `wait_states`: FLASH_ACR LATENCY.
BlockCost block_cost(std::span<const std::uint8_t> code, std::uint32_t address, bool in_flash,
                     unsigned wait_states, Timing timing);

}  // namespace sim
