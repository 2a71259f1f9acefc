#include "sim/analysis/fast_forward.h"
#include "sim/analysis/thumb_store.h"

#include <algorithm>
#include <span>

namespace sim {
namespace {

constexpr unsigned kMaxPath = 32;
constexpr int kSp = 13;
// Arrivals at one head without a skip after which the head is no longer asked about.
constexpr unsigned kFruitlessArrivals = 64;

// A value during one pass, in terms of the registers at the pass's start.
struct Sym {
  enum Kind : std::uint8_t { Const, Linear, Derived } kind = Const;
  int src = 0;             // Linear: entry[src] + add
  std::uint32_t add = 0;   // Linear: the offset; Const: the value
  std::uint16_t deps = 0;  // Derived: the registers it depends on (it is fixed if they are)
  static Sym constant(std::uint32_t value) { return Sym{Const, 0, value, 0}; }
  static Sym reg(int r) { return Sym{Linear, r, 0, 0}; }
  std::uint16_t depends() const { return kind == Linear ? static_cast<std::uint16_t>(1u << src) : deps; }
  static Sym derived(std::uint16_t deps) { return Sym{Derived, 0, 0, deps}; }
  Sym plus(std::uint32_t k) const {
    if (kind == Const) return constant(add + k);
    if (kind == Linear) return Sym{Linear, src, add + k, 0};
    return *this;
  }
};

struct FlagWriter {
  enum Kind : std::uint8_t { None, Sub, Add, Value } kind = None;
  Sym a, b;
  std::uint32_t a0 = 0, b0 = 0;  // the operands in this pass (Value: the result)
};

struct Decision {
  bool on_flags = false;
  unsigned cond = 0;
  FlagWriter z, ncv;  // the last writers of Z and of N/C/V before the branch
  Sym reg;            // CBZ/CBNZ: the register tested
  std::uint32_t reg0 = 0;
  bool taken = false;
};

struct Pass {
  LoopState end;
  std::array<Sym, 14> sym{};  // r0-r12, sp
  // At most one of each per instruction; fixed arrays: this runs at every arrival at a loop head.
  std::array<Decision, kMaxPath> decisions;
  std::array<Sym, kMaxPath> addresses;  // of the loads: must not move
  unsigned decision_count = 0, address_count = 0;
  unsigned instructions = 0;
  std::uint64_t path = 1;
  std::uint32_t low = ~0u, high = 0;  // the code the pass runs: [low, high)
};

bool cond_holds(unsigned cond, std::uint32_t nzcv) {
  const bool n = nzcv >> 31 & 1, z = nzcv >> 30 & 1, c = nzcv >> 29 & 1, v = nzcv >> 28 & 1;
  switch (cond) {
    case 0: return z;
    case 1: return !z;
    case 2: return c;
    case 3: return !c;
    case 4: return n;
    case 5: return !n;
    case 6: return v;
    case 7: return !v;
    case 8: return c && !z;
    case 9: return !c || z;
    case 10: return n == v;
    case 11: return n != v;
    case 12: return !z && n == v;
    case 13: return z || n != v;
    default: return true;
  }
}

std::uint32_t with_nz(std::uint32_t flags, std::uint32_t result) {
  return (flags & 0x30000000u) | (result & 0x80000000u) | (result == 0 ? 1u << 30 : 0u);
}

std::uint32_t with_c(std::uint32_t flags, bool c) { return (flags & ~(1u << 29)) | (c ? 1u << 29 : 0u); }

std::int32_t branch_offset(std::uint32_t bits, unsigned width) {
  const std::uint32_t sign = 1u << (width - 1);
  return static_cast<std::int32_t>((bits ^ sign) - sign) * 2;
}

// The target of a 32-bit B (T4) or B<cond> (T3) at `pc`; `cond` 14 for B.
std::optional<std::uint32_t> wide_branch(std::uint32_t pc, std::uint16_t hw1, std::uint16_t hw2, unsigned& cond) {
  if ((hw1 & 0xF800u) != 0xF000u || (hw2 & 0xC000u) != 0x8000u) return std::nullopt;
  const std::uint32_t s = (hw1 >> 10) & 1u, j1 = (hw2 >> 13) & 1u, j2 = (hw2 >> 11) & 1u;
  std::uint32_t bits = 0;
  unsigned width = 0;
  if (hw2 & 0x1000u) {  // B.W
    cond = 14;
    bits = s << 23 | (~(j1 ^ s) & 1u) << 22 | (~(j2 ^ s) & 1u) << 21 | (hw1 & 0x3FFu) << 11 | (hw2 & 0x7FFu);
    width = 24;
  } else {
    cond = (hw1 >> 6) & 0xFu;
    if (cond >= 14) return std::nullopt;  // not a branch
    bits = s << 19 | j2 << 18 | j1 << 17 | (hw1 & 0x3Fu) << 11 | (hw2 & 0x7FFu);
    width = 20;
  }
  return pc + 4 + static_cast<std::uint32_t>(branch_offset(bits, width));
}

// One pass from `head` with the concrete state `in`; Summarised when it comes back to `head`.
LoopVerdict run_pass(std::uint32_t head, const LoopState& in, const LoopMemory& mem, Pass& p) {
  std::array<std::uint32_t, 14> r{};
  std::copy(in.r.begin(), in.r.end(), r.begin());
  r[kSp] = in.sp;
  std::uint32_t flags = in.nzcv;
  for (int i = 0; i < 14; ++i) p.sym[static_cast<std::size_t>(i)] = Sym::reg(i);
  p.decision_count = 0;
  p.address_count = 0;
  p.instructions = 0;
  p.path = 1;
  FlagWriter z_writer, ncv_writer;
  auto set = [&](unsigned d, std::uint32_t value, Sym s) {
    r[d] = value;
    p.sym[d] = s;
  };
  // N, Z (and C of a shift) from a value: conditions other than EQ/NE need a fixed value.
  auto value_flags = [&](std::uint32_t result, Sym s) {
    flags = with_nz(flags, result);
    z_writer = ncv_writer = FlagWriter{FlagWriter::Value, s, Sym{}, result, 0};
  };
  auto sub = [&](Sym a, std::uint32_t a0, Sym b, std::uint32_t b0) {
    const std::uint32_t res = a0 - b0;
    flags = with_nz(0, res) | (a0 >= b0 ? 1u << 29 : 0u) | ((((a0 ^ b0) & (a0 ^ res)) >> 31) << 28);
    z_writer = ncv_writer = FlagWriter{FlagWriter::Sub, a, b, a0, b0};
    return res;
  };
  auto add = [&](Sym a, std::uint32_t a0, Sym b, std::uint32_t b0) {
    const std::uint32_t res = a0 + b0;
    flags = with_nz(0, res) | (res < a0 ? 1u << 29 : 0u) | (((~(a0 ^ b0) & (a0 ^ res)) >> 31) << 28);
    z_writer = ncv_writer = FlagWriter{FlagWriter::Add, a, b, a0, b0};
    return res;
  };
  // The sum of two values as a value of the pass: linear when one side is a constant.
  auto sum = [](Sym a, Sym b, bool negate_b) -> Sym {
    if (b.kind == Sym::Const) return a.plus(negate_b ? 0u - b.add : b.add);
    if (a.kind == Sym::Const && !negate_b) return b.plus(a.add);
    return Sym::derived(a.depends() | b.depends());
  };
  auto load = [&](unsigned t, std::uint32_t address, unsigned size, bool sign, Sym address_sym) {
    std::uint32_t value = 0;
    if (!mem.load(address, size, value)) return false;
    if (sign) value = size == 1 ? static_cast<std::uint32_t>(static_cast<std::int8_t>(value))
                                : static_cast<std::uint32_t>(static_cast<std::int16_t>(value));
    p.addresses[p.address_count++] = address_sym;
    // Memory does not change during the loop: the value is fixed if its address is.
    set(t, value, address_sym.kind == Sym::Const ? Sym::constant(value) : Sym::derived(address_sym.depends()));
    return true;
  };
  auto decide = [&](Decision d) {
    p.decisions[p.decision_count++] = d;
    p.path = p.path << 1 | (d.taken ? 1u : 0u);
  };

  std::uint32_t pc = head;
  while (p.instructions < kMaxPath) {
    std::uint16_t hw = 0;
    if (!mem.fetch16(pc, hw)) return LoopVerdict::NotALoop;
    ++p.instructions;
    p.low = std::min(p.low, pc);
    p.high = std::max(p.high, pc + (is_wide(hw) ? 4u : 2u));
    std::uint32_t next = pc + 2;
    const unsigned lo = hw & 7u, mid = (hw >> 3) & 7u, hi = (hw >> 6) & 7u;
    std::optional<unsigned> flag_condition;  // a conditional branch to `target`
    std::uint32_t target = 0;
    bool wide_jump = false;
    if (is_wide(hw)) {  // 32-bit: B.W, B<cond>.W, LDR.W/LDRB.W/LDRH.W Rt, [Rn, #imm12]
      std::uint16_t hw2 = 0;
      if (!mem.fetch16(pc + 2, hw2)) return LoopVerdict::NotALoop;
      next = pc + 4;
      unsigned cond = 0;
      if (const auto branch = wide_branch(pc, hw, hw2, cond)) {
        if (cond == 14) {
          next = *branch;
          wide_jump = true;
        } else {
          flag_condition = cond;
        }
        target = *branch;
      }
    }
    if (flag_condition || wide_jump) {
      // a 32-bit branch: decided below, or taken
    } else if (is_wide(hw)) {
      std::uint16_t hw2 = 0;
      mem.fetch16(pc + 2, hw2);
      const unsigned op = hw & 0xFFF0u, n = hw & 15u, t = hw2 >> 12;
      const unsigned size = op == 0xF8D0u ? 4 : op == 0xF8B0u ? 2 : op == 0xF890u ? 1 : 0;
      if (size == 0 || n > 12 || t > 12) return LoopVerdict::NotALoop;
      const std::uint32_t imm = hw2 & 0xFFFu;
      if (!load(t, r[n] + imm, size, false, p.sym[n].plus(imm))) return LoopVerdict::NotALoop;
    } else if (hw < 0x1800) {  // LSLS/LSRS/ASRS #imm (LSLS #0: MOVS Rd, Rm)
      const unsigned kind = hw >> 11, imm = (hw >> 6) & 31u;
      const std::uint32_t m = r[mid];
      if (kind == 0 && imm == 0) {
        set(lo, m, p.sym[mid]);
        value_flags(m, p.sym[mid]);
      } else {
        const unsigned shift = imm == 0 ? 32 : imm;
        std::uint32_t value = 0;
        bool carry = false;
        if (kind == 0) {
          value = m << shift;
          carry = (m >> (32 - shift)) & 1u;
        } else if (kind == 1) {
          value = shift == 32 ? 0 : m >> shift;
          carry = (m >> (shift - 1)) & 1u;
        } else {
          value = shift == 32 ? (m & 0x80000000u ? ~0u : 0) : static_cast<std::uint32_t>(static_cast<std::int32_t>(m) >> shift);
          carry = (m >> (shift - 1)) & 1u;
        }
        const Sym s = Sym::derived(p.sym[mid].depends());
        set(lo, value, s);
        value_flags(value, s);
        flags = with_c(flags, carry);
      }
    } else if ((hw & 0xF800u) == 0x1800u) {  // ADDS/SUBS Rd, Rn, Rm|#imm3
      const bool immediate = hw & 0x0400u, subtract = hw & 0x0200u;
      const Sym b = immediate ? Sym::constant(hi) : p.sym[hi];
      const std::uint32_t b0 = immediate ? hi : r[hi];
      const Sym a = p.sym[mid];
      const std::uint32_t a0 = r[mid];
      const std::uint32_t value = subtract ? sub(a, a0, b, b0) : add(a, a0, b, b0);
      set(lo, value, sum(a, b, subtract));
    } else if ((hw & 0xE000u) == 0x2000u) {  // MOVS/CMP/ADDS/SUBS Rdn, #imm8
      const unsigned d = (hw >> 8) & 7u, op = (hw >> 11) & 3u;
      const std::uint32_t imm = hw & 0xFFu;
      const Sym k = Sym::constant(imm);
      if (op == 0) {
        set(d, imm, k);
        value_flags(imm, k);
      } else if (op == 1) {
        sub(p.sym[d], r[d], k, imm);
      } else {
        const Sym a = p.sym[d];
        const std::uint32_t value = op == 2 ? add(a, r[d], k, imm) : sub(a, r[d], k, imm);
        set(d, value, sum(a, k, op == 3));
      }
    } else if ((hw & 0xFC00u) == 0x4000u) {  // data processing, registers
      const unsigned op = (hw >> 6) & 15u;
      const std::uint32_t a = r[lo], b = r[mid];
      const Sym both = Sym::derived(p.sym[lo].depends() | p.sym[mid].depends());
      std::uint32_t value = 0;
      switch (op) {
        case 0x0: value = a & b; break;
        case 0x1: value = a ^ b; break;
        case 0x8: value = a & b; break;  // TST
        case 0xC: value = a | b; break;
        case 0xE: value = a & ~b; break;
        case 0xF: value = ~b; break;
        case 0xA: sub(p.sym[lo], a, p.sym[mid], b); break;
        case 0xB: add(p.sym[lo], a, p.sym[mid], b); break;
        case 0x9: set(lo, sub(Sym::constant(0), 0, p.sym[mid], b), Sym::derived(p.sym[mid].depends())); break;
        default: return LoopVerdict::NotALoop;  // shifts by register, ADC, SBC, ROR, MUL
      }
      if (op <= 1 || op == 0x8 || op >= 0xC) {
        const Sym s = op == 0xF ? Sym::derived(p.sym[mid].depends()) : both;
        value_flags(value, s);
        if (op != 0x8) set(lo, value, s);
      }
    } else if ((hw & 0xFC00u) == 0x4400u) {  // ADD/CMP/MOV with high registers, BX
      const unsigned op = (hw >> 8) & 3u, d = (hw & 7u) | ((hw >> 4) & 8u), m = (hw >> 3) & 15u;
      if (op == 3 || d > 12 || m > 12) return LoopVerdict::NotALoop;
      if (op == 0) set(d, r[d] + r[m], sum(p.sym[d], p.sym[m], false));
      else if (op == 1) sub(p.sym[d], r[d], p.sym[m], r[m]);
      else set(d, r[m], p.sym[m]);
    } else if ((hw & 0xF800u) == 0x4800u) {  // LDR Rt, [PC, #imm8]
      const std::uint32_t address = ((pc + 4) & ~3u) + (hw & 0xFFu) * 4;
      if (!load((hw >> 8) & 7u, address, 4, false, Sym::constant(address))) return LoopVerdict::NotALoop;
    } else if ((hw & 0xF000u) == 0x5000u) {  // loads and stores, register offset
      const unsigned opc = (hw >> 9) & 7u;
      if (opc < 3) return LoopVerdict::NotALoop;  // a store
      static constexpr unsigned kSize[8] = {0, 0, 0, 1, 4, 2, 1, 2};
      const bool sign = opc == 3 || opc == 7;
      if (!load(lo, r[mid] + r[hi], kSize[opc], sign, sum(p.sym[mid], p.sym[hi], false))) return LoopVerdict::NotALoop;
    } else if ((hw & 0xE000u) == 0x6000u || (hw & 0xF000u) == 0x8000u) {  // loads, immediate offset
      if (!(hw & 0x0800u)) return LoopVerdict::NotALoop;  // a store
      const unsigned size = (hw & 0xF000u) == 0x8000u ? 2 : (hw & 0x1000u) ? 1 : 4;
      const std::uint32_t offset = ((hw >> 6) & 31u) * size;
      if (!load(lo, r[mid] + offset, size, false, p.sym[mid].plus(offset))) return LoopVerdict::NotALoop;
    } else if ((hw & 0xF800u) == 0x9800u) {  // LDR Rt, [SP, #imm8]
      const std::uint32_t offset = (hw & 0xFFu) * 4;
      if (!load((hw >> 8) & 7u, r[kSp] + offset, 4, false, p.sym[kSp].plus(offset))) return LoopVerdict::NotALoop;
    } else if ((hw & 0xFF00u) == 0xB200u) {  // SXTH, SXTB, UXTH, UXTB
      const std::uint32_t m = r[mid];
      static constexpr std::uint32_t kMask[4] = {0xFFFF, 0xFF, 0xFFFF, 0xFF};
      const unsigned op = (hw >> 6) & 3u;
      std::uint32_t value = m & kMask[op];
      if (op == 0) value = static_cast<std::uint32_t>(static_cast<std::int16_t>(value));
      if (op == 1) value = static_cast<std::uint32_t>(static_cast<std::int8_t>(value));
      set(lo, value, Sym::derived(p.sym[mid].depends()));
    } else if ((hw & 0xF500u) == 0xB100u) {  // CBZ, CBNZ
      Decision d;
      d.reg = p.sym[lo];
      d.reg0 = r[lo];
      d.taken = (hw & 0x0800u) ? r[lo] != 0 : r[lo] == 0;
      decide(d);
      if (d.taken) next = pc + 4 + ((((hw >> 9) & 1u) << 6) | (((hw >> 3) & 0x1Fu) << 1));
    } else if ((hw & 0xF000u) == 0xD000u && ((hw >> 8) & 0xFu) < 0xE) {  // B<cond>
      flag_condition = (hw >> 8) & 0xFu;
      target = pc + 4 + static_cast<std::uint32_t>(branch_offset(hw & 0xFFu, 8));
    } else if ((hw & 0xF800u) == 0xE000u) {  // B
      next = pc + 4 + static_cast<std::uint32_t>(branch_offset(hw & 0x7FFu, 11));
    } else if (hw != 0xBF00u) {  // anything but NOP
      return LoopVerdict::NotALoop;
    }
    if (flag_condition) {
      Decision d;
      d.on_flags = true;
      d.cond = *flag_condition;
      d.z = z_writer;
      d.ncv = ncv_writer;
      d.taken = cond_holds(d.cond, flags);
      const bool reads_z = d.cond <= 1 || d.cond == 8 || d.cond == 9 || d.cond >= 12;
      const bool reads_ncv = d.cond >= 2;
      if ((reads_z && z_writer.kind == FlagWriter::None) || (reads_ncv && ncv_writer.kind == FlagWriter::None))
        return LoopVerdict::NotALoop;  // a flag from before the pass
      decide(d);
      if (d.taken) next = target;
    }
    pc = next;
    if (pc == head) {
      std::copy(r.begin(), r.begin() + 13, p.end.r.begin());
      p.end.sp = r[kSp];
      p.end.nzcv = flags;
      return LoopVerdict::Summarised;
    }
  }
  return LoopVerdict::NotALoop;
}

// First pass i >= 1 at which (v0 + i * slope == 0) differs from (v0 == 0), modulo 2^32.
std::uint64_t first_change(std::uint32_t v0, std::uint32_t slope) {
  if (slope == 0) return kNeverExits;
  if (v0 == 0) return 1;
  const unsigned t = static_cast<unsigned>(__builtin_ctz(slope));
  if (v0 & ((1u << t) - 1)) return kNeverExits;  // never reaches zero
  const std::uint32_t odd = slope >> t, target = (0u - v0) >> t;
  std::uint32_t inverse = odd;  // Newton's iteration for the inverse modulo 2^32
  for (int k = 0; k < 5; ++k) inverse *= 2 - odd * inverse;
  const std::uint64_t modulus = 1ull << (32 - t);
  const std::uint64_t i = static_cast<std::uint64_t>(target * inverse) & (modulus - 1);
  return i == 0 ? modulus : i;
}

}  // namespace

LoopVerdict summarise_loop(std::uint32_t head, const LoopState& now, const LoopMemory& memory, LoopPass& out) {
  Pass first;
  if (const auto v = run_pass(head, now, memory, first); v != LoopVerdict::Summarised) return v;
  std::array<std::uint32_t, 14> step{};
  for (std::size_t i = 0; i < 14; ++i) {
    const Sym& s = first.sym[i];
    const std::uint32_t entry = i < 13 ? now.r[i] : now.sp;
    if (s.kind == Sym::Linear && s.src == static_cast<int>(i)) {
      step[i] = s.add;
    } else if (s.kind == Sym::Linear) {
      return LoopVerdict::NotALoop;  // a copy of another register: its own sequence
    } else {
      // A constant or a derived value: it repeats only once the register holds it at the start.
      if ((i < 13 ? first.end.r[i] : first.end.sp) != entry) return LoopVerdict::NotNow;
    }
  }
  if (step[kSp] != 0) return LoopVerdict::NotALoop;
  auto constant = [&](const Sym& s) {
    if (s.kind == Sym::Const) return true;
    if (s.kind == Sym::Linear) return step[static_cast<std::size_t>(s.src)] == 0;
    for (std::size_t i = 0; i < 14; ++i)
      if ((s.deps >> i & 1u) && step[i] != 0) return false;
    return true;
  };
  auto slope = [&](const Sym& s) { return s.kind == Sym::Linear ? step[static_cast<std::size_t>(s.src)] : 0u; };
  // A derived value in a register must come from fixed registers to repeat.
  for (std::size_t i = 0; i < 14; ++i)
    if (first.sym[i].kind == Sym::Derived && !constant(first.sym[i])) return LoopVerdict::NotALoop;
  for (const Sym& a : std::span(first.addresses).first(first.address_count))
    if (!constant(a)) return LoopVerdict::NotALoop;  // a scan through memory
  std::uint64_t change = kNeverExits;
  for (const Decision& d : std::span(first.decisions).first(first.decision_count)) {
    std::uint64_t c = kNeverExits;
    if (!d.on_flags) {
      if (d.reg.kind == Sym::Derived && !constant(d.reg)) return LoopVerdict::NotALoop;
      c = first_change(d.reg0, slope(d.reg));
    } else if (d.cond <= 1) {  // EQ/NE: Z of its last writer
      const FlagWriter& w = d.z;
      if (!constant(w.a) && w.a.kind != Sym::Linear) return LoopVerdict::NotALoop;
      if (w.kind != FlagWriter::Value && !constant(w.b) && w.b.kind != Sym::Linear) return LoopVerdict::NotALoop;
      switch (w.kind) {
        case FlagWriter::Sub: c = first_change(w.a0 - w.b0, slope(w.a) - slope(w.b)); break;
        case FlagWriter::Add: c = first_change(w.a0 + w.b0, slope(w.a) + slope(w.b)); break;
        case FlagWriter::Value: c = first_change(w.a0, slope(w.a)); break;
        case FlagWriter::None: return LoopVerdict::NotALoop;
      }
    } else {  // other conditions: only on values that do not change
      for (const FlagWriter* w : {&d.z, &d.ncv})
        if (w->kind != FlagWriter::None && (!constant(w->a) || (w->kind != FlagWriter::Value && !constant(w->b))))
          return LoopVerdict::NotALoop;
    }
    c = std::max<std::uint64_t>(c, 1);
    change = std::min(change, c);
  }
  out.instructions = first.instructions;
  std::copy(step.begin(), step.begin() + 13, out.step.begin());
  out.same_path_passes = change;
  out.path = first.path;
  out.low = first.low;
  out.high = first.high;
  return LoopVerdict::Summarised;
}

bool loop_never_exits(std::uint32_t head, const LoopState& now, const LoopMemory& memory) {
  LoopPass pass;
  return summarise_loop(head, now, memory, pass) == LoopVerdict::Summarised && pass.same_path_passes == kNeverExits;
}

bool may_head_loop(std::uint32_t head, const LoopMemory& memory) {
  std::uint32_t pc = head;
  for (unsigned n = 0; n < kMaxPath; ++n) {
    std::uint16_t hw = 0;
    if (!memory.fetch16(pc, hw)) return false;
    std::optional<std::uint32_t> target;
    if (is_wide(hw)) {
      std::uint16_t hw2 = 0;
      unsigned cond = 0;
      if (!memory.fetch16(pc + 2, hw2)) return false;
      if (wide_branch(pc, hw, hw2, cond) == head) return true;
      pc += 4;
      continue;
    }
    if ((hw & 0xF000u) == 0xD000u && ((hw >> 8) & 0xFu) < 0xE)
      target = pc + 4 + static_cast<std::uint32_t>(branch_offset(hw & 0xFFu, 8));
    else if ((hw & 0xF800u) == 0xE000u)
      target = pc + 4 + static_cast<std::uint32_t>(branch_offset(hw & 0x7FFu, 11));
    if (target == head) return true;
    pc += 2;
  }
  return false;
}

FastForward::Result FastForward::at_head(std::uint32_t head, bool entered_by_branch, const LoopState& now,
                                         std::uint64_t instructions, std::uint64_t cycles, std::uint64_t room,
                                         const LoopMemory& memory, const SkipFilter& may_skip) {
  Result result;
  LoopPass pass;
  const LoopVerdict verdict = summarise_loop(head, now, memory, pass);
  if (verdict == LoopVerdict::NotALoop) {
    last_.valid = false;
    result.drop_head = true;
    return result;
  }
  const bool summarised = verdict == LoopVerdict::Summarised;
  // Measured: the pass since the last arrival, entered by a taken branch, had this path.
  if (summarised && last_.valid && last_.entered_by_branch && last_.head == head &&
      last_.pass_instructions == pass.instructions && last_.path == pass.path &&
      last_.instructions + pass.instructions == instructions) {
    auto known = std::find_if(costs_.begin(), costs_.end(), [&](const PassCost& c) { return c.head == head; });
    if (known == costs_.end()) known = costs_.insert(costs_.end(), PassCost{});
    *known = PassCost{head, pass.path, pass.instructions, cycles - last_.cycles};
  }
  last_ = Arrival{head, instructions, cycles, pass.instructions, pass.path, entered_by_branch, summarised};
  const auto known = std::find_if(costs_.begin(), costs_.end(), [&](const PassCost& c) {
    return c.head == head && c.path == pass.path && c.instructions == pass.instructions;
  });
  if (summarised && entered_by_branch && known != costs_.end() && known->cycles != 0) {
    // Every pass of this path entered by the loop's back edge costs the same.
    const std::uint64_t k = std::min(pass.same_path_passes, room / known->cycles);
    // Held back (a debugger's stop lies in the loop): not fruitless, the head stays a candidate.
    if (k >= 2 && may_skip && !may_skip(pass.low, pass.high)) return result;
    if (k >= 2) {
      // The state after k passes: k-1 steps, then the last pass run for real (its flags too).
      LoopState before_last = now;
      for (std::size_t i = 0; i < 13; ++i) before_last.r[i] = now.r[i] + static_cast<std::uint32_t>(k - 1) * pass.step[i];
      Pass last;
      if (run_pass(head, before_last, memory, last) == LoopVerdict::Summarised && last.path == pass.path) {
        result.skip = Skip{k, k * pass.instructions, k * known->cycles, last.end};
        last_.instructions += result.skip->instructions;
        last_.cycles += result.skip->cycles;
        ++skips_;
        skipped_instructions_ += result.skip->instructions;
        fruitless_ = 0;
        return result;
      }
    }
  }
  fruitless_ = fruitless_head_ == head ? fruitless_ + 1 : 1;
  fruitless_head_ = head;
  if (fruitless_ >= kFruitlessArrivals) {
    fruitless_ = 0;
    result.drop_head = true;
  }
  return result;
}

void FastForward::forget_costs() { costs_.clear(); }

}  // namespace sim
