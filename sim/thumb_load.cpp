/*
 * Finds the load instruction in a block that made a given read. It walks the block's halfwords in
 * order. Each 16-bit or 32-bit instruction goes to narrow_load or wide_load, which decode it and
 * return the byte range it reads, computed from the register values at the access, or nullopt when
 * the instruction is not a handled load. find_load returns the address of the first load whose
 * range contains the read address.
 */
#include "sim/thumb_load.h"

#include <bit>

namespace sim {
namespace {

// The bytes a load reads: from `address` up to, but not including, `address + size`. A size of 0
// contains no address.
struct Source {
  std::uint32_t address = 0, size = 0;
};

std::optional<Source> narrow_load(std::uint16_t hw, const std::array<std::uint32_t, 16>& r) {
  // The fields overlap: rm and the low bits of imm5 share bits 6-8. Each case below uses only the
  // fields its own encoding has.
  const unsigned rn = (hw >> 3) & 7u, rm = (hw >> 6) & 7u, imm5 = (hw >> 6) & 31u;
  switch (hw & 0xF800u) {
    // The 5-bit immediate is scaled by the access size: imm5 = 3 reads the word at Rn + 12.
    case 0x6800: return Source{r[rn] + imm5 * 4, 4};               // LDR Rt, [Rn, #imm]
    case 0x7800: return Source{r[rn] + imm5, 1};                   // LDRB
    case 0x8800: return Source{r[rn] + imm5 * 2, 2};               // LDRH
    // The 8-bit immediate counts words from SP, so 0xFF reaches SP + 1020.
    case 0x9800: return Source{r[13] + (hw & 0xFFu) * 4, 4};       // LDR Rt, [SP, #imm]
    // The base register is in bits 8-10, and each register in the 8-bit list reads 4 bytes upward:
    // list 0b0000'0101 reads 8 bytes from the base.
    case 0xC800: return Source{r[(hw >> 8) & 7u], 4u * static_cast<unsigned>(std::popcount(hw & 0xFFu))};  // LDMIA
    default: break;
  }
  // This switch is reached only for halfwords the first one did not match. The register-offset
  // forms are told apart by seven opcode bits.
  switch (hw & 0xFE00u) {
    case 0x5800: return Source{r[rn] + r[rm], 4};  // LDR Rt, [Rn, Rm]
    case 0x5A00: case 0x5E00: return Source{r[rn] + r[rm], 2};  // LDRH, LDRSH
    case 0x5C00: case 0x5600: return Source{r[rn] + r[rm], 1};  // LDRB, LDRSB
    // Bit 8 of the list adds PC, so nine bits are counted. POP reads upward from the current SP.
    case 0xBC00: return Source{r[13], 4u * static_cast<unsigned>(std::popcount(hw & 0x1FFu))};  // POP
    default: return std::nullopt;
  }
}

std::optional<Source> wide_load(std::uint16_t hw1, std::uint16_t hw2, const std::array<std::uint32_t, 16>& r) {
  // Rn = 15 is the literal form. It returns nullopt, so it never matches.
  if ((hw1 & 15u) == 15u) return std::nullopt;  // PC-relative
  const std::uint32_t rn = r[hw1 & 15u];
  // The register count is read before the opcode is known. Only the LDM forms use it.
  const std::uint32_t count = 4u * static_cast<unsigned>(std::popcount(hw2));
  // The mask leaves out bit 5 (writeback), so the form with writeback and the form without it both
  // match.
  if ((hw1 & 0xFFD0u) == 0xE890u) return Source{rn, count};          // LDM.W (IA) / POP.W
  // LDMDB reads the block that ends just below Rn. Three registers with Rn = 0x2000'0100 give 12
  // bytes from 0x2000'00F4.
  if ((hw1 & 0xFFD0u) == 0xE910u) return Source{rn - count, count};  // LDMDB
  if ((hw1 & 0xFE50u) == 0xE850u && (hw1 & 0x0120u) != 0) {          // LDRD (immediate), P or W set
    const std::uint32_t offset = (hw2 & 0xFFu) * 4;
    const bool pre = hw1 & 0x0100u, up = hw1 & 0x0080u;
    // When P is clear (post-indexed), both words are read at Rn itself, and the offset only
    // changes the written-back base.
    return Source{pre ? (up ? rn + offset : rn - offset) : rn, 8};
  }
  std::uint32_t size = 0;
  switch (hw1 & 0xFF70u) {  // bit 7 (imm12 form) masked out, bit 4 set: a load
    case 0xF810: case 0xF910: size = 1; break;  // LDRB.W, LDRSB
    case 0xF830: case 0xF930: size = 2; break;  // LDRH.W, LDRSH
    case 0xF850: size = 4; break;               // LDR.W
    default: return std::nullopt;
  }
  if (hw1 & 0x0080u) return Source{rn + (hw2 & 0xFFFu), size};  // imm12
  // hw2 bit 11 selects the 8-bit immediate form. Bit 10 is P (index before the access) and bit 9
  // is U (add rather than subtract).
  if (hw2 & 0x0800u) {                                           // imm8 with P, U, W
    const std::uint32_t offset = hw2 & 0xFFu;
    const bool pre = hw2 & 0x0400u, up = hw2 & 0x0200u;
    return Source{pre ? (up ? rn + offset : rn - offset) : rn, size};
  }
  // Register offset: Rm is in bits 0-3 and the left shift is in bits 4-5. Rm = 3 with a shift of 2
  // reads at Rn + 12.
  if ((hw2 & 0x0FC0u) == 0) return Source{rn + (r[hw2 & 15u] << ((hw2 >> 4) & 3u)), size};  // register
  return std::nullopt;
}

}  // namespace

// The block is scanned from its start, so when two loads cover the read address, the earlier one
// is reported.
std::optional<std::uint32_t> find_load(std::span<const std::uint8_t> code, std::uint32_t code_start,
                                       const std::array<std::uint32_t, 16>& regs, std::uint32_t read_address) {
  for (std::size_t at = 0; at + 2 <= code.size();) {
    // Thumb code is stored little-endian. The halfword at `at` is the byte pair in low-then-high
    // order.
    const auto hw = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    // Top five bits 0b11101, 0b11110 or 0b11111 (0x1D-0x1F) start a 32-bit instruction. A 32-bit
    // instruction cut off by the end of `code` gets no decode and still advances by 4, which ends
    // the loop.
    const bool wide = (hw >> 11) >= 0x1D;
    std::optional<Source> source;
    if (!wide) source = narrow_load(hw, regs);
    else if (at + 4 <= code.size()) source = wide_load(hw, static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8), regs);
    // The unsigned subtraction wraps for reads below the start, so one comparison checks both
    // ends. Range 0x4000'4400 with size 4: a read at 0x4000'4402 gives 2 < 4, a match. A read at
    // 0x4000'43FE wraps to a huge value, no match.
    if (source && read_address - source->address < source->size) return code_start + static_cast<std::uint32_t>(at);
    at += wide ? 4 : 2;
  }
  return std::nullopt;
}

}  // namespace sim
