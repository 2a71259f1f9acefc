/*
 * Loads a 32-bit little-endian ARM ELF executable into an ElfImage and answers lookups on it.
 * Reader opens the path only if it is a regular file and reads just the byte ranges the headers
 * name, charging header, name and symbol reads against a metadata cap. load() checks the
 * identification bytes, then walks the program headers twice: first to bound and cross-check the
 * loadable segments before any contents are read, then to copy every header and read the PT_LOAD
 * bytes. Sections and symbols come last. The lookup methods scan these vectors linearly.
 */
#include "sim/analysis/elf_image.h"

#include <elf.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/analysis/hex.h"

namespace sim {
namespace {

// The file, opened only if it is a regular file, read piece by piece at the
// offsets the headers give: a huge or endless file costs nothing beyond what
// its headers describe, and those pieces are bounded by the limits below.
class Reader {
 public:
  // path_ keeps a reference to the caller's string, so a Reader must not outlive it; in load() it
  // is load's own argument.
  explicit Reader(const std::string& path) : path_(path) {
    // Checked before opening (opening a FIFO without a writer would block, a
    // device may act on open), and again on the descriptor, in case the path changed.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) fail(std::string("cannot open file: ") + std::strerror(errno));
    check_regular(st);
    // O_NONBLOCK keeps open() from waiting if the path became a FIFO after stat(); the fstat()
    // check below then refuses it. O_NOCTTY keeps a terminal from becoming the controlling
    // terminal.
    fd_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd_.fd < 0) fail(std::string("cannot open file: ") + std::strerror(errno));
    if (::fstat(fd_.fd, &st) != 0) fail(std::string("cannot read file: ") + std::strerror(errno));
    check_regular(st);
    // The size is taken once. read() bounds every request against it, and a file that shrinks
    // later is caught by pread() returning 0.
    size_ = static_cast<std::uint64_t>(st.st_size);
  }

  std::uint64_t size() const { return size_; }

  // `size` bytes at `offset`; "truncated <what>" if the file ends before.
  std::vector<std::uint8_t> read(std::uint64_t offset, std::uint64_t size, const char* what) const {
    if (size == 0) return {};
    // Written as a subtraction so offset + size cannot wrap. With size_ 8 and offset 10, the first
    // test fails; with offset 4 and size 6, 8 - 4 = 4 < 6 fails.
    if (offset > size_ || size_ - offset < size) fail(std::string("truncated ") + what);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    std::size_t done = 0;
    // pread() may return fewer bytes than asked, so the loop continues from `done` until the
    // buffer is full.
    while (done < bytes.size()) {
      const ssize_t n = ::pread(fd_.fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) fail(std::string("read error: ") + std::strerror(errno));
      if (n == 0) fail(std::string("truncated ") + what);  // the file shrank while being read
      done += static_cast<std::size_t>(n);
    }
    return bytes;
  }
  // Like read(), for headers, names and symbols: charged against kMaxMetadataBytes.
  std::vector<std::uint8_t> read_metadata(std::uint64_t offset, std::uint64_t size, const char* what) {
    // Subtracting from the cap cannot underflow, because metadata_read_ is only raised after this
    // test passes. The test runs before any bytes are read.
    if (size > ElfImage::kMaxMetadataBytes - metadata_read_)
      fail(std::string(what) + " (" + std::to_string(size) + " bytes) exceed the " +
           std::to_string(ElfImage::kMaxMetadataBytes >> 20) + " MiB allowed for headers and symbols");
    metadata_read_ += size;
    return read(offset, size, what);
  }
  template <typename T>
  T get(std::uint64_t offset, const char* what) const {
    const auto bytes = read(offset, sizeof(T), what);
    T value;
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
  }
  // No bounds check: callers read exactly count * sizeof(T) bytes and pass index < count.
  template <typename T>
  static T at(const std::vector<std::uint8_t>& table, std::size_t index) {
    T value;
    std::memcpy(&value, table.data() + index * sizeof(T), sizeof(T));
    return value;
  }
  // An index past the table gives an empty name. strnlen stops at the table's end, so a string
  // that lacks its terminating NUL is cut there instead of being read beyond.
  static std::string string_at(const std::vector<std::uint8_t>& table, std::uint32_t index) {
    if (index >= table.size()) return {};
    const auto* start = reinterpret_cast<const char*>(table.data() + index);
    return std::string(start, strnlen(start, table.size() - index));
  }
  [[noreturn]] void fail(const std::string& why) const { throw ElfError(path_ + ": " + why); }

 private:
  // Each failure message names the file type found, so a user can tell a directory from a device
  // or a FIFO.
  void check_regular(const struct stat& st) const {
    if (S_ISREG(st.st_mode)) return;
    const char* kind = S_ISDIR(st.st_mode)   ? "a directory"
                       : S_ISCHR(st.st_mode) ? "a character device"
                       : S_ISBLK(st.st_mode) ? "a block device"
                       : S_ISFIFO(st.st_mode) ? "a FIFO"
                       : S_ISSOCK(st.st_mode) ? "a socket"
                                              : "not a file";
    fail(std::string("not a regular file (") + kind + ")");
  }

  // Closed however the constructor ends.
  struct Descriptor {
    int fd = -1;
    Descriptor() = default;
    // Copying is deleted so that exactly one object owns and closes the descriptor. Because fd_ is
    // a fully built member, its destructor runs even when the constructor throws after open().
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  };

  const std::string& path_;
  Descriptor fd_;
  std::uint64_t size_ = 0;
  std::uint64_t metadata_read_ = 0;
};

// Unknown machines give nullptr, and the caller then prints the raw e_machine number.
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

// Refuses two ranges [start, start + size) that share a byte; `where` says
// which addresses they are ("where they are stored", "where they run").
void check_disjoint(std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges, const char* where, const Reader& in) {
  // After sorting by start, comparing neighbours is enough. Any range sorted between two
  // overlapping ranges starts inside the first of them and so overlaps it too. Callers leave out
  // empty ranges, so a + a_size - 1 never underflows.
  std::sort(ranges.begin(), ranges.end());
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    const auto& [a, a_size] = ranges[i - 1];
    const auto& [b, b_size] = ranges[i];
    // For a at 0x100 with size 0x10, b at 0x108 overlaps; b at 0x110 only touches a and passes.
    if (b < a + a_size)
      in.fail("loadable segments overlap " + std::string(where) + ": " + hex(a) + ".." + hex(a + a_size - 1) +
              " and " + hex(b) + ".." + hex(b + b_size - 1));
  }
}

}  // namespace

// vaddr and paddr stay as the caller set them, and entry_ stays 0. The overlap and size checks of
// load() are not applied here.
ElfImage ElfImage::from_contents(std::string path, std::string format, std::vector<ElfSegment> segments) {
  ElfImage image;
  image.path_ = std::move(path);
  image.format_ = std::move(format);
  for (ElfSegment& s : segments) {
    s.type = PT_LOAD;
    s.flags = PF_R | PF_X;
    s.memsz = static_cast<std::uint32_t>(s.data.size());
  }
  image.segments_ = std::move(segments);
  return image;
}

ElfImage ElfImage::load(const std::string& path) {
  Reader in(path);
  // The magic is checked first, so a non-ELF file fails before any larger read. The size test
  // gives "not an ELF file" instead of "truncated header" for files shorter than four bytes.
  if (in.size() < SELFMAG || std::memcmp(in.read(0, SELFMAG, "header").data(), ELFMAG, SELFMAG) != 0)
    in.fail("not an ELF file");
  const auto ident = in.read(0, EI_NIDENT, "header");
  if (ident[EI_CLASS] != ELFCLASS32) in.fail("not a 32-bit ELF file (a 64-bit or unknown class)");
  if (ident[EI_DATA] != ELFDATA2LSB) in.fail("not a little-endian ELF file");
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

  // With e_phnum 0 the entry size is not checked, and read_metadata returns an empty table for a
  // zero size.
  if (header.e_phnum != 0 && header.e_phentsize != sizeof(Elf32_Phdr)) in.fail("bad program header size");
  const auto program_headers =
      in.read_metadata(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf32_Phdr), "program headers");
  std::uint64_t stored = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> stored_at, runs_at;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = Reader::at<Elf32_Phdr>(program_headers, i);
    if (ph.p_type != PT_LOAD) continue;
    // The sums are 64-bit, so a segment may end exactly at 4 GiB. p_vaddr 0xFFFFF000 with p_memsz
    // 0x1000 gives 0x1'0000'0000 and passes; a p_memsz of 0x1001 fails.
    if (std::uint64_t{ph.p_paddr} + ph.p_filesz > 0x1'0000'0000 || std::uint64_t{ph.p_vaddr} + ph.p_memsz > 0x1'0000'0000)
      in.fail("loadable segment at " + hex(ph.p_vaddr) + " runs past the end of the address space");
    if (ph.p_filesz > ph.p_memsz)
      in.fail("loadable segment at " + hex(ph.p_vaddr) + " stores more bytes than it occupies");
    // Only file bytes count toward the flash limit; memory-only bytes such as zero-filled space do
    // not.
    stored += ph.p_filesz;
    if (ph.p_filesz != 0) stored_at.emplace_back(ph.p_paddr, ph.p_filesz);
    if (ph.p_memsz != 0) runs_at.emplace_back(ph.p_vaddr, ph.p_memsz);
  }
  // Checked before any contents are read.
  if (stored > kMaxLoadableBytes)
    in.fail("loadable contents of " + std::to_string(stored) + " bytes do not fit the " +
            std::to_string(kMaxLoadableBytes / 1024) + " KiB flash");
  check_disjoint(stored_at, "where they are stored", in);
  check_disjoint(runs_at, "where they run", in);
  // Every program header is kept in file order, including non-loadable ones, which have empty
  // data.
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    const auto ph = Reader::at<Elf32_Phdr>(program_headers, i);
    ElfSegment segment;
    segment.type = ph.p_type;
    segment.flags = ph.p_flags;
    segment.vaddr = ph.p_vaddr;
    segment.paddr = ph.p_paddr;
    segment.memsz = ph.p_memsz;
    if (ph.p_type == PT_LOAD) segment.data = in.read(ph.p_offset, ph.p_filesz, "segment contents");
    image.segments_.push_back(std::move(segment));
  }
  // A file whose loadable segments all have p_filesz 0 ends up here.
  if (stored == 0) in.fail("no loadable segment with contents");

  if (header.e_shnum != 0) {
    if (header.e_shentsize != sizeof(Elf32_Shdr)) in.fail("bad section header size");
    const auto table =
        in.read_metadata(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf32_Shdr), "section headers");
    std::vector<Elf32_Shdr> headers;
    for (unsigned i = 0; i < header.e_shnum; ++i) headers.push_back(Reader::at<Elf32_Shdr>(table, i));
    std::vector<std::uint8_t> names;
    // If the name-table index is out of range or does not point at a string table, `names` stays
    // empty and every section gets an empty name.
    if (header.e_shstrndx < headers.size() && headers[header.e_shstrndx].sh_type == SHT_STRTAB)
      names = in.read_metadata(headers[header.e_shstrndx].sh_offset, headers[header.e_shstrndx].sh_size, "section names");
    for (const auto& sh : headers)
      image.sections_.push_back({Reader::string_at(names, sh.sh_name), sh.sh_type, sh.sh_flags, sh.sh_addr, sh.sh_size});

    for (const auto& sh : headers) {
      if (sh.sh_type != SHT_SYMTAB) continue;
      if (sh.sh_link >= headers.size()) in.fail("symbol table without string table");
      // An sh_entsize of 0 gives count 0 rather than a division by zero, and the entry size is
      // then not checked.
      const std::uint32_t count = sh.sh_entsize ? sh.sh_size / sh.sh_entsize : 0;
      if (count != 0 && sh.sh_entsize != sizeof(Elf32_Sym)) in.fail("bad symbol entry size");
      const auto symbols = in.read_metadata(sh.sh_offset, std::uint64_t{count} * sizeof(Elf32_Sym), "symbols");
      const auto& strtab = headers[sh.sh_link];
      const auto strings = in.read_metadata(strtab.sh_offset, strtab.sh_size, "symbol names");
      // Index 0 of an ELF symbol table is the reserved null symbol, so it is skipped.
      for (std::uint32_t i = 1; i < count; ++i) {
        const auto sym = Reader::at<Elf32_Sym>(symbols, i);
        image.symbols_.push_back({Reader::string_at(strings, sym.st_name), sym.st_value, sym.st_size,
                                  static_cast<std::uint8_t>(ELF32_ST_TYPE(sym.st_info)),
                                  static_cast<std::uint8_t>(ELF32_ST_BIND(sym.st_info)), sym.st_shndx});
      }
    }
  }
  return image;
}

const ElfSymbol* ElfImage::find_symbol(const std::string& name) const {
  const ElfSymbol* found = nullptr;
  for (const auto& s : symbols_) {
    if (s.name != name) continue;
    // The first non-local match is returned at once. Otherwise the first local match is returned,
    // or nullptr if none matched.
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

const ElfSymbol* ElfImage::symbol_containing(std::uint32_t address) const {
  for (const auto& s : symbols_) {
    if (s.type != STT_FUNC && s.type != STT_OBJECT) continue;
    // Undefined and absolute symbols (a library's placeholder for a function it
    // left out, say) are no location in the image.
    if (s.section == SHN_UNDEF || s.section >= SHN_LORESERVE) continue;
    // For functions, bit 0 (the Thumb bit) is cleared, and a size of 0 counts as 1. For example,
    // value 0x08000101 with size 0x20 holds 0x08000100 through 0x0800011F. The subtraction form
    // avoids overflow near the top of the address space.
    const std::uint32_t start = s.type == STT_FUNC ? (s.value & ~1u) : s.value;
    if (address >= start && address - start < std::max<std::uint32_t>(s.size, 1)) return &s;
  }
  return nullptr;
}

// Each byte is looked up by its load address (paddr) in the segments' file data, and the first
// segment that holds it wins. This takes size × segments steps. A size of 0 returns an empty
// vector.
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

// The bytes are taken as little-endian: 78 56 34 12 gives 0x12345678.
std::optional<std::uint32_t> ElfImage::read_word(std::uint32_t address) const {
  const auto bytes = read_stored(address, 4);
  if (!bytes) return std::nullopt;
  return std::uint32_t{(*bytes)[0]} | std::uint32_t{(*bytes)[1]} << 8 | std::uint32_t{(*bytes)[2]} << 16 |
         std::uint32_t{(*bytes)[3]} << 24;
}

}  // namespace sim
