// The firmware image as the target build writes it: the ELF file, the flat
// binary (`.bin`, loaded at the flash base) or the Intel HEX file. The format
// is told from the content, not the name: an ELF file by its magic, an Intel
// HEX file by its first record, anything else is a flat binary.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "sim/analysis/elf_image.h"

namespace sim {

// Where a flat binary is loaded: the device's flash.
inline constexpr std::uint32_t kFlatImageBase = 0x08000000;

// Reads `path` in whichever of the three formats it is in; throws ElfError
// with a one-line message naming the file (and, for Intel HEX, the line).
ElfImage load_image(const std::string& path);

// The contents of an Intel HEX file (`text`), as contiguous segments; throws
// ElfError naming `path` and the line at fault.
ElfImage parse_intel_hex(std::string_view text, const std::string& path);

}  // namespace sim
