/*
 * Loads a 32-bit little-endian ARM executable ELF file into memory and keeps its program segments,
 * named sections and symbols for lookups. ElfImage::load reads the whole file into a Reader, which
 * bounds-checks every header, slice and string it hands out and turns any shortfall into an
 * ElfError naming the file. The checks run in a fixed order before any table is walked: magic,
 * class, byte order, machine and type. Then come segments, sections and symbol tables. The lookups
 * only read what load filled in, and read_stored and read_word serve bytes at load addresses
 * straight from the file's contents.
 */
#include "sim/elf_image.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

namespace sim {
namespace {

// Bounds-checked view over the file's bytes. path_ refers to the caller's string, so a Reader must
// not outlive the path passed to it; here it lives only inside load.
class Reader {
 public:
  Reader(const std::string& path, std::vector<std::uint8_t> bytes) : path_(path), bytes_(std::move(bytes)) {}

  template <typename T>
  T get(std::uint64_t offset, const char* what) const {
    T value;
    // Subtracting rather than adding offset and size keeps a huge offset taken from a header from
    // wrapping around. With 100 bytes, offset 98 and a 4-byte T, the test gives 2 < 4 and fails.
    if (offset > bytes_.size() || bytes_.size() - offset < sizeof(T)) fail(std::string("truncated ") + what);
    std::memcpy(&value, bytes_.data() + offset, sizeof(T));
    return value;
  }
  std::vector<std::uint8_t> slice(std::uint64_t offset, std::uint64_t size, const char* what) const {
    if (offset > bytes_.size() || bytes_.size() - offset < size) fail(std::string("truncated ") + what);
    return {bytes_.begin() + static_cast<std::ptrdiff_t>(offset),
            bytes_.begin() + static_cast<std::ptrdiff_t>(offset + size)};
  }
  // An index past the table gives an empty name. strnlen stops at the table's end, so a name
  // without its terminating zero is cut there.
  std::string string_at(const std::vector<std::uint8_t>& table, std::uint32_t index) const {
    if (index >= table.size()) return {};
    const auto* start = reinterpret_cast<const char*>(table.data() + index);
    return std::string(start, strnlen(start, table.size() - index));
  }
  std::size_t size() const { return bytes_.size(); }
  [[noreturn]] void fail(const std::string& why) const { throw ElfError(path_ + ": " + why); }

 private:
  const std::string& path_;
  std::vector<std::uint8_t> bytes_;
};

// Used only to word the wrong-machine error. An unlisted machine gives nullptr, and the message
// then shows the raw e_machine number.
const char* machine_name(std::uint16_t machine) {
  switch (machine) {
    case EM_386: return "x86";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_RISCV: return "RISC-V";
    case EM_MIPS: return "MIPS";
    case EM_PPC: return "PowerPC";
    default: return nullptr;
  }
}

}  // namespace

ElfImage ElfImage::load(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) throw ElfError(path + ": cannot open file: " + std::strerror(errno));
  // The whole file is read at once, and all later parsing works on this copy.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (file.bad()) throw ElfError(path + ": read error");
  Reader in(path, std::move(bytes));

  // The magic is compared before class and byte order are read, so a short or foreign file gets
  // the plainest message.
  if (in.size() < EI_NIDENT || std::memcmp(in.slice(0, SELFMAG, "header").data(), ELFMAG, SELFMAG) != 0)
    in.fail("not an ELF file");
  const auto ident = in.slice(0, EI_NIDENT, "header");
  if (ident[EI_CLASS] != ELFCLASS32) in.fail("not a 32-bit ELF file (a 64-bit or unknown class)");
  if (ident[EI_DATA] != ELFDATA2LSB) in.fail("not a little-endian ELF file");
  // Read only after the class and byte-order checks, which make the Elf32 layout and host-order
  // fields valid to use.
  const auto header = in.get<Elf32_Ehdr>(0, "ELF header");
  if (header.e_machine != EM_ARM) {
    const char* name = machine_name(header.e_machine);
    in.fail(std::string("ELF file for another machine (") +
            (name ? name : "e_machine " + std::to_string(header.e_machine)) + "), not ARM");
  }
  if (header.e_type != ET_EXEC) in.fail("not an executable (relocatable object or shared library?)");

  ElfImage image;
  image.path_ = path;
  image.entry_ = header.e_entry;

  // The entry size is checked only when entries exist. A file with no program headers passes here
  // and fails at the loadable-segment check below.
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf32_Phdr)) in.fail("bad program header size");
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = in.get<Elf32_Phdr>(header.e_phoff + std::uint64_t{i} * sizeof(Elf32_Phdr), "program header");
    ElfSegment segment;
    segment.type = ph.p_type;
    segment.flags = ph.p_flags;
    segment.vaddr = ph.p_vaddr;
    segment.paddr = ph.p_paddr;
    segment.memsz = ph.p_memsz;
    // Only load segments keep file bytes, p_filesz of them. memsz records the larger in-memory
    // size, and the tail past the data has no stored bytes.
    if (ph.p_type == PT_LOAD) segment.data = in.slice(ph.p_offset, ph.p_filesz, "segment contents");
    image.segments_.push_back(std::move(segment));
  }
  // At least one load segment must carry file bytes; load segments with zero p_filesz do not
  // count.
  bool loadable = false;
  for (const auto& s : image.segments_) loadable = loadable || (s.type == PT_LOAD && !s.data.empty());
  if (!loadable) in.fail("no loadable segment with contents");

  if (header.e_shnum != 0) {
    if (header.e_shentsize != sizeof(Elf32_Shdr)) in.fail("bad section header size");
    std::vector<Elf32_Shdr> headers;
    for (unsigned i = 0; i < header.e_shnum; ++i)
      headers.push_back(in.get<Elf32_Shdr>(header.e_shoff + std::uint64_t{i} * sizeof(Elf32_Shdr), "section header"));
    std::vector<std::uint8_t> names;
    // Section names come from the header-string table only when its index is in range and it is a
    // string table; otherwise every section name is empty.
    if (header.e_shstrndx < headers.size() && headers[header.e_shstrndx].sh_type == SHT_STRTAB)
      names = in.slice(headers[header.e_shstrndx].sh_offset, headers[header.e_shstrndx].sh_size, "section names");
    for (const auto& sh : headers)
      image.sections_.push_back({in.string_at(names, sh.sh_name), sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_size});

    for (const auto& sh : headers) {
      if (sh.sh_type != SHT_SYMTAB) continue;
      if (sh.sh_link >= headers.size()) in.fail("symbol table without string table");
      const auto& strtab = headers[sh.sh_link];
      const auto strings = in.slice(strtab.sh_offset, strtab.sh_size, "symbol names");
      // An entry size of zero yields no symbols rather than a division by zero.
      const std::uint32_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
      if (count != 0 && sh.sh_entsize != sizeof(Elf32_Sym)) in.fail("bad symbol entry size");
      // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol. Every
      // symbol table present is appended to the one list.
      for (std::uint32_t i = 1; i < count; ++i) {
        const auto sym = in.get<Elf32_Sym>(sh.sh_offset + std::uint64_t{i} * sizeof(Elf32_Sym), "symbol");
        image.symbols_.push_back({in.string_at(strings, sym.st_name), sym.st_value, sym.st_size,
                                  static_cast<std::uint8_t>(ELF32_ST_TYPE(sym.st_info)),
                                  static_cast<std::uint8_t>(ELF32_ST_BIND(sym.st_info)), sym.st_shndx});
      }
    }
  }
  return image;
}

// A non-local match returns at once, even after an earlier local one. Failing that, the answer is
// the first local in table order, or nullptr if there is none.
const ElfSymbol* ElfImage::find_symbol(const std::string& name) const {
  const ElfSymbol* found = nullptr;
  for (const auto& s : symbols_) {
    if (s.name != name) continue;
    if (s.bind != STB_LOCAL) return &s;  // a global definition wins over a local one
    if (!found) found = &s;
  }
  return found;
}

const ElfSection* ElfImage::find_section(const std::string& name) const {
  for (const auto& s : sections_)
    if (s.name == name) return &s;
  return nullptr;
}

// Only function and object symbols are tried, and the first match in table order wins. A
// function's start has bit 0 cleared, since that bit marks Thumb code. A zero-size symbol still
// covers its own address, so 0x08000101 of size 0 covers only 0x08000100.
const ElfSymbol* ElfImage::symbol_containing(std::uint32_t address) const {
  for (const auto& s : symbols_) {
    if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
    const std::uint32_t start = s.type == STT_FUNC ? (s.value & ~1u) : s.value;
    if (address >= start && address - start < std::max<std::uint32_t>(s.size, 1)) return &s;
  }
  return nullptr;
}

// Each byte is looked up by physical (load) address in the load segments' file bytes. One byte
// outside every segment's stored data, such as a .bss tail, makes the whole read nullopt. A size
// of 0 returns an empty vector.
std::optional<std::vector<std::uint8_t>> ElfImage::read_stored(std::uint32_t address, std::uint32_t size) const {
  std::vector<std::uint8_t> out(size);
  for (std::uint32_t i = 0; i < size; ++i) {
    const std::uint32_t at = address + i;
    bool found = false;
    for (const auto& s : segments_) {
      if (s.type == PT_LOAD && at >= s.paddr && at - s.paddr < s.data.size()) {
        out[i] = s.data[at - s.paddr];
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return out;
}

std::optional<std::uint32_t> ElfImage::read_word(std::uint32_t address) const {
  const auto bytes = read_stored(address, 4);
  if (!bytes) return std::nullopt;
  // Assembled least significant byte first, matching the little-endian check in load: bytes 01 02
  // 03 04 give 0x04030201.
  return std::uint32_t{(*bytes)[0]} | std::uint32_t{(*bytes)[1]} << 8 | std::uint32_t{(*bytes)[2]} << 16 |
         std::uint32_t{(*bytes)[3]} << 24;
}

}  // namespace sim
