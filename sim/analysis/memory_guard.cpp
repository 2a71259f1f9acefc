/*
 * Builds a per-byte map of which RAM the firmware may write, and names stray addresses. The
 * constructor marks allocated writable sections as start-up-only, and each sized OBJECT symbol
 * overlapping RAM plus the stack span as always writable; only the latter two become named
 * regions. `allow` clips each span to RAM and only ever widens a byte's kind. `nearest` scans
 * those regions to describe a write that the map refused.
 */
#include "sim/analysis/memory_guard.h"

#include <elf.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "sim/analysis/hex.h"

namespace sim {
namespace {

std::string bytes(std::uint32_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

}  // namespace

MemoryGuard::MemoryGuard(const ElfImage& image, std::uint32_t ram_base, std::uint32_t ram_size,
                         std::uint32_t stack_bottom, std::uint32_t stack_top)
    : ram_base_(ram_base), stack_bottom_(stack_bottom), allowed_(ram_size, kNever) {
  for (const auto& s : image.sections())
    if ((s.flags & (SHF_ALLOC | SHF_WRITE)) == (SHF_ALLOC | SHF_WRITE)) allow(s.addr, s.size, kStartup);
  for (const auto& s : image.symbols()) {
    if (s.type != STT_OBJECT || s.size == 0) continue;
    // Symbols lying wholly outside RAM are skipped; the 64-bit sums keep an object near the top of
    // the address space from wrapping.
    if (std::uint64_t{s.value} + s.size <= ram_base || s.value >= std::uint64_t{ram_base} + ram_size)
      continue;  // constants in flash
    allow(s.value, s.size, kAlways);
    regions_.push_back({s.name, s.value, s.size});
  }
  if (stack_top > stack_bottom) {
    allow(stack_bottom, stack_top - stack_bottom, kAlways);
    regions_.push_back({"the stack", stack_bottom, stack_top - stack_bottom});
  }
  const auto* main = image.find_symbol("main");
  has_main_ = main && main->type == STT_FUNC;
  // A new guard starts in the start-up phase, as the core does after reset.
  begin_startup();
}

void MemoryGuard::allow(std::uint32_t start, std::uint32_t size, std::uint8_t kind) {
  // Only the part inside RAM: a section or object that claims gigabytes costs no more than RAM's size.
  const std::uint64_t from = std::max<std::uint64_t>(start, ram_base_);
  const std::uint64_t to = std::min<std::uint64_t>(std::uint64_t{start} + size, std::uint64_t{ram_base_} + allowed_.size());
  for (std::uint64_t at = from; at < to; ++at) {
    std::uint8_t& slot = allowed_[at - ram_base_];
    // Taking the maximum lets `kAlways` win whichever order sections and objects arrive in.
    slot = std::max(slot, kind);
  }
}

std::string MemoryGuard::nearest(std::uint32_t address) const {
  const Region* best = nullptr;
  std::uint64_t best_distance = std::numeric_limits<std::uint64_t>::max();
  for (const auto& r : regions_) {
    const std::uint64_t end = std::uint64_t{r.start} + r.size;
    // The end counts as one byte past. For a region at 0x20000061 of 64 bytes, address 0x200000A3
    // gives distance 3. On a tie, the earlier region stays.
    const std::uint64_t distance = address < r.start ? r.start - address : address >= end ? address - end + 1 : 0;
    if (distance < best_distance) {
      best_distance = distance;
      best = &r;
    }
  }
  if (!best) return "no object or stack is declared in RAM";
  const std::string what = best->name + " (" + hex(best->start) + ", " + bytes(best->size) + ")";
  if (address < best->start) return bytes(best->start - address) + " before " + what;
  if (address - best->start >= best->size) return bytes(address - best->start - best->size + 1) + " past the end of " + what;
  return "inside " + what;
}

}  // namespace sim
