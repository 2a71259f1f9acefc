#include "sim/analysis/cycle_model.h"
#include "sim/analysis/thumb_store.h"

#include <bit>
#include <optional>

namespace sim {
namespace {

constexpr unsigned kRefill = 2;  // P for a 16-bit or word-aligned target
constexpr unsigned kNoRegister = 16;

// One instruction as far as its timing goes.
struct Timed {
  unsigned cycles = 1;
  bool single_access = false;     // LDR/STR of one register: may pipeline after a load
  bool load = false;              // ... and it is a load
  bool literal = false;           // a load from [PC, #imm]
  unsigned target = kNoRegister;  // the load's destination
  unsigned base = kNoRegister, index = kNoRegister;  // registers that form the address
};

Timed narrow(std::uint16_t hw) {
  Timed t;
  const unsigned low = hw & 7u, mid = (hw >> 3) & 7u, high = (hw >> 6) & 7u;
  auto access = [&](bool load, unsigned base, unsigned index) {
    t.cycles = 2;
    t.single_access = true;
    t.load = load;
    t.target = load ? low : kNoRegister;
    t.base = base;
    t.index = index;
  };
  if ((hw & 0xF800u) == 0x4800u) {  // LDR Rt, [PC, #imm]
    access(true, 15, kNoRegister);
    t.target = (hw >> 8) & 7u;
    t.literal = true;
  } else if ((hw & 0xF000u) == 0x5000u) {  // register offset: STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    access(((hw >> 9) & 7u) >= 3, mid, high);
  } else if ((hw & 0xE000u) == 0x6000u || (hw & 0xF000u) == 0x8000u) {  // immediate offset
    access((hw & 0x0800u) != 0, mid, kNoRegister);
  } else if ((hw & 0xF000u) == 0x9000u) {  // SP-relative
    access((hw & 0x0800u) != 0, 13, kNoRegister);
    t.target = t.load ? (hw >> 8) & 7u : kNoRegister;
  } else if ((hw & 0xFE00u) == 0xB400u || (hw & 0xFE00u) == 0xBC00u) {  // PUSH, POP
    t.cycles = 1 + static_cast<unsigned>(std::popcount(hw & 0x1FFu));
  } else if ((hw & 0xF000u) == 0xC000u) {  // STM, LDM
    t.cycles = 1 + static_cast<unsigned>(std::popcount(hw & 0xFFu));
  }
  return t;  // everything else, branches included: 1
}

Timed wide(std::uint16_t hw1, std::uint16_t hw2) {
  Timed t;
  if ((hw1 & 0xFFC0u) == 0xE880u || (hw1 & 0xFFC0u) == 0xE900u) {  // LDM/STM IA, LDMDB/STMDB (POP.W, PUSH.W)
    t.cycles = 1 + static_cast<unsigned>(std::popcount(hw2 & 0xDFFFu));
  } else if ((hw1 & 0xFFF0u) == 0xE8D0u && (hw2 & 0xFFE0u) == 0xF000u) {  // TBB, TBH
    t.cycles = 2;
  } else if ((hw1 & 0xFE40u) == 0xE840u && (hw1 & 0x0120u) != 0) {  // LDRD, STRD
    t.cycles = 3;
  } else if ((hw1 & 0xFE40u) == 0xE840u) {  // LDREX, STREX
    t.cycles = 2;
  } else if ((hw1 & 0xFE00u) == 0xF800u) {  // single loads and stores
    const bool load = (hw1 & 0x0010u) != 0;
    const unsigned base = hw1 & 15u;
    const bool register_offset = (hw1 & 0x0080u) == 0 && (hw2 & 0x0FC0u) == 0 && base != 15;
    t.cycles = 2;
    t.single_access = true;
    t.load = load;
    t.target = load ? hw2 >> 12 : kNoRegister;
    t.base = base;
    t.index = register_offset ? hw2 & 15u : kNoRegister;
    t.literal = load && base == 15;
    if (t.target == 15) t.single_access = false;  // a load of PC is a branch: it does not pipeline
  } else if ((hw1 & 0xFF80u) == 0xFB00u) {  // MUL, MLA, MLS
    t.cycles = ((hw1 >> 4) & 7u) == 0 && (hw2 >> 12) == 15 ? 1 : 2;
  } else if ((hw1 & 0xFF80u) == 0xFB80u) {  // long multiplies, divides
    const unsigned op = (hw1 >> 4) & 7u;
    t.cycles = op == 1 || op == 3 ? 12 : 5;
  }
  return t;
}

}  // namespace

BlockCost block_cost(std::span<const std::uint8_t> code, std::uint32_t address, bool in_flash,
                     unsigned wait_states, Timing timing) {
  BlockCost cost;
  const unsigned flash_wait = in_flash ? wait_states : 0;
  std::optional<unsigned> last_load;  // destination of the previous instruction, a single load
  for (std::size_t at = 0; at + 2 <= code.size();) {
    const auto hw = static_cast<std::uint16_t>(code[at] | code[at + 1] << 8);
    const bool wide_instruction = is_wide(hw) && at + 4 <= code.size();
    Timed t = wide_instruction ? wide(hw, static_cast<std::uint16_t>(code[at + 2] | code[at + 3] << 8)) : narrow(hw);
    if (at == 0) cost.taken_entry = kRefill + (wide_instruction && (address & 2u) ? 1 : 0) + flash_wait;
    if (t.single_access && last_load && t.base != *last_load && t.index != *last_load) t.cycles = 1;
    if (t.literal) t.cycles += flash_wait;
    last_load = t.single_access && t.load ? std::optional<unsigned>(t.target) : std::nullopt;
    cost.cycles += t.cycles;
    ++cost.instructions;
    at += wide_instruction ? 4 : 2;
  }
  if (timing == Timing::Instructions) {
    cost.cycles = cost.instructions;
    cost.taken_entry = 0;
  }
  return cost;
}

}  // namespace sim
