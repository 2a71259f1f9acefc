// The Cortex-M3 NVIC for the 43 device interrupts of this part, with the
// priority grouping of SCB_AIRCR.PRIGROUP and 4 implemented priority bits.
// Priorities compare as 8-bit fields: lower is more urgent. PRIGROUP p makes
// bits 7..p+1 the group (pre-emption) priority and the rest the sub-priority;
// only a strictly lower group priority pre-empts, so handlers of equal group
// priority never nest. Core exceptions are the executor's business.
#pragma once

#include <cstdint>
#include <optional>

namespace device {

class Nvic {
 public:
  static constexpr unsigned kChannels = 43;
  // Execution priority of thread mode: lower than any configurable priority.
  static constexpr int kThreadPriority = 256;

  void reset();
  // Offsets from 0xE000E100 (ISER) to 0xE000E4FF; RAZ/WI for channels that do not exist.
  std::uint32_t read(std::uint32_t offset, unsigned size);
  void write(std::uint32_t offset, unsigned size, std::uint32_t value);

  void set_prigroup(unsigned prigroup);  // from SCB_AIRCR
  // A peripheral's interrupt line. A high line sets the channel pending unless it is active.
  void set_line(unsigned irq, bool level);

  // The channel to enter next, if one is enabled, pending and its group priority
  // beats the current execution priority (lowest group priority, then lowest
  // sub-priority, then lowest number). Taking it clears pending and makes it active.
  std::optional<unsigned> take(int execution_priority_limit = kThreadPriority);
  // The handler of `irq` has returned: active is cleared; a line still high pends again.
  void complete(unsigned irq);
  // Group priority of the highest-priority active handler, or kThreadPriority.
  int execution_priority() const;
  // Any channel enabled and pending, whatever its priority (what wakes a WFI).
  bool wake_pending() const;

  // Back door.
  bool enabled(unsigned irq) const;
  bool pending(unsigned irq) const;
  bool active(unsigned irq) const;
  std::uint8_t priority(unsigned irq) const;  // the 8-bit field as stored (low 4 bits 0)
  bool line(unsigned irq) const;
  unsigned prigroup() const { return prigroup_; }
  // Group (pre-emption) priority of `irq` under the current PRIGROUP: the priority
  // field with its sub-priority bits cleared.
  int group_priority(unsigned irq) const;
  // The enabled, pending channel that would be entered first, ignoring the execution priority.
  std::optional<unsigned> highest_pending() const;
  bool any_pending() const;  // enabled or not
  // A write of `irq` to NVIC_STIR.
  void software_trigger(unsigned irq);

 private:
  static constexpr std::uint32_t kISER = 0x000, kICER = 0x080, kISPR = 0x100, kICPR = 0x180, kIABR = 0x200,
                                 kIPR = 0x300, kIPREnd = 0x3F0;
  std::uint32_t word(const bool (&bits)[kChannels], unsigned index) const;
  std::uint32_t read_word(std::uint32_t slot) const;

  bool enabled_[kChannels] = {};
  bool pending_[kChannels] = {};
  bool active_[kChannels] = {};
  bool line_[kChannels] = {};
  std::uint8_t priority_[kChannels] = {};
  unsigned prigroup_ = 0;
};

}  // namespace device
