#include "sim/analysis/thumb_store.h"

#include <bit>

namespace sim {
namespace {

struct Target {
  std::uint32_t address = 0, size = 0;
};

// The bytes a 16-bit store writes, or nullopt if `hw` is no store.
std::optional<Target> narrow_store(std::uint16_t hw, const std::array<std::uint32_t, 16>& r) {
  const unsigned rt_n = (hw >> 3) & 7u, rm = (hw >> 6) & 7u, imm5 = (hw >> 6) & 31u;
  switch (hw & 0xF800u) {
    case 0x6000: return Target{r[rt_n] + imm5 * 4, 4};  // STR Rt, [Rn, #imm]
    case 0x7000: return Target{r[rt_n] + imm5, 1};      // STRB
    case 0x8000: return Target{r[rt_n] + imm5 * 2, 2};  // STRH
    case 0x9000: return Target{r[13] + (hw & 0xFFu) * 4, 4};  // STR Rt, [SP, #imm]
    case 0xC000: return Target{r[(hw >> 8) & 7u], 4u * static_cast<unsigned>(std::popcount(hw & 0xFFu))};  // STMIA
    default: break;
  }
  switch (hw & 0xFE00u) {
    case 0x5000: return Target{r[rt_n] + r[rm], 4};  // STR Rt, [Rn, Rm]
    case 0x5200: return Target{r[rt_n] + r[rm], 2};  // STRH
    case 0x5400: return Target{r[rt_n] + r[rm], 1};  // STRB
    case 0xB400: {                                   // PUSH {regs[, lr]}
      const std::uint32_t size = 4u * static_cast<unsigned>(std::popcount(hw & 0x1FFu));
      return Target{r[13] - size, size};
    }
    default: return std::nullopt;
  }
}

// A 32-bit single-register load or store of `size` bytes based on `rn`: the
// imm12, imm8 (with P, U, W) and register forms.
std::optional<Target> single(std::uint16_t hw1, std::uint16_t hw2, std::uint32_t rn,
                             const std::array<std::uint32_t, 16>& r, std::uint32_t size) {
  if (hw1 & 0x0080u) return Target{rn + (hw2 & 0xFFFu), size};  // imm12
  if (hw2 & 0x0800u) {                                           // imm8 with P, U, W
    const std::uint32_t offset = hw2 & 0xFFu;
    const bool pre = hw2 & 0x0400u, up = hw2 & 0x0200u;
    return Target{pre ? (up ? rn + offset : rn - offset) : rn, size};
  }
  if ((hw2 & 0x0FC0u) == 0) return Target{rn + (r[hw2 & 15u] << ((hw2 >> 4) & 3u)), size};  // register
  return std::nullopt;
}

// The same for a 32-bit store (first halfword `hw1`, second `hw2`).
std::optional<Target> wide_store(std::uint16_t hw1, std::uint16_t hw2, const std::array<std::uint32_t, 16>& r) {
  const std::uint32_t rn = r[hw1 & 15u];
  const std::uint32_t count = 4u * static_cast<unsigned>(std::popcount(hw2));
  if ((hw1 & 0xFFD0u) == 0xE880u) return Target{rn, count};          // STM.W (IA)
  if ((hw1 & 0xFFD0u) == 0xE900u) return Target{rn - count, count};  // STMDB / PUSH.W
  if ((hw1 & 0xFE50u) == 0xE840u && (hw1 & 0x0120u) != 0) {          // STRD (immediate), P or W set
    const std::uint32_t offset = (hw2 & 0xFFu) * 4;
    const bool pre = hw1 & 0x0100u, up = hw1 & 0x0080u;
    return Target{pre ? (up ? rn + offset : rn - offset) : rn, 8};
  }
  std::uint32_t size = 0;
  switch (hw1 & 0xFFF0u) {  // bit 4 set would be a load
    case 0xF880: case 0xF800: size = 1; break;  // STRB.W
    case 0xF8A0: case 0xF820: size = 2; break;  // STRH.W
    case 0xF8C0: case 0xF840: size = 4; break;  // STR.W
    default: return std::nullopt;
  }
  return single(hw1, hw2, rn, r, size);
}

// The bytes a 16-bit load reads, or nullopt if `hw` is no load (or reads PC-relative, from flash).
std::optional<Target> narrow_load(std::uint16_t hw, const std::array<std::uint32_t, 16>& r) {
  const unsigned rn = (hw >> 3) & 7u, rm = (hw >> 6) & 7u, imm5 = (hw >> 6) & 31u;
  switch (hw & 0xF800u) {
    case 0x6800: return Target{r[rn] + imm5 * 4, 4};          // LDR Rt, [Rn, #imm]
    case 0x7800: return Target{r[rn] + imm5, 1};              // LDRB
    case 0x8800: return Target{r[rn] + imm5 * 2, 2};          // LDRH
    case 0x9800: return Target{r[13] + (hw & 0xFFu) * 4, 4};  // LDR Rt, [SP, #imm]
    case 0xC800: return Target{r[(hw >> 8) & 7u], 4u * static_cast<unsigned>(std::popcount(hw & 0xFFu))};  // LDMIA
    default: break;
  }
  switch (hw & 0xFE00u) {
    case 0x5800: return Target{r[rn] + r[rm], 4};               // LDR Rt, [Rn, Rm]
    case 0x5A00: case 0x5E00: return Target{r[rn] + r[rm], 2};  // LDRH, LDRSH
    case 0x5C00: case 0x5600: return Target{r[rn] + r[rm], 1};  // LDRB, LDRSB
    case 0xBC00: return Target{r[13], 4u * static_cast<unsigned>(std::popcount(hw & 0x1FFu))};  // POP
    default: return std::nullopt;
  }
}

// The same for a 32-bit load.
std::optional<Target> wide_load(std::uint16_t hw1, std::uint16_t hw2, const std::array<std::uint32_t, 16>& r) {
  if ((hw1 & 15u) == 15u) return std::nullopt;  // PC-relative
  const std::uint32_t rn = r[hw1 & 15u];
  const std::uint32_t count = 4u * static_cast<unsigned>(std::popcount(hw2));
  if ((hw1 & 0xFFD0u) == 0xE890u) return Target{rn, count};          // LDM.W (IA) / POP.W
  if ((hw1 & 0xFFD0u) == 0xE910u) return Target{rn - count, count};  // LDMDB
  if ((hw1 & 0xFE50u) == 0xE850u && (hw1 & 0x0120u) != 0) {          // LDRD (immediate), P or W set
    const std::uint32_t offset = (hw2 & 0xFFu) * 4;
    const bool pre = hw1 & 0x0100u, up = hw1 & 0x0080u;
    return Target{pre ? (up ? rn + offset : rn - offset) : rn, 8};
  }
  std::uint32_t size = 0;
  switch (hw1 & 0xFF70u) {  // bit 7 (the imm12 form) masked out; bit 4 set: a load
    case 0xF810: case 0xF910: size = 1; break;  // LDRB.W, LDRSB
    case 0xF830: case 0xF930: size = 2; break;  // LDRH.W, LDRSH
    case 0xF850: size = 4; break;               // LDR.W
    default: return std::nullopt;
  }
  return single(hw1, hw2, rn, r, size);
}

// The first instruction of `code` whose target range, as the decoders give it, holds `address`.
template <typename Narrow, typename Wide>
std::optional<std::uint32_t> find(std::span<const std::uint8_t> code, std::uint32_t start,
                                  const std::array<std::uint32_t, 16>& regs, std::uint32_t address,
                                  Narrow narrow_decode, Wide wide_decode) {
  for (std::size_t at = 0; at + 2 <= code.size();) {
    const auto hw = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const bool wide = is_wide(hw);
    std::optional<Target> target;
    if (!wide) target = narrow_decode(hw, regs);
    else if (at + 4 <= code.size()) target = wide_decode(hw, static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8), regs);
    if (target && address - target->address < target->size) return start + static_cast<std::uint32_t>(at);
    at += wide ? 4 : 2;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> find_store(std::span<const std::uint8_t> code, std::uint32_t block_start,
                                        const std::array<std::uint32_t, 16>& regs, std::uint32_t write_address) {
  return find(code, block_start, regs, write_address, narrow_store, wide_store);
}

std::optional<std::uint32_t> find_load(std::span<const std::uint8_t> code, std::uint32_t code_start,
                                       const std::array<std::uint32_t, 16>& regs, std::uint32_t read_address) {
  return find(code, code_start, regs, read_address, narrow_load, wide_load);
}

}  // namespace sim
