/*
 * Builds an address-to-source index from the image's DWARF data with libdw. The constructor walks
 * each compilation unit once: its line table becomes sorted address rows, and its subprogram and
 * inlined-subroutine entries become functions. Every path is interned into files_ through resolve
 * and file_index. Afterwards, line_at binary-searches the rows and function_file scans the
 * functions, while function_name and function_start use the image's ELF symbols instead.
 */
#include "sim/observe/source_map.h"

#include <cxxabi.h>
#include <dwarf.h>
#include <elf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <unordered_map>

#include "sim/analysis/elf_image.h"
#include "sim/analysis/hex.h"

namespace sim {
namespace {

// Releases the libdw session and then the descriptor on every way out of the constructor,
// including the early return without debug information and any throw.
struct DwarfHandle {
  int fd = -1;
  Dwarf* dwarf = nullptr;
  ~DwarfHandle() {
    if (dwarf) dwarf_end(dwarf);
    if (fd >= 0) close(fd);
  }
};

// Joins a relative path onto the compilation directory and normalises it, so "../src/a.c" under
// "/w/build" becomes "/w/src/a.c"; with no directory a relative path stays relative.
std::string absolute(const char* path, const std::string& comp_dir) {
  std::filesystem::path p(path);
  if (p.is_relative() && !comp_dir.empty()) p = std::filesystem::path(comp_dir) / p;
  return p.lexically_normal().string();
}

// Prefers the linkage name, demangled, looked up through abstract origins and specifications by
// dwarf_attr_integrate; otherwise the plain name, or an empty string, which later keeps the
// function out of functions_.
std::string die_name(Dwarf_Die* die) {
  Dwarf_Attribute attr;
  for (int at : {DW_AT_linkage_name, DW_AT_MIPS_linkage_name})
    if (dwarf_attr_integrate(die, at, &attr))
      if (const char* s = dwarf_formstring(&attr)) return demangle(s);
  const char* name = dwarf_diename(die);
  return name ? name : "";
}

std::string unit_directory(Dwarf_CU* unit) {
  Dwarf_Die cu;
  Dwarf_Attribute attr;
  if (unit && dwarf_cu_die(unit, &cu, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) &&
      dwarf_attr(&cu, DW_AT_comp_dir, &attr))
    if (const char* s = dwarf_formstring(&attr)) return s;
  return "";
}

}  // namespace

std::string demangle(const std::string& name) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, freed here by the unique_ptr; a name it cannot
  // demangle, such as a plain C name, comes back unchanged.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : name;
}

SourceMap::SourceMap(const ElfImage& image, bool read_lines) : image_(image) {
  // With read_lines false the tables stay empty and only the symbol-based queries give answers.
  if (!read_lines) return;
  DwarfHandle h;
  h.fd = open(image.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (h.fd < 0) throw std::runtime_error(image.path() + ": " + std::strerror(errno));
  h.dwarf = dwarf_begin(h.fd, DWARF_C_READ);
  if (!h.dwarf) return;  // no debug information: no lines, no functions

  Dwarf_Off offset = 0, next = 0;
  std::size_t header = 0;
  while (dwarf_nextcu(h.dwarf, offset, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(h.dwarf, offset + header, &cu)) {
      std::string comp_dir;
      Dwarf_Attribute attr;
      if (dwarf_attr(&cu, DW_AT_comp_dir, &attr))
        if (const char* s = dwarf_formstring(&attr)) comp_dir = s;

      Dwarf_Lines* lines = nullptr;
      std::size_t count = 0;
      std::unordered_map<const char*, std::uint32_t> unit_files;
      if (dwarf_getsrclines(&cu, &lines, &count) == 0) {
        for (std::size_t i = 0; i + 1 < count; ++i) {
          Dwarf_Line* line = dwarf_onesrcline(lines, i);
          Dwarf_Line* after = dwarf_onesrcline(lines, i + 1);
          bool end = false;
          dwarf_lineendsequence(line, &end);
          Dwarf_Addr start = 0, stop = 0;
          int number = 0;
          if (end || dwarf_lineaddr(line, &start) != 0 || dwarf_lineaddr(after, &stop) != 0 || stop <= start ||
              dwarf_lineno(line, &number) != 0 || number <= 0)
            continue;
          const char* file = dwarf_linesrc(line, nullptr, nullptr);
          if (!file) continue;
          // The unit's file names stay put while it is read: each is made absolute once.
          auto [known, fresh] = unit_files.try_emplace(file, 0);
          if (fresh) known->second = resolve(file, comp_dir);
          rows_.push_back(Row{static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop),
                              SourceLine{known->second, static_cast<unsigned>(number)}});
        }
      }

      // Functions: every subprogram with code, and every inlined instance.
      std::vector<Dwarf_Die> pending{cu};
      // Depth-first walk over every DIE of the unit, since children are pushed for every DIE, so
      // subprograms nested in namespaces or classes and inlined instances inside functions are
      // reached too.
      while (!pending.empty()) {
        Dwarf_Die die = pending.back();
        pending.pop_back();
        const int tag = dwarf_tag(&die);
        if (tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) {
          SourceFunction f;
          ptrdiff_t at = 0;
          Dwarf_Addr base = 0, start = 0, stop = 0;
          // dwarf_ranges returns a positive offset while ranges remain; empty ranges are dropped,
          // and a DIE left without any ranges is not recorded.
          while ((at = dwarf_ranges(&die, at, &base, &start, &stop)) > 0)
            if (stop > start) f.ranges.emplace_back(static_cast<std::uint32_t>(start), static_cast<std::uint32_t>(stop));
          Dwarf_Addr entry = 0;
          if (!f.ranges.empty()) {
            f.entry = dwarf_entrypc(&die, &entry) == 0 ? static_cast<std::uint32_t>(entry) : f.ranges.front().first;
            f.name = die_name(&die);
            f.inlined = tag == DW_TAG_inlined_subroutine;
            int decl = 0;
            if (dwarf_decl_line(&die, &decl) == 0) f.line = static_cast<unsigned>(decl);
            // The declaration may be in another unit (an abstract origin): its paths are relative to that unit's directory.
            const char* file = dwarf_decl_file(&die);
            Dwarf_Attribute decl_attr;
            if (file && dwarf_attr_integrate(&die, DW_AT_decl_file, &decl_attr)) {
              f.file = resolve(file, unit_directory(decl_attr.cu));
              // A function is kept only with a declaration file, a non-empty name and a line above
              // 0.
              if (!f.name.empty() && f.line > 0) functions_.push_back(std::move(f));
            }
          }
        }
        Dwarf_Die child;
        if (dwarf_child(&die, &child) == 0) {
          do pending.push_back(child);
          while (dwarf_siblingof(&child, &child) == 0);
        }
      }
    }
    offset = next;
  }
  // line_at's binary search depends on this order by start address.
  std::sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) { return a.start < b.start; });
}

std::uint32_t SourceMap::resolve(const char* file, const std::string& directory) {
  // Cached by the pair of raw name and directory; different pairs that normalise to the same path
  // still share one index through file_index.
  auto [it, fresh] = resolved_.try_emplace({file, directory}, 0);
  if (fresh) it->second = file_index(absolute(file, directory));
  return it->second;
}

std::uint32_t SourceMap::file_index(const std::string& path) {
  const auto it = std::find(files_.begin(), files_.end(), path);
  if (it != files_.end()) return static_cast<std::uint32_t>(it - files_.begin());
  files_.push_back(path);
  return static_cast<std::uint32_t>(files_.size() - 1);
}

const SourceLine* SourceMap::line_at(std::uint32_t address) const {
  // Finds the last row starting at or before the address, then checks that it still covers it:
  // with rows [0x100, 0x108) and [0x110, 0x118), 0x104 gives the first row's line and 0x10A gives
  // null.
  auto it = std::upper_bound(rows_.begin(), rows_.end(), address, [](std::uint32_t a, const Row& r) { return a < r.start; });
  if (it == rows_.begin()) return nullptr;
  --it;
  return address < it->end ? &it->where : nullptr;
}

std::string SourceMap::function_name(std::uint32_t address) const {
  const ElfSymbol* s = image_.symbol_containing(address);
  if (s && s->type == STT_FUNC && !s->name.empty()) return demangle(s->name);
  return hex(address);
}

const std::string* SourceMap::function_file(std::uint32_t entry) const {
  // Inlined instances are skipped, so only an out-of-line function with exactly this entry
  // supplies its declaration file before the line table is tried.
  for (const SourceFunction& f : functions_)
    if (!f.inlined && f.entry == entry) return &files_[f.file];
  const SourceLine* l = line_at(entry);
  return l ? &files_[l->file] : nullptr;
}

std::uint32_t SourceMap::function_start(std::uint32_t address) const {
  const ElfSymbol* s = image_.symbol_containing(address);
  // Clears bit 0 of the symbol's value, so a value of 0x08000125 gives 0x08000124; without a
  // function symbol the address is returned as is.
  if (s && s->type == STT_FUNC) return s->value & ~1u;
  return address;
}

}  // namespace sim
