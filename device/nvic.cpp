/*
 * Tracks enable, pending, active and peripheral line state as one boolean per channel, plus one
 * priority byte each. Register reads assemble 32-bit words from these arrays, and the set/clear
 * banks act only on 1 bits. The executor drives entry and exit. take() with the current
 * execution_priority() picks and activates a channel, and complete() ends it, after which a line
 * still high pends it again.
 */
#include "device/nvic.h"

#include "device/register_access.h"

namespace device {

void Nvic::reset() {
  for (unsigned i = 0; i < kChannels; ++i) {
    // line_ is not cleared here because it mirrors peripheral outputs.
    enabled_[i] = pending_[i] = active_[i] = false;
    priority_[i] = 0;
    // The lines belong to the peripherals: a line still high pends its channel again.
    if (line_[i]) pending_[i] = true;
  }
  prigroup_ = 0;
}

// Word index 1 covers channels 32..63. Only 32..42 exist, so bits 11..31 read 0.
std::uint32_t Nvic::word(const bool (&bits)[kChannels], unsigned index) const {
  std::uint32_t value = 0;
  for (unsigned bit = 0; bit < 32; ++bit) {
    const unsigned irq = index * 32 + bit;
    if (irq < kChannels && bits[irq]) value |= 1u << bit;
  }
  return value;
}

std::uint32_t Nvic::read_word(std::uint32_t slot) const {
  // Each bank spans 0x20 bytes, eight words. ISER and ICER both read the enable bits.
  const auto in = [&](std::uint32_t base) { return slot >= base && slot < base + 0x20; };
  if (in(kISER)) return word(enabled_, (slot - kISER) / 4);
  if (in(kICER)) return word(enabled_, (slot - kICER) / 4);
  if (in(kISPR)) return word(pending_, (slot - kISPR) / 4);
  if (in(kICPR)) return word(pending_, (slot - kICPR) / 4);
  if (in(kIABR)) return word(active_, (slot - kIABR) / 4);
  if (slot >= kIPR && slot < kIPREnd) {
    std::uint32_t value = 0;
    for (unsigned byte = 0; byte < 4; ++byte) {
      // Priorities are one byte per channel, so slot 0x30C covers channels 12..15.
      const unsigned irq = slot - kIPR + byte;
      if (irq < kChannels) value |= std::uint32_t{priority_[irq]} << (byte * 8);
    }
    return value;
  }
  return 0;
}

std::uint32_t Nvic::read(std::uint32_t offset, unsigned size) {
  return regs::extract(read_word(regs::slot(offset)), offset, size);
}

void Nvic::write(std::uint32_t offset, unsigned size, std::uint32_t value) {
  const std::uint32_t slot = regs::slot(offset);
  const std::uint32_t v = regs::lanes_only(offset, size, value);  // set/clear registers: other lanes are 0
  const auto for_each_set_bit = [&](std::uint32_t base, auto&& action) {
    // For example, a write to ISER's second word, slot 0x004, starts at channel 32.
    const unsigned first = (slot - base) / 4 * 32;
    for (unsigned bit = 0; bit < 32; ++bit)
      if ((v >> bit) & 1u && first + bit < kChannels) action(first + bit);
  };
  const auto in = [&](std::uint32_t base) { return slot >= base && slot < base + 0x20; };
  if (in(kISER)) {
    for_each_set_bit(kISER, [&](unsigned irq) { enabled_[irq] = true; });
  } else if (in(kICER)) {
    for_each_set_bit(kICER, [&](unsigned irq) { enabled_[irq] = false; });
  } else if (in(kISPR)) {
    for_each_set_bit(kISPR, [&](unsigned irq) { pending_[irq] = true; });
  } else if (in(kICPR)) {
    // A level line that is still high pends its channel again at once.
    for_each_set_bit(kICPR, [&](unsigned irq) { pending_[irq] = line_[irq] && !active_[irq]; });
  } else if (slot >= kIPR && slot < kIPREnd) {
    // Only bytes inside the written lanes change, and the low nibble is dropped, so writing 0x5A
    // stores 0x50.
    const std::uint32_t mask = regs::lane_mask(offset, size);
    for (unsigned byte = 0; byte < 4; ++byte) {
      const unsigned irq = slot - kIPR + byte;
      if (irq < kChannels && (mask >> (byte * 8)) & 0xFFu)
        priority_[irq] = static_cast<std::uint8_t>((v >> (byte * 8)) & 0xF0u);  // 4 bits implemented
    }
  }
  // IABR is read-only; everything else is reserved.
}

void Nvic::set_prigroup(unsigned prigroup) { prigroup_ = prigroup & 7u; }

void Nvic::set_line(unsigned irq, bool level) {
  if (irq >= kChannels) return;
  // A low level only records the line; it never clears a pending bit.
  line_[irq] = level;
  if (level && !active_[irq]) pending_[irq] = true;
}

void Nvic::software_trigger(unsigned irq) {
  // Pends regardless of the enable bit.
  if (irq < kChannels) pending_[irq] = true;
}

int Nvic::group_priority(unsigned irq) const {
  if (irq >= kChannels) return kThreadPriority;
  // PRIGROUP 5 gives mask 0xC0, so priority 0x70 has group priority 0x40. PRIGROUP 3 or less keeps
  // all four implemented bits, and PRIGROUP 7 gives group priority 0 for every channel.
  const unsigned group_mask = (0xFFu << (prigroup_ + 1)) & 0xFFu;
  return static_cast<int>(priority_[irq] & group_mask);
}

std::optional<unsigned> Nvic::highest_pending() const {
  std::optional<unsigned> best;
  for (unsigned irq = 0; irq < kChannels; ++irq) {
    if (!enabled_[irq] || !pending_[irq]) continue;
    // The full byte is compared, and the group bits are the high ones. This orders by group
    // priority, then sub-priority, and the strict comparison keeps the lower channel number on a
    // tie.
    if (!best || priority_[irq] < priority_[*best]) best = irq;  // ties: lowest number
  }
  return best;
}

std::optional<unsigned> Nvic::take(int execution_priority_limit) {
  const std::optional<unsigned> best = highest_pending();
  // The comparison is strict, so a channel with the same group priority as the running handler
  // waits. Thread mode's 256 admits any channel.
  if (!best || group_priority(*best) >= execution_priority_limit) return std::nullopt;
  pending_[*best] = false;
  active_[*best] = true;
  return best;
}

void Nvic::complete(unsigned irq) {
  if (irq >= kChannels) return;
  active_[irq] = false;
  // A line still high pends the channel again as soon as it is no longer active.
  if (line_[irq]) pending_[irq] = true;
}

// Scans every active channel, so with nested handlers the result is the most urgent group priority
// among them.
int Nvic::execution_priority() const {
  int priority = kThreadPriority;
  for (unsigned irq = 0; irq < kChannels; ++irq)
    if (active_[irq] && group_priority(irq) < priority) priority = group_priority(irq);
  return priority;
}

bool Nvic::wake_pending() const { return highest_pending().has_value(); }

bool Nvic::any_pending() const {
  for (unsigned irq = 0; irq < kChannels; ++irq)
    if (pending_[irq]) return true;
  return false;
}

bool Nvic::enabled(unsigned irq) const { return irq < kChannels && enabled_[irq]; }
bool Nvic::pending(unsigned irq) const { return irq < kChannels && pending_[irq]; }
bool Nvic::active(unsigned irq) const { return irq < kChannels && active_[irq]; }
bool Nvic::line(unsigned irq) const { return irq < kChannels && line_[irq]; }
std::uint8_t Nvic::priority(unsigned irq) const { return irq < kChannels ? priority_[irq] : 0; }

}  // namespace device
