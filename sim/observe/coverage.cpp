/*
 * Builds an lcov tracefile from a run's BlockAccounting in two phases: first it gathers a
 * FileRecord per source-file index, then it prints one record per file. Line counts come from
 * walking the flash contents instruction by instruction over the image's code ranges and mapping
 * each address through the SourceMap. Branch outcomes come from the conditional instructions found
 * in the same flash. Function entries come from the SourceMap's function list.
 */
#include "sim/observe/coverage.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/analysis/thumb_store.h"

namespace sim {
namespace {

// Ordered maps, so every section comes out sorted by line; `branches` and `reached` grow together,
// so the same index names the same instruction.
struct FileRecord {
  std::map<unsigned, std::uint64_t> lines;  // line -> executions
  std::map<unsigned, std::vector<BlockAccounting::Condition>> branches;  // line -> per conditional instruction (address order)
  std::map<unsigned, std::vector<bool>> reached;  // alongside branches: the instruction ran at all
  std::map<std::string, std::pair<unsigned, std::uint64_t>> functions;  // name -> (line, entries)
};

}  // namespace

void write_lcov(std::ostream& out, const ElfImage& image, const SourceMap& sources, const BlockAccounting& accounting) {
  const auto counts = accounting.instruction_counts();
  const auto conditions = accounting.conditions();
  const auto code = code_ranges(image);
  const auto flash = accounting.flash();
  const std::uint32_t base = accounting.flash_base();
  // Keyed by the SourceMap's file index, which is printed through sources.files().
  std::map<std::uint32_t, FileRecord> files;

  // Lines: every instruction of the code at its line; a line ran as often as its most-run instruction.
  for (const auto& [start, end] : code)
    for (std::uint32_t at = start; at + 2 <= end && at - base + 2 <= flash.size();) {
      // The loop condition keeps both halfword reads inside `flash`. The first halfword alone
      // decides the width, so `at` stays on instruction starts: a narrow one at 0x08000100 leads
      // to 0x08000102, a wide one to 0x08000104.
      const auto first = static_cast<std::uint16_t>(flash[at - base] | flash[at - base + 1] << 8);
      if (const SourceLine* where = sources.line_at(at)) {
        // operator[] creates the line at 0 even if no instruction of it ran, so a line with code
        // but no executions still gets a DA entry.
        auto& runs = files[where->file].lines[where->line];
        if (auto it = counts.find(at); it != counts.end()) runs = std::max(runs, it->second.executions);
      }
      at += is_wide(first) ? 4 : 2;
    }

  for (const ConditionalInstruction& c : conditional_instructions(flash, base, code)) {
    const SourceLine* where = sources.line_at(c.address);
    if (!where) continue;
    FileRecord& f = files[where->file];
    const auto it = conditions.find(c.address);
    // An instruction with no recorded condition gets a default Condition and is marked not
    // reached, which is printed as '-'.
    f.branches[where->line].push_back(it != conditions.end() ? it->second : BlockAccounting::Condition{});
    f.reached[where->line].push_back(it != conditions.end() && it->second.taken + it->second.not_taken > 0);
  }

  for (const SourceFunction& fn : sources.functions()) {
    // Entered as often as its entry ran; an inlined instance whose entry is
    // not an instruction start (or was skipped in an IT block) as its most-run instruction.
    std::uint64_t entries = 0;
    if (auto it = counts.find(fn.entry); it != counts.end()) entries = it->second.executions;
    // Only an inlined function whose entry count is 0 falls back to its ranges.
    if (entries == 0 && fn.inlined)
      for (const auto& [start, end] : fn.ranges)
        for (auto it = counts.lower_bound(start); it != counts.end() && it->first < end; ++it)
          entries = std::max(entries, it->second.executions);
    // try_emplace keeps the line of the first instance of a name; the entries of later instances
    // with that name are added to it.
    auto& [line, total] = files[fn.file].functions.try_emplace(fn.name, fn.line, 0).first->second;
    total += entries;
  }

  for (const auto& [file, f] : files) {
    // A file that has only branch data has no record at all.
    if (f.lines.empty() && f.functions.empty()) continue;
    out << "TN:\nSF:" << sources.files()[file] << '\n';
    std::vector<std::pair<unsigned, std::string>> by_line;
    for (const auto& [name, fn] : f.functions) by_line.emplace_back(fn.first, name);
    std::sort(by_line.begin(), by_line.end());
    for (const auto& [line, name] : by_line) out << "FN:" << line << ',' << name << '\n';
    std::size_t hit = 0;
    for (const auto& [line, name] : by_line) {
      const std::uint64_t n = f.functions.at(name).second;
      out << "FNDA:" << n << ',' << name << '\n';
      hit += n > 0;
    }
    out << "FNF:" << by_line.size() << "\nFNH:" << hit << '\n';
    std::size_t branches = 0, taken = 0;
    for (const auto& [line, list] : f.branches)
      for (std::size_t i = 0; i < list.size(); ++i) {
        const bool ran = f.reached.at(line)[i];
        const std::uint64_t outcome[2] = {list[i].taken, list[i].not_taken};
        for (int b = 0; b < 2; ++b) {
          out << "BRDA:" << line << ',' << i << ',' << b << ',';
          if (ran) out << outcome[b];
          else out << '-';
          out << '\n';
          ++branches;
          taken += ran && outcome[b] > 0;
        }
      }
    out << "BRF:" << branches << "\nBRH:" << taken << '\n';
    std::size_t lines_hit = 0;
    for (const auto& [line, runs] : f.lines) {
      out << "DA:" << line << ',' << runs << '\n';
      lines_hit += runs > 0;
    }
    out << "LF:" << f.lines.size() << "\nLH:" << lines_hit << "\nend_of_record\n";
  }
}

}  // namespace sim
