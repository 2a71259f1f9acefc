// Finds which load instruction of a block made a given peripheral read: the
// counterpart of find_store (see thumb_store.h) for traces. The engine reports
// the block's start as the PC of an access; the core registers are exact at
// the access, so each load's address is computed from them (Thumb and Thumb-2:
// LDR/LDRH/LDRB/LDRSH/LDRSB, LDRD, LDM, POP; PC-relative loads read flash and
// are skipped).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace sim {

// `code`: the bytes from `code_start` to the block's end; `regs`: r0-r15 at the
// read. Returns the address of the first load whose source range holds
// `read_address`, or nullopt when none does.
std::optional<std::uint32_t> find_load(std::span<const std::uint8_t> code, std::uint32_t code_start,
                                       const std::array<std::uint32_t, 16>& regs, std::uint32_t read_address);

}  // namespace sim
