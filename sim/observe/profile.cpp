/*
 * Turns BlockAccounting's per-address counts and its tree of call contexts into profiler files.
 * write_callgrind sums self costs by function and by source line, then adds context costs up the
 * tree to get inclusive costs. It groups calls by caller function, call site and callee, then
 * writes the callgrind text with compressed file and function names, plus two synthetic functions
 * that hold the exception-entry cycles and the idle cycles. write_folded builds a semicolon-joined
 * stack for each context and sums the cycles of each distinct stack. short_function_name trims
 * demangled names into frame names.
 */
#include "sim/observe/profile.h"

#include <map>
#include <string>
#include <tuple>
#include <vector>

namespace sim {
namespace {

constexpr const char* kExceptionEntry = "[exception entry]";
constexpr const char* kIdle = "[idle]";
constexpr const char* kNoSource = "???";

// callgrind's name compression: "(id) name" the first time, "(id)" after.
class Names {
 public:
  // Ids start at 1 and follow the order names are first seen: with an empty map, "main" gives "(1)
  // main" and the next call for it gives "(1)".
  std::string operator()(const std::string& name) {
    auto [it, fresh] = ids_.try_emplace(name, ids_.size() + 1);
    return "(" + std::to_string(it->second) + ")" + (fresh ? " " + name : "");
  }

 private:
  std::map<std::string, std::size_t> ids_;
};

struct LineCost {
  std::uint64_t instructions = 0, cycles = 0;
};

}  // namespace

std::string short_function_name(const std::string& full) {
  std::string demangled = full;
  // Erases every "(anonymous namespace)::", which is 23 characters long.
  for (auto at = demangled.find("(anonymous namespace)::"); at != std::string::npos;
       at = demangled.find("(anonymous namespace)::"))
    demangled.erase(at, 23);
  // An operator's name can hold parentheses, so the cut is made after the first ")(":
  // "Foo::operator()(int)" gives "Foo::operator()". "operator<(a, b)" has no ")(" and is cut at
  // its first '(' below.
  if (demangled.rfind("operator", 0) == 0 || demangled.find("::operator") != std::string::npos) {
    const auto at = demangled.find(")(");
    if (at != std::string::npos) return demangled.substr(0, at + 1);
  }
  const auto paren = demangled.find('(');
  std::string name = paren == std::string::npos ? demangled : demangled.substr(0, paren);
  // A ';' would split a folded-stack frame and a ' ' would separate the count, so they become ':'
  // and '_': "f<unsigned int>" gives "f<unsigned_int>".
  for (char& c : name)
    if (c == ';' || c == ' ') c = c == ';' ? ':' : '_';
  return name;
}

void write_callgrind(std::ostream& out, const ElfImage& image, const SourceMap& sources,
                     const BlockAccounting& accounting) {
  const auto counts = accounting.instruction_counts();
  const auto& contexts = accounting.contexts();
  auto file_of = [&](std::uint32_t address) -> std::string {
    const SourceLine* l = sources.line_at(address);
    return l ? sources.files()[l->file] : kNoSource;
  };
  auto home_of = [&](std::uint32_t function) -> std::string {
    const std::string* f = sources.function_file(function);
    return f ? *f : kNoSource;
  };
  auto line_of = [&](std::uint32_t address) -> unsigned {
    const SourceLine* l = sources.line_at(address);
    return l ? l->line : 0;
  };

  // Self costs per function, per (file, line).
  std::map<std::uint32_t, std::map<std::pair<std::string, unsigned>, LineCost>> self;
  std::uint64_t total_instructions = 0, total_cycles = 0, entry_cycles = 0, idle_cycles = 0;
  // The cached range lets consecutive addresses inside one function skip the source and symbol
  // lookups.
  std::uint32_t current = 0, current_end = 0;  // the function of the last address, while the next ones are in it
  for (const auto& [address, c] : counts) {
    if (address < current || address >= current_end) {
      current = sources.function_start(address);
      const ElfSymbol* s = image.symbol_containing(address);
      // The end comes from the ELF symbol with its Thumb bit cleared: value 0x08000101 with size
      // 0x20 gives an end of 0x08000120. Without a sized symbol the range ends one byte past the
      // address, so the next address is looked up again.
      current_end = s && s->size ? (s->value & ~1u) + s->size : address + 1;
    }
    LineCost& cost = self[current][{file_of(address), line_of(address)}];
    cost.instructions += c.issued;
    cost.cycles += c.cycles;
    total_instructions += c.issued;
    total_cycles += c.cycles;
  }
  // Exception-entry and idle cycles belong to no source line; they appear only in the totals and
  // in the two synthetic functions.
  for (const auto& c : contexts) {
    entry_cycles += c.exception_entry_cycles;
    idle_cycles += c.idle_cycles;
  }

  // Inclusive costs per context: a context's index is above its parent's.
  std::vector<LineCost> inclusive(contexts.size());
  // A parent's index is lower than its child's, so walking downward finishes each child's
  // inclusive sum before it is added to its parent; context 0 is the root and has no parent.
  for (std::size_t i = contexts.size(); i-- > 0;) {
    inclusive[i].instructions += contexts[i].instructions;
    inclusive[i].cycles += contexts[i].cycles;
    if (i > 0) {
      inclusive[contexts[i].parent].instructions += inclusive[i].instructions;
      inclusive[contexts[i].parent].cycles += inclusive[i].cycles;
    }
  }
  // Calls per caller function: (call site, callee) -> count and inclusive cost.
  std::map<std::uint32_t, std::map<std::pair<std::uint32_t, std::uint32_t>, std::pair<std::uint64_t, LineCost>>> calls;
  // Each non-root context is a call from the function that contains its call site to its own
  // function. Contexts that share the same site and callee are merged, and their call counts and
  // inclusive costs are added together.
  for (std::size_t i = 1; i < contexts.size(); ++i) {
    const auto& c = contexts[i];
    auto& call = calls[sources.function_start(c.call_site)][{c.call_site, c.function}];
    call.first += c.calls;
    call.second.instructions += inclusive[i].instructions;
    call.second.cycles += inclusive[i].cycles;
    self[sources.function_start(c.call_site)];  // a caller with no cost of its own still has its record
  }

  Names files, functions;
  out << "# callgrind format\nversion: 1\ncreator: board-sim\ncmd: " << image.path()
      << "\npositions: line\nevents: Ir Cycles\n"
      << "summary: " << total_instructions << ' ' << total_cycles + entry_cycles + idle_cycles << "\n\n";
  for (const auto& [function, lines] : self) {
    const std::string home = home_of(function);
    out << "fl=" << files(home) << "\nfn=" << functions(sources.function_name(function)) << '\n';
    // The current file starts as the function's home file, and a fi= line is written only when a
    // line or a call site lies in a different file.
    std::string at = home;
    for (const auto& [where, cost] : lines) {
      if (where.first != at) out << "fi=" << files(at = where.first) << '\n';
      out << where.second << ' ' << cost.instructions << ' ' << cost.cycles << '\n';
    }
    if (auto it = calls.find(function); it != calls.end())
      for (const auto& [key, call] : it->second) {
        const auto [site, callee] = key;
        const std::string site_file = file_of(site);
        if (site_file != at) out << "fi=" << files(at = site_file) << '\n';
        // calls= gives the count and the callee's source line; the line after it gives the call
        // site's line with the inclusive Ir and Cycles of those calls.
        out << "cfi=" << files(home_of(callee)) << "\ncfn=" << functions(sources.function_name(callee)) << '\n'
            << "calls=" << call.first << ' ' << line_of(callee) << '\n'
            << line_of(site) << ' ' << call.second.instructions << ' ' << call.second.cycles << '\n';
      }
    out << '\n';
  }
  out << "fl=" << files("[board]") << "\nfn=" << functions(kExceptionEntry) << "\n0 0 " << entry_cycles << "\n\n";
  out << "fl=" << files("[board]") << "\nfn=" << functions(kIdle) << "\n0 0 " << idle_cycles << '\n';
  out << "\ntotals: " << total_instructions << ' ' << total_cycles + entry_cycles + idle_cycles << '\n';
}

void write_folded(std::ostream& out, const SourceMap& sources, const BlockAccounting& accounting) {
  const auto& contexts = accounting.contexts();
  std::vector<std::string> stacks(contexts.size());
  std::map<std::string, std::uint64_t> folded;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    const auto& c = contexts[i];
    const std::string name = short_function_name(sources.function_name(c.function));
    // A parent's index is lower than its child's, so the parent's stack is already built when the
    // child extends it with ";name".
    stacks[i] = i == 0 ? name : stacks[c.parent] + ";" + name;
    // Only non-zero cycle counts produce lines; exception-entry and idle cycles become leaf frames
    // under their context, and the map sorts the stacks and merges identical stacks from different
    // contexts.
    if (c.cycles) folded[stacks[i]] += c.cycles;
    if (c.exception_entry_cycles) folded[stacks[i] + ";" + kExceptionEntry] += c.exception_entry_cycles;
    if (c.idle_cycles) folded[stacks[i] + ";" + kIdle] += c.idle_cycles;
  }
  for (const auto& [stack, cycles] : folded) out << stack << ' ' << cycles << '\n';
}

}  // namespace sim
