/*
 * Profiles executed Thumb code block by block and charges the cost to a call tree. Each flash
 * halfword has a Slot per wait-state setting, filled by learn() with the block's size, instruction
 * count, last instruction and whether it ends in a call or a conditional branch. Run counts build
 * up on slots, while instruction and cycle totals build up on the Context that current_ names.
 * frames_ follows calls, tail calls and exceptions, so enter() and leave() move current_ through
 * the tree, and on_skip() replays fast-forwarded loop passes from the history ring. blocks(),
 * instruction_counts() and conditions() then turn slots and IT outcomes into per-block,
 * per-instruction and per-branch figures.
 */
#include "sim/core/block_accounting.h"

#include <algorithm>

#include "sim/analysis/elf_image.h"
#include "sim/analysis/thumb_store.h"

namespace sim {
namespace {

constexpr std::size_t kMaxFrames = 1024;  // a call that never returns (a loop's BL to a noreturn function) stops nesting here

std::uint16_t halfword(std::span<const std::uint8_t> flash, std::uint32_t offset) {
  // Little-endian: flash[offset] is the low byte; a halfword reaching past the span reads as 0.
  if (offset + 1 >= flash.size()) return 0;
  return static_cast<std::uint16_t>(flash[offset] | flash[offset + 1] << 8);
}

bool is_call(std::uint16_t first, std::uint16_t second, bool wide) {
  if (!wide) return (first & 0xFF87u) == 0x4780u;                              // BLX Rm
  return (first & 0xF800u) == 0xF000u && (second & 0xD000u) == 0xD000u;        // BL
}

bool is_conditional_branch(std::uint16_t first, std::uint16_t second, bool wide) {
  if (!wide) {
    if ((first & 0xF000u) == 0xD000u) return ((first >> 8) & 0xFu) < 0xEu;  // B<cond> (not UDF, SVC)
    return (first & 0xF500u) == 0xB100u;                                     // CBZ, CBNZ
  }
  // B<cond>.W: 11110 S cond imm6, 10 J1 0 J2 imm11, cond not AL.
  return (first & 0xF800u) == 0xF000u && (second & 0xD000u) == 0x8000u && ((first >> 6) & 0xFu) < 0xEu;
}

// Inside an IT block, 16-bit data processing does not set the flags; compares
// and tests do, and so may a 32-bit data-processing instruction with S and MSR.
bool may_set_flags(std::uint16_t first, bool wide) {
  if (!wide) {
    return (first & 0xF800u) == 0x2800u ||                                   // CMP Rn, #imm
           (first & 0xFF00u) == 0x4500u ||                                   // CMP (high registers)
           (first & 0xFFC0u) == 0x4280u || (first & 0xFFC0u) == 0x42C0u ||  // CMP, CMN
           (first & 0xFFC0u) == 0x4200u;                                     // TST
  }
  const bool data_processing = (first & 0xFA00u) == 0xF000u || (first & 0xFE00u) == 0xEA00u;
  return (data_processing && (first & 0x0010u)) || (first & 0xFFE0u) == 0xF380u;
}

// Whether any instruction after the IT instruction at `it`, up to `end`, may set the flags.
bool flags_change(std::span<const std::uint8_t> flash, std::uint32_t base, std::uint32_t it, std::uint32_t end) {
  const std::uint16_t it_hw = halfword(flash, it - base);
  // The IT mask's lowest set bit gives the block length: mask 0b1000 has ctz 3, so 1 instruction
  // follows, and 0b0001 has ctz 0, so 4 follow.
  unsigned left = 4 - static_cast<unsigned>(__builtin_ctz(it_hw & 0xFu));
  for (std::uint32_t at = it + 2; at + 2 <= end; ) {
    const std::uint16_t first = halfword(flash, at - base);
    const bool wide = is_wide(first);
    // While left is above 0 the instruction is inside the IT block; after that, 16-bit
    // instructions are checked by the wider outside-IT test below.
    if (left > 0) {
      if (may_set_flags(first, wide)) return true;
      --left;
    } else if (wide ? may_set_flags(first, true)
                    : first < 0x4400u || (first & 0xFF00u) == 0x4500u || (first & 0xFF00u) == 0xBF00u) {
      return true;  // outside an IT block, 16-bit data processing sets the flags (and another IT starts)
    }
    at += wide ? 4 : 2;
  }
  return false;
}

}  // namespace

BlockAccounting::BlockAccounting(std::span<const std::uint8_t> flash, std::uint32_t flash_base,
                                 std::vector<std::uint32_t> function_entries, std::uint32_t root_function,
                                 Timing timing)
    : flash_(flash), flash_base_(flash_base), function_entries_(std::move(function_entries)), timing_(timing) {
  // Sorted so learn() can binary_search it for function entries.
  std::sort(function_entries_.begin(), function_entries_.end());
  // Context 0 is the root function, counted as called once; leave() and on_reset() return to it
  // when no frame is left.
  contexts_.push_back(Context{});
  contexts_[0].function = root_function;
  contexts_[0].calls = 1;
  set_wait_states(0);
}

void BlockAccounting::set_wait_states(unsigned wait_states) {
  auto& slots = epochs_[wait_states];
  // Each wait-state setting gets its own slot array, one slot per flash halfword, made on first
  // use and kept, so blocks() reports each setting separately.
  if (slots.empty()) slots.resize(flash_.size() / 2);
  slots_ = &slots;
  // A block of the old costs is still the previous block: its branch is settled by the next one.
}

void BlockAccounting::learn(Slot& slot, std::uint32_t address, std::uint32_t size) {
  // A size below 2 is stored as 2, so a block covers at least one halfword.
  slot.size = static_cast<std::uint16_t>(std::max<std::uint32_t>(size, 2));
  const std::uint32_t offset = address - flash_base_;
  std::uint32_t at = 0, last = 0;
  std::uint16_t first = 0, second = 0;
  // Walks the block only to count instructions and keep the last one's halfwords, since only the
  // last instruction sets kEndsInCall and kEndsInCondition.
  while (at < size) {
    ++slot.instructions;
    last = at;
    first = halfword(flash_, offset + at);
    const bool wide = is_wide(first);
    second = wide ? halfword(flash_, offset + at + 2) : 0;
    at += wide ? 4 : 2;
  }
  const bool wide = is_wide(first);
  slot.last_instruction = address + last;
  if (is_call(first, second, wide)) slot.flags |= kEndsInCall;
  if (is_conditional_branch(first, second, wide)) slot.flags |= kEndsInCondition;
  if (std::binary_search(function_entries_.begin(), function_entries_.end(), address)) slot.flags |= kFunctionEntry;

  // The block's IT conditions that the flags at its end still decide.
  const std::vector<std::pair<std::uint32_t, std::uint32_t>> block{{address, address + size}};
  std::vector<std::pair<std::uint32_t, unsigned>> group;
  // Keeps IT instructions whose flags come straight from before the IT and that no instruction up
  // to the block's end can change, so the APSR at the block's end decides them.
  for (const ConditionalInstruction& c : conditional_instructions(flash_, flash_base_, block))
    if (c.in_it_block && c.flags_from_it && !flags_change(flash_, flash_base_, c.it, address + size))
      group.emplace_back(c.address, c.condition);
  if (!group.empty()) {
    it_groups_.push_back(std::move(group));
    // it_group is a 1-based index into it_groups_, leaving 0 to mean none; settle_it() subtracts
    // 1.
    slot.it_group = static_cast<std::uint32_t>(it_groups_.size());
  }
}

void BlockAccounting::on_block_elsewhere(unsigned instructions, std::uint32_t cycles) {
  elsewhere_instructions_ += instructions;
  elsewhere_cycles_ += cycles;
  contexts_[current_].instructions += instructions;
  contexts_[current_].cycles += cycles;
  // Clearing previous_ keeps any branch from being inferred across code run outside flash.
  previous_ = nullptr;
}

void BlockAccounting::on_skip(std::uint32_t head, std::uint64_t passes, std::uint64_t instructions,
                              std::uint64_t cycles) {
  contexts_[current_].instructions += instructions;
  contexts_[current_].cycles += cycles;
  const std::uint32_t offset = head - flash_base_;
  if (offset >= flash_.size()) return;
  Slot& head_slot = (*slots_)[offset / 2];
  // The pass just run: from the last arrival at the head up to the block before this arrival.
  const std::uint64_t oldest = history_next_ > kHistory ? history_next_ - kHistory : 0;
  std::uint64_t start = history_next_;
  // Searches backward for the latest arrival at the loop head; if none is found, start stays at
  // history_next_ and no pass is taken from history.
  for (std::uint64_t i = history_next_; i-- > oldest;)
    if (history_[i % kHistory].slot == &head_slot) {
      start = i;
      break;
    }
  std::uint64_t just_run = 0;
  for (std::uint64_t i = start; i < history_next_; ++i) just_run += history_[i % kHistory].slot->instructions;
  if (head_slot.pass == 0) {
    passes_.emplace_back();
    head_slot.pass = static_cast<std::uint32_t>(passes_.size());
  }
  // A loop head gets a 1-based index into passes_ on its first skip, so a pass it saved can be
  // reused when the history no longer holds it.
  std::vector<Step>& known = passes_[head_slot.pass - 1];
  // The history is used only if its instruction count times passes matches exactly: a pass of
  // blocks with 4, 2 and 6 instructions over 10 passes must report 120.
  if (start < history_next_ && just_run * passes == instructions) {
    known.clear();
    for (std::uint64_t i = start; i < history_next_; ++i) known.push_back(history_[i % kHistory]);
  } else {
    // Fast-forward may apply a pass it measured earlier (after an interrupt, say): the same blocks.
    std::uint64_t known_instructions = 0;
    for (const Step& step : known) known_instructions += step.slot->instructions;
    if (known.empty() || known_instructions * passes != instructions) {
      // Instructions that fit no known pass still count in the context but on no block.
      unplaced_instructions_ += instructions;
      return;
    }
  }
  // Every block of the pass ran passes times; wrapping to known[0] makes the head the last block's
  // successor, since each pass enters the head again.
  for (std::size_t i = 0; i < known.size(); ++i) {
    const Step& step = known[i];
    const Step& next = known[(i + 1) % known.size()];
    step.slot->runs += passes;
    step.slot->branch_entries += step.by_branch ? passes : 0;
    step.slot->next_by_branch += next.by_branch ? passes : 0;
  }
}

void BlockAccounting::settle_it() {
  // With no flag reader set, the APSR reads as 0, all flags clear.
  const std::uint32_t apsr = read_flags_ ? read_flags_(flags_context_) : 0;
  // Each kept IT instruction counts as taken or not from the flags now, which learn() made sure no
  // instruction after the IT in that block changed.
  for (const auto& [address, condition] : it_groups_[pending_it_ - 1]) {
    Condition& c = it_outcomes_[address];
    if (condition_passed(condition, apsr)) ++c.taken;
    else ++c.not_taken;
  }
  pending_it_ = 0;
}

void BlockAccounting::on_exception_entry(unsigned number, std::uint32_t interrupted, std::uint32_t handler,
                                         std::uint32_t cycles) {
  // The interrupted instruction is the next one to run: it settles the last block as a block there would.
  if (pending_it_) settle_it();
  if (previous_) {
    // An interrupted address other than the previous block's fall-through end means that block was
    // left by a branch.
    const bool by_branch = interrupted != previous_end_;
    previous_->next_by_branch += by_branch;
    // A call whose target is interrupted before it runs a block still enters the callee's context
    // first, so the handler's context nests under it.
    if (previous_->flags & kEndsInCall) enter(interrupted, previous_end_, previous_call_site(), 0);
    else if (interrupted == return_address_) leave(interrupted);
  }
  // The handler frame gets kNoReturn and is marked as an exception, so leave() never pops it; only
  // on_exception_return() does.
  enter(handler, kNoReturn, interrupted, number);
  frames_.back().exception = true;
  contexts_[current_].exception_entry_cycles += cycles;
  previous_ = nullptr;
  // Clearing the history keeps on_skip() from matching a loop pass across the exception entry.
  history_next_ = 0;
}

void BlockAccounting::on_exception_return() {
  // Pops any call frames opened inside the handler along with the handler's own, then resumes the
  // context of the frame below.
  while (!frames_.empty()) {
    const bool exception = frames_.back().exception;
    frames_.pop_back();
    if (exception) break;
  }
  current_ = frames_.empty() ? 0 : frames_.back().context;
  set_return_address();
  previous_ = nullptr;
  history_next_ = 0;
}

void BlockAccounting::on_reset() {
  pending_it_ = 0;
  frames_.clear();
  current_ = 0;
  set_return_address();
  previous_ = nullptr;
  history_next_ = 0;
}

void BlockAccounting::finish(std::uint32_t pc) {
  if (pending_it_) settle_it();
  // The final pc decides whether the last block fell through or branched.
  if (previous_) previous_->next_by_branch += pc != previous_end_;
  previous_ = nullptr;
}

std::uint32_t BlockAccounting::child(std::uint32_t function, std::uint32_t call_site, unsigned exception) {
  // Children are keyed by parent context and call site, then matched by function and exception
  // number, so one function called from two sites gets two contexts.
  const std::uint64_t key = static_cast<std::uint64_t>(current_) << 32 | call_site;
  auto& list = children_[key];
  for (std::uint32_t id : list)
    if (contexts_[id].function == function && contexts_[id].exception == exception) return id;
  Context c;
  c.parent = current_;
  c.function = function;
  c.call_site = call_site;
  c.exception = exception;
  contexts_.push_back(c);
  const auto id = static_cast<std::uint32_t>(contexts_.size() - 1);
  list.push_back(id);
  return id;
}

void BlockAccounting::enter(std::uint32_t function, std::uint32_t return_address, std::uint32_t call_site,
                            unsigned exception) {
  // Beyond kMaxFrames, plain calls are not nested and the current context keeps their cost, but
  // exception entries are always pushed, since the caller marks the new top frame.
  if (frames_.size() >= kMaxFrames && exception == 0) return;
  const std::uint32_t id = child(function, call_site, exception);
  ++contexts_[id].calls;
  frames_.push_back(Frame{id, return_address, false});
  current_ = id;
  return_address_ = return_address;
}

void BlockAccounting::leave(std::uint32_t address) {
  // A tail call's frame returns with its caller's.
  while (!frames_.empty() && !frames_.back().exception && frames_.back().return_address == address) frames_.pop_back();
  current_ = frames_.empty() ? 0 : frames_.back().context;
  set_return_address();
}

void BlockAccounting::tail_call(std::uint32_t function) {
  // Without a previous block the tail call's site is recorded as 0.
  const std::uint32_t site = previous_ ? previous_->last_instruction : 0;
  enter(function, return_address_, site, 0);
}

void BlockAccounting::set_return_address() {
  return_address_ = frames_.empty() ? kNoReturn : frames_.back().return_address;
}

std::vector<BlockAccounting::BlockRecord> BlockAccounting::blocks() const {
  std::vector<BlockRecord> out;
  for (const auto& [wait_states, slots] : epochs_)
    for (std::size_t i = 0; i < slots.size(); ++i) {
      const Slot& s = slots[i];
      if (s.runs == 0) continue;
      out.push_back(BlockRecord{flash_base_ + static_cast<std::uint32_t>(2 * i), s.size, wait_states, s.runs,
                                s.branch_entries, s.next_by_branch});
    }
  return out;
}

std::map<std::uint32_t, BlockAccounting::InstructionCount> BlockAccounting::instruction_counts() const {
  std::map<std::uint32_t, InstructionCount> out;
  for (const BlockRecord& b : blocks()) {
    const std::uint32_t offset = b.address - flash_base_;
    const auto code = flash_.subspan(offset, std::min<std::size_t>(b.size, flash_.size() - offset));
    // Each instruction's cycles: the block's cost up to and including it, less the cost before it.
    const BlockCost whole = block_cost(code, b.address, true, b.wait_states, timing_);
    std::uint32_t at = 0, before = 0;
    bool first = true;
    while (at < code.size()) {
      const std::uint32_t length = is_wide(halfword(flash_, offset + at)) ? 4 : 2;
      // Cost of the block up to and including this instruction; differences between prefixes give
      // each instruction's share, so prefixes of 1, 3 and 4 cycles give 1, 2 and 1.
      const std::uint32_t upto = block_cost(code.first(std::min<std::size_t>(at + length, code.size())), b.address,
                                            true, b.wait_states, timing_)
                                     .cycles;
      InstructionCount& c = out[b.address + at];
      c.executions += b.runs;
      c.issued += b.runs;
      // The block's extra cost when entered by a branch is charged once per branch entry, to its
      // first instruction only.
      c.cycles += b.runs * (upto - before) + (first ? b.branch_entries * whole.taken_entry : 0);
      before = upto;
      first = false;
      at += length;
    }
  }
  // Idle-loop arrivals add executions but no cycles.
  for (const auto& [address, arrivals] : idle_loops_) out[address].executions += arrivals;
  // An IT block's instruction whose condition failed was skipped, not run.
  for (const auto& [address, outcome] : it_outcomes_)
    if (auto it = out.find(address); it != out.end()) it->second.executions = outcome.taken;
  return out;
}

std::map<std::uint32_t, BlockAccounting::Condition> BlockAccounting::conditions() const {
  std::map<std::uint32_t, Condition> out;
  for (const auto& [wait_states, slots] : epochs_)
    for (const Slot& s : slots) {
      if (s.runs == 0 || !(s.flags & kEndsInCondition)) continue;
      Condition& c = out[s.last_instruction];
      // A block ending in a conditional branch that was followed by a branch counts as taken; its
      // other runs count as not taken, and min keeps that from wrapping when next_by_branch
      // exceeds runs.
      c.taken += s.next_by_branch;
      c.not_taken += s.runs - std::min(s.runs, s.next_by_branch);
    }
  for (const auto& [address, outcome] : it_outcomes_) {
    Condition& c = out[address];
    c.taken += outcome.taken;
    c.not_taken += outcome.not_taken;
  }
  return out;
}

std::vector<ConditionalInstruction> conditional_instructions(
    std::span<const std::uint8_t> flash, std::uint32_t flash_base,
    const std::vector<std::pair<std::uint32_t, std::uint32_t>>& code) {
  std::vector<ConditionalInstruction> out;
  for (const auto& [start, end] : code) {
    std::uint32_t at = start;
    unsigned it_left = 0, it_state = 0;  // instructions left in the IT block; ITSTATE[4:0] of the next one
    unsigned first_cond = 0;
    std::uint32_t it_at = 0;
    bool flags_kept = true;
    while (at + 2 <= end && at - flash_base + 2 <= flash.size()) {
      const std::uint16_t first = halfword(flash, at - flash_base);
      const bool wide = is_wide(first);
      const std::uint16_t second = wide ? halfword(flash, at - flash_base + 2) : 0;
      if (it_left > 0) {
        // The condition is the IT's first condition with its low bit taken from ITSTATE bit 4,
        // which shifts left each time: ITE EQ (first_cond 0, mask 0b1100) gives EQ, then NE.
        const unsigned cond = (first_cond & 0xEu) | ((it_state >> 4) & 1u);
        out.push_back(ConditionalInstruction{at, true, cond, it_at, flags_kept});
        if (may_set_flags(first, wide)) flags_kept = false;
        it_state = (it_state << 1) & 0x1Fu;
        --it_left;
      } else if ((first & 0xFF00u) == 0xBF00u && (first & 0xFu) != 0) {  // IT (mask 0 is a hint)
        it_at = at;
        flags_kept = true;
        first_cond = (first >> 4) & 0xFu;
        const unsigned mask = first & 0xFu;
        it_left = 4 - static_cast<unsigned>(__builtin_ctz(mask));
        it_state = ((first_cond & 1u) << 4) | mask;
      } else if (is_conditional_branch(first, second, wide)) {
        // Conditional branches outside IT blocks are listed with in_it_block false; their outcomes
        // come from slot counts in conditions().
        out.push_back(ConditionalInstruction{at, false, 0});
      }
      at += wide ? 4 : 2;
    }
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> code_ranges(const ElfImage& image) {
  struct Marker {
    std::uint32_t address;
    bool code;
  };
  std::vector<Marker> markers;
  for (const ElfSymbol& s : image.symbols()) {
    // Only the ARM mapping symbols $t, $d and $a, bare or followed by '.', are used; $t starts
    // Thumb code, and the others end it.
    if (s.name.size() < 2 || s.name[0] != '$' || (s.name[1] != 't' && s.name[1] != 'd' && s.name[1] != 'a')) continue;
    if (s.name.size() > 2 && s.name[2] != '.') continue;
    markers.push_back(Marker{s.value, s.name[1] == 't'});
  }
  std::sort(markers.begin(), markers.end(), [](const Marker& a, const Marker& b) { return a.address < b.address; });
  std::uint32_t text_end = 0;
  for (const ElfSection& s : image.sections())
    if ((s.flags & 0x4u) && s.addr <= 0xFFFFFFFFu - s.size) text_end = std::max(text_end, s.addr + s.size);  // SHF_EXECINSTR
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  for (std::size_t i = 0; i < markers.size(); ++i) {
    if (!markers[i].code) continue;
    std::size_t j = i + 1;
    while (j < markers.size() && markers[j].address == markers[i].address) ++j;
    const std::uint32_t end = j < markers.size() ? markers[j].address : text_end;
    if (end > markers[i].address) {
      // A run that starts where the previous range ends extends that range.
      if (!out.empty() && out.back().second == markers[i].address) out.back().second = end;
      else out.emplace_back(markers[i].address, end);
    }
  }
  return out;
}

bool condition_passed(unsigned cond, std::uint32_t apsr) {
  // N, Z, C and V are APSR bits 31 down to 28.
  const bool n = apsr >> 31 & 1, z = apsr >> 30 & 1, c = apsr >> 29 & 1, v = apsr >> 28 & 1;
  bool result = false;
  // The upper three bits pick the test and the low bit inverts it: cond 0b1011 picks case 5, n ==
  // v, and inverts it to n != v; cond 14 and 15 always pass.
  switch (cond >> 1) {
    case 0: result = z; break;
    case 1: result = c; break;
    case 2: result = n; break;
    case 3: result = v; break;
    case 4: result = c && !z; break;
    case 5: result = n == v; break;
    case 6: result = !z && n == v; break;
    default: return true;
  }
  return (cond & 1u) ? !result : result;
}

}  // namespace sim
