// The RAM the firmware may write, taken from its ELF image: the objects it
// declares (sized OBJECT symbols), its stack, and, while the runtime's start-up
// runs (before `main`), the whole of its writable sections, which the start-up
// copies and zero-fills wholesale, padding included. Anything else in RAM is a
// stray write: a buffer overrun, a bad pointer, a stack that has overflowed.
//
// Stand-alone (no engine): the board asks it about every RAM write.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/analysis/elf_image.h"

namespace sim {

class MemoryGuard {
 public:
  // `ram_base`/`ram_size`: the RAM the board maps; [stack_bottom, stack_top): the stack.
  MemoryGuard(const ElfImage& image, std::uint32_t ram_base, std::uint32_t ram_size, std::uint32_t stack_bottom,
              std::uint32_t stack_top);

  // The start-up phase: begins at reset, ends when `main` is entered. An image
  // without a `main` function has no such phase (objects and stack only).
  void begin_startup() { in_startup_ = has_main_; }
  void end_startup() { in_startup_ = false; }
  bool in_startup() const { return in_startup_; }

  // True if every byte of the write lies in allowed RAM. Addresses outside
  // RAM are not the guard's business (the bus reports them) and pass.
  bool write_allowed(std::uint32_t address, unsigned size) const {
    for (unsigned i = 0; i < size; ++i) {
      const std::uint32_t at = address + i;
      if (at < ram_base_ || at - ram_base_ >= allowed_.size()) continue;
      const std::uint8_t kind = allowed_[at - ram_base_];
      if (kind == kAlways || (kind == kStartup && in_startup_)) continue;
      return false;
    }
    return true;
  }
  bool sp_allowed(std::uint32_t sp) const { return sp >= stack_bottom_; }

  // Where `address` lies relative to the nearest object or the stack:
  // "3 bytes past the end of USART2_RX_BUF (0x20000061, 64 bytes)".
  std::string nearest(std::uint32_t address) const;
  std::uint32_t stack_bottom() const { return stack_bottom_; }

 private:
  static constexpr std::uint8_t kNever = 0, kStartup = 1, kAlways = 2;  // ordered: the wider right wins
  struct Region {
    std::string name;
    std::uint32_t start = 0, size = 0;
  };
  void allow(std::uint32_t start, std::uint32_t size, std::uint8_t kind);

  std::uint32_t ram_base_;
  std::uint32_t stack_bottom_;
  std::vector<std::uint8_t> allowed_;  // one entry per byte of RAM
  std::vector<Region> regions_;        // the objects and the stack, for naming addresses
  bool has_main_ = false;
  bool in_startup_ = false;
};

}  // namespace sim
