// The ELF loader against hostile paths and malformed headers: special files,
// huge sparse files, overlapping segments, an erased reset vector. board-sim
// runs as a child so that its exit status, its stderr and its peak memory can
// be checked together.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim/analysis/elf_image.h"
#include "sim/analysis/image_file.h"
#include "tests/sim/test_images.h"
#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/process.h"

namespace {

using sim_test::image;
using test_support::board_sim;
using test_support::read_file;
namespace fs = std::filesystem;

class Loader : public test_support::ScratchTest {
 protected:
  // A 1 GiB sparse file that starts with `head`.
  fs::path sparse(const std::string& name, const std::string& head) const {
    const fs::path path = file(name);
    std::ofstream(path, std::ios::binary) << head;
    fs::resize_file(path, std::uintmax_t{1} << 30);
    return path;
  }

  // An ELF file's bytes with one 32-bit field changed.
  static std::string patched(std::string bytes, std::size_t offset, std::uint32_t value) {
    return bytes.replace(offset, sizeof value, reinterpret_cast<const char*>(&value), sizeof value);
  }
  static std::size_t phdr_field(unsigned index, std::size_t field) {
    return sizeof(Elf32_Ehdr) + index * sizeof(Elf32_Phdr) + field;
  }
};

TEST_F(Loader, SpecialAndHugeFilesAreRefusedAtOnceWithoutReadingThem) {
  const fs::path fifo = file("fifo");  // no writer: opening it to read would block
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string elf = read_file(image("idle"));
  ASSERT_GT(elf.size(), sizeof(Elf32_Ehdr) + 2 * sizeof(Elf32_Phdr));
  Elf32_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);

  // An ELF whose first segment claims most of the 1 GiB file.
  const std::string huge_segment = patched(patched(elf, phdr_field(0, offsetof(Elf32_Phdr, p_filesz)), 0x3000'0000),
                                           phdr_field(0, offsetof(Elf32_Phdr, p_memsz)), 0x3000'0000);
  // An ELF whose symbol table claims most of it.
  std::string huge_symbols;
  for (unsigned i = 0; i < header.e_shnum; ++i) {
    const std::size_t at = header.e_shoff + i * sizeof(Elf32_Shdr);
    Elf32_Shdr section;
    std::memcpy(&section, elf.data() + at, sizeof section);
    if (section.sh_type == SHT_SYMTAB) huge_symbols = patched(elf, at + offsetof(Elf32_Shdr, sh_size), 0x3000'0000);
  }
  ASSERT_FALSE(huge_symbols.empty());
  std::ofstream(file("empty"), std::ios::binary).flush();

  const struct {
    std::string name;
    fs::path path;
    std::string message;
  } cases[] = {
      {"directory", scratch_.path(), "not a regular file (a directory)"},
      {"/dev/zero", "/dev/zero", "/dev/zero: not a regular file (a character device)"},
      {"FIFO", fifo, "not a regular file (a FIFO)"},
      {"sparse text", sparse("sparse", "not an image\n"), "sparse: too large for an image of this device"},
      {"sparse ELF, huge segment", sparse("segment.elf", huge_segment),
       "loadable contents of 805306432 bytes do not fit the 128 KiB flash"},
      {"sparse ELF, huge symbol table", sparse("symbols.elf", huge_symbols),
       "symbols (805306368 bytes) exceed the 16 MiB allowed for headers and symbols"},
      {"empty", file("empty"), "empty: empty file"},
  };
  // What board-sim needs to refuse a small text file (more under the sanitizers).
  std::ofstream(file("text"), std::ios::binary) << "not an image\n";
  const long baseline_kib = test_support::run(board_sim({file("text").string()})).peak_kib;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = test_support::run(board_sim({c.path.string()}));
    EXPECT_EQ(r.exit.status(), 2) << r.exit << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_LT(r.peak_kib, baseline_kib + 16 * 1024) << "peak resident memory, KiB";
  }
}

TEST_F(Loader, SegmentsThatOverlapOrDoNotAddUpAreRefused) {
  const std::string elf = read_file(image("idle"));  // two segments: 0x08000000 (0xEC bytes), 0x08000100 (0x40)
  const auto vaddr = phdr_field(1, offsetof(Elf32_Phdr, p_vaddr));
  const auto paddr = phdr_field(1, offsetof(Elf32_Phdr, p_paddr));
  const struct {
    std::string name, bytes, message;
  } cases[] = {
      {"stored over another", patched(elf, paddr, 0x080000E0),
       "loadable segments overlap where they are stored: 0x08000000..0x080000EB and 0x080000E0..0x0800011F"},
      {"running over another", patched(elf, vaddr, 0x08000080),
       "loadable segments overlap where they run: 0x08000000..0x080000EB and 0x08000080..0x080000BF"},
      {"past the address space", patched(patched(elf, vaddr, 0xFFFFFFF0), paddr, 0xFFFFFFF0),
       "loadable segment at 0xFFFFFFF0 runs past the end of the address space"},
      {"more stored than occupied", patched(elf, phdr_field(1, offsetof(Elf32_Phdr, p_memsz)), 0x10),
       "loadable segment at 0x08000100 stores more bytes than it occupies"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file("bad.elf"), std::ios::binary) << c.bytes;
    try {
      (void)sim::ElfImage::load(file("bad.elf").string());
      ADD_FAILURE() << "loaded";
    } catch (const sim::ElfError& e) {
      EXPECT_EQ(std::string(e.what()), file("bad.elf").string() + ": " + c.message);
    }
  }
  // Adjacent segments, as the linker places them, still load.
  EXPECT_NO_THROW((void)sim::ElfImage::load(image("idle")));
}

// The two bounds at their edges: 128 KiB of loadable contents (the device's
// flash) and 16 MiB of headers, section names and symbols load; one byte more
// of either is refused.
TEST_F(Loader, ContentsAndMetadataLoadUpToTheirBoundsAndNotAByteMore) {
  constexpr std::uint64_t kFlashBytes = 128 * 1024, kMetadataBytes = 16 * 1024 * 1024;
  const std::string elf = read_file(image("idle"));
  Elf32_Ehdr header;
  std::memcpy(&header, elf.data(), sizeof header);
  ASSERT_EQ(header.e_phnum, 2);
  Elf32_Phdr first, second;
  std::memcpy(&first, elf.data() + phdr_field(0, 0), sizeof first);
  std::memcpy(&second, elf.data() + phdr_field(1, 0), sizeof second);

  // Grows the second segment (stored and occupied alike) so that both store `total` bytes.
  auto with_contents = [&](std::uint64_t total) {
    const auto size = static_cast<std::uint32_t>(total - first.p_filesz);
    return patched(patched(elf, phdr_field(1, offsetof(Elf32_Phdr, p_filesz)), size),
                   phdr_field(1, offsetof(Elf32_Phdr, p_memsz)), size);
  };
  // What the loader reads besides the contents, with the symbol names grown so that it all comes to `total`.
  std::vector<Elf32_Shdr> sections(header.e_shnum);
  std::memcpy(sections.data(), elf.data() + header.e_shoff, header.e_shnum * sizeof(Elf32_Shdr));
  std::uint64_t metadata = std::uint64_t{header.e_phnum} * sizeof(Elf32_Phdr) + header.e_shnum * sizeof(Elf32_Shdr) +
                           sections.at(header.e_shstrndx).sh_size;
  std::size_t names = 0;
  for (const auto& s : sections) {
    if (s.sh_type != SHT_SYMTAB) continue;
    metadata += s.sh_size / s.sh_entsize * sizeof(Elf32_Sym) + sections.at(s.sh_link).sh_size;
    names = s.sh_link;
  }
  ASSERT_NE(names, 0u);
  const std::uint32_t names_size = sections[names].sh_size;
  auto with_metadata = [&](std::uint64_t total) {
    return patched(elf, header.e_shoff + names * sizeof(Elf32_Shdr) + offsetof(Elf32_Shdr, sh_size),
                   static_cast<std::uint32_t>(names_size + total - metadata));
  };

  const struct {
    std::string name, bytes;
    std::uint64_t file_size;  // the file is extended (sparse) to hold what its headers describe
    std::string message;      // empty: it loads
  } cases[] = {
      {"contents at the bound", with_contents(kFlashBytes), second.p_offset + kFlashBytes, ""},
      {"contents one byte past it", with_contents(kFlashBytes + 1), second.p_offset + kFlashBytes + 1,
       "loadable contents of 131073 bytes do not fit the 128 KiB flash"},
      {"metadata at the bound", with_metadata(kMetadataBytes), sections[names].sh_offset + kMetadataBytes, ""},
      {"metadata one byte past it", with_metadata(kMetadataBytes + 1), sections[names].sh_offset + kMetadataBytes + 1,
       "exceed the 16 MiB allowed for headers and symbols"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = file("bound.elf");
    std::ofstream(path, std::ios::binary) << c.bytes;
    fs::resize_file(path, std::max<std::uintmax_t>(c.bytes.size(), c.file_size));
    try {
      const auto loaded = sim::ElfImage::load(path.string());
      EXPECT_EQ(c.message, "") << "loaded";
      std::uint64_t stored = 0;
      for (const auto& s : loaded.segments()) stored += s.data.size();
      if (c.name.starts_with("contents")) {
        EXPECT_EQ(stored, kFlashBytes);
      }
    } catch (const sim::ElfError& e) {
      EXPECT_NE(c.message, "") << e.what();
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// Intel HEX: records checked one by one, named by line; contiguous data becomes one segment.
TEST(IntelHex, RecordsBecomeSegmentsAndMistakesNameTheirLine) {
  const auto image = sim::parse_intel_hex(
      ":020000040800F2\r\n:04000000005000208C\n:020004000900F1\n:0200100001A04D\n:0400000508000101ED\n:00000001FF\n", "f.hex");
  ASSERT_EQ(image.segments().size(), 2u);
  EXPECT_EQ(image.segments()[0].paddr, 0x08000000u);
  EXPECT_EQ(image.segments()[0].data, (std::vector<std::uint8_t>{0x00, 0x50, 0x00, 0x20, 0x09, 0x00}));
  EXPECT_EQ(image.segments()[1].paddr, 0x08000010u);
  EXPECT_EQ(image.format(), "Intel HEX");
  EXPECT_FALSE(image.has_symbols());

  const struct {
    std::string text, message;
  } cases[] = {
      {":04000000005000208D\n:00000001FF\n", "line 1: checksum mismatch"},
      {":0400000000500020\n", "line 1: the record says 4 data bytes but holds 3"},
      {":04000000005G00208C\n", "line 1: not a hex digit in column 13"},
      {"\n:020000040800F2\n0400\n", "line 3: not a record"},
      {":0100000000FF\n", "no end-of-file record (a truncated file?)"},
      {":00000001FF\n", "no data records"},
      {":00000001FF\n:0100000000FF\n", "line 2: a record after the end-of-file record"},
      {":0100000000FF\n:0100000001FE\n:00000001FF\n", "line 2: address 0x00000000 given twice"},
      {":0100000600F9\n", "line 1: unknown record type 6"},
  };
  for (const auto& c : cases) {
    try {
      (void)sim::parse_intel_hex(c.text, "f.hex");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const sim::ElfError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.text << " gave " << e.what();
      EXPECT_EQ(std::string(e.what()).rfind("f.hex: ", 0), 0u) << e.what();
    }
  }
}

// A file that is neither ELF nor HEX must look like a vector table to run as a flat binary.
TEST_F(Loader, AFlatBinaryMustStartWithAVectorTable) {
  std::ofstream(file("text"), std::ios::binary) << "not an image\n";
  const auto r = test_support::run(board_sim({file("text").string()}));
  EXPECT_EQ(r.exit.status(), 2) << r.err;
  EXPECT_NE(r.err.find("neither an ELF file, an Intel HEX file nor a flat binary for this device"), std::string::npos)
      << r.err;
  // The smallest that does: SP at the top of RAM, reset into a "b ." at 8.
  std::ofstream(file("tiny.bin"), std::ios::binary) << std::string("\x00\x50\x00\x20\x09\x00\x00\x08\xFE\xE7", 10);
  const auto image = sim::load_image(file("tiny.bin").string());
  EXPECT_EQ(image.format(), "binary");
  ASSERT_EQ(image.segments().size(), 1u);
  EXPECT_EQ(image.segments()[0].paddr, sim::kFlatImageBase);
  EXPECT_EQ(image.segments()[0].data.size(), 10u);
}

TEST_F(Loader, AnErasedResetVectorIsAFaultThatNamesNoSymbol) {
  const auto elf = sim::ElfImage::load(image("erased"));
  // The absolute placeholder at 1 is no function at 0, nor is anything else.
  ASSERT_NE(elf.find_symbol("placeholder"), nullptr);
  EXPECT_EQ(elf.symbol_containing(0), nullptr);
  EXPECT_EQ(elf.symbol_containing(0xFFFFFFFE), nullptr);

  const auto r = test_support::run(board_sim({image("erased")}));
  EXPECT_EQ(r.exit.status(), 3) << r.exit << ": " << r.err;
  EXPECT_NE(r.err.find("HardFault: reset vector is 0xFFFFFFFF (erased flash): no program to run at PC 0xFFFFFFFE\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
