// Addresses and register values in messages: "0x0800012A". The one hex form of
// the simulator; it lives at the bottom layer because the ELF reader, the
// guard's tables and the board's fault messages all quote addresses.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace sim {

// At least eight upper-case digits, more for values above 32 bits.
inline std::string hex(std::uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%08llX", static_cast<unsigned long long>(value));
  return text;
}

}  // namespace sim
