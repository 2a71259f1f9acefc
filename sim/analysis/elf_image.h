// A small reader for 32-bit little-endian ARM ELF executables: program
// segments, section headers and the symbol table. Stand-alone (no engine,
// no device model) so that tests of the built image can use it too.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

// Raised by ElfImage::load with a one-line message naming the file and the problem.
class ElfError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ElfSegment {
  std::uint32_t type = 0;    // PT_LOAD, ...
  std::uint32_t flags = 0;   // PF_R | PF_W | PF_X
  std::uint32_t vaddr = 0;   // where the segment runs
  std::uint32_t paddr = 0;   // where it is stored (the load address)
  std::uint32_t memsz = 0;
  std::vector<std::uint8_t> data;  // the file bytes (p_filesz of them)
};

struct ElfSection {
  std::string name;
  std::uint32_t type = 0;   // SHT_PROGBITS, SHT_NOBITS, ...
  std::uint32_t flags = 0;  // SHF_ALLOC, ...
  std::uint32_t addr = 0;
  std::uint32_t size = 0;
};

struct ElfSymbol {
  std::string name;
  std::uint32_t value = 0;  // for Thumb functions with bit 0 set, as stored
  std::uint32_t size = 0;
  std::uint8_t type = 0;    // STT_NOTYPE, STT_OBJECT, STT_FUNC, ...
  std::uint8_t bind = 0;    // STB_LOCAL, STB_GLOBAL, STB_WEAK
  std::uint16_t section = 0;  // section index (SHN_UNDEF, SHN_ABS, ...)
};

class ElfImage {
 public:
  // What a loadable image may store: the device's flash.
  static constexpr std::uint64_t kMaxLoadableBytes = 128 * 1024;
  // What is read besides the contents: program and section headers, section
  // names, symbol tables and their names. Far above any firmware's (a few KiB
  // to a few hundred with debug symbols); debug sections are never read.
  static constexpr std::uint64_t kMaxMetadataBytes = 16 * 1024 * 1024;

  // Reads and checks `path`: a regular file, an ELF file, 32-bit,
  // little-endian, for ARM, an executable with at least one loadable segment,
  // whose loadable segments do not overlap and store at most
  // kMaxLoadableBytes. Only the parts the headers describe are read, the
  // magic first. Throws ElfError otherwise.
  static ElfImage load(const std::string& path);
  // An image from contents read elsewhere (a flat binary, an Intel HEX file):
  // `segments` as loadable segments, no sections and no symbols. `format`
  // names where they came from ("binary", "Intel HEX").
  static ElfImage from_contents(std::string path, std::string format, std::vector<ElfSegment> segments);

  const std::string& path() const { return path_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<ElfSegment>& segments() const { return segments_; }  // every program header
  const std::vector<ElfSection>& sections() const { return sections_; }
  const std::vector<ElfSymbol>& symbols() const { return symbols_; }  // .symtab; empty if stripped
  bool has_symbols() const { return !symbols_.empty(); }
  const std::string& format() const { return format_; }  // "ELF", "binary" or "Intel HEX"

  const ElfSymbol* find_symbol(const std::string& name) const;
  const ElfSection* find_section(const std::string& name) const;
  // The function or object symbol of a section whose [value, value+size)
  // holds `address` (Thumb bit ignored; a symbol without a size holds its own
  // address), for naming addresses in reports.
  const ElfSymbol* symbol_containing(std::uint32_t address) const;
  // `size` bytes at load address `address` from the file contents of the
  // loadable segments; nullopt if any byte is not stored in the image.
  std::optional<std::vector<std::uint8_t>> read_stored(std::uint32_t address, std::uint32_t size) const;
  std::optional<std::uint32_t> read_word(std::uint32_t address) const;

 private:
  std::string path_;
  std::string format_ = "ELF";
  std::uint32_t entry_ = 0;
  std::vector<ElfSegment> segments_;
  std::vector<ElfSection> sections_;
  std::vector<ElfSymbol> symbols_;
};

}  // namespace sim
