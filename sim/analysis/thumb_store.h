// Finds which store instruction of a block made a given memory write (and
// which load made a given read).
//
// The CPU emulator reports a memory write with the PC of the block's start,
// not of the instruction, but the core registers are exact at the write. So
// each store of the block (Thumb and Thumb-2: STR/STRH/STRB, STRD, STM, PUSH)
// has its address computed from the registers, and the one whose bytes hold
// the write is the instruction. Only the stores matter; other instructions
// are stepped over by their length.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim {

// The first halfword of a 32-bit Thumb-2 instruction has 0b11101, 0b11110 or
// 0b11111 in its top five bits; every other halfword is a whole instruction.
inline bool is_wide(std::uint16_t first_halfword) { return (first_halfword >> 11) >= 0x1D; }

// `code`: the block's bytes, starting at `block_start`; `regs`: r0-r15 at the
// write (r13 = SP). Returns the address of the first store whose target range
// holds `write_address`, or nullopt when none does.
std::optional<std::uint32_t> find_store(std::span<const std::uint8_t> code, std::uint32_t block_start,
                                        const std::array<std::uint32_t, 16>& regs, std::uint32_t write_address);

// The same for loads, for traces: the load whose source range holds
// `read_address` (LDR/LDRH/LDRB/LDRSH/LDRSB, LDRD, LDM, POP; PC-relative loads
// read flash and are skipped). `code` may start inside a block, at `code_start`.
std::optional<std::uint32_t> find_load(std::span<const std::uint8_t> code, std::uint32_t code_start,
                                       const std::array<std::uint32_t, 16>& regs, std::uint32_t read_address);

}  // namespace sim
