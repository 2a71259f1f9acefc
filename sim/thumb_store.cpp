#include "sim/thumb_store.h"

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
  if (hw1 & 0x0080u) return Target{rn + (hw2 & 0xFFFu), size};  // imm12
  if (hw2 & 0x0800u) {                                           // imm8 with P, U, W
    const std::uint32_t offset = hw2 & 0xFFu;
    const bool pre = hw2 & 0x0400u, up = hw2 & 0x0200u;
    return Target{pre ? (up ? rn + offset : rn - offset) : rn, size};
  }
  if ((hw2 & 0x0FC0u) == 0) return Target{rn + (r[hw2 & 15u] << ((hw2 >> 4) & 3u)), size};  // register
  return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> find_store(std::span<const std::uint8_t> code, std::uint32_t block_start,
                                        const std::array<std::uint32_t, 16>& regs, std::uint32_t write_address) {
  for (std::size_t at = 0; at + 2 <= code.size();) {
    const auto hw = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const bool wide = (hw >> 11) >= 0x1D;
    std::optional<Target> target;
    if (!wide) target = narrow_store(hw, regs);
    else if (at + 4 <= code.size()) target = wide_store(hw, static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8), regs);
    if (target && write_address - target->address < target->size) return block_start + static_cast<std::uint32_t>(at);
    at += wide ? 4 : 2;
  }
  return std::nullopt;
}

}  // namespace sim
