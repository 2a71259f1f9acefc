// Byte lanes of a register access. Registers sit in 32-bit slots; a byte or
// half-word access touches only its lanes of the slot.
#pragma once

#include <cstdint>

namespace device::regs {

constexpr unsigned lane_shift(std::uint32_t offset) { return (offset & 3u) * 8u; }

constexpr std::uint32_t lane_mask(std::uint32_t offset, unsigned size) {
  const std::uint32_t width = size >= 4 ? 0xFFFF'FFFFu : ((1u << (size * 8u)) - 1u);
  return width << lane_shift(offset);
}

// The lanes of `word` that an access of `size` bytes at `offset` reads.
constexpr std::uint32_t extract(std::uint32_t word, std::uint32_t offset, unsigned size) {
  return (word & lane_mask(offset, size)) >> lane_shift(offset);
}

// `value` placed in its lanes, the other lanes 0 (for write-1-to-set/clear registers).
constexpr std::uint32_t lanes_only(std::uint32_t offset, unsigned size, std::uint32_t value) {
  return (value << lane_shift(offset)) & lane_mask(offset, size);
}

// The register value that a narrow write leaves: written lanes from `value`,
// the others as they read now.
constexpr std::uint32_t merge(std::uint32_t current, std::uint32_t offset, unsigned size, std::uint32_t value) {
  return (current & ~lane_mask(offset, size)) | lanes_only(offset, size, value);
}

constexpr std::uint32_t slot(std::uint32_t offset) { return offset & ~3u; }

}  // namespace device::regs
