// The memory guard's set-up on a hostile section and symbol table: sizes of
// gigabytes cost no more than the RAM they overlap.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "sim/analysis/elf_image.h"
#include "sim/analysis/memory_guard.h"
#include "tests/sim/test_images.h"
#include "tests/support/files.h"

namespace {

constexpr std::uint32_t kRam = 0x20000000, kRamSize = 20 * 1024;

template <typename T>
T* at(std::string& bytes, std::size_t offset) {
  return reinterpret_cast<T*>(bytes.data() + offset);
}

// The guard test image with every writable section 4 GiB long and every RAM
// object 3.75 GB long (a byte-per-byte set-up would take minutes).
TEST(MemoryGuardSetup, ClipsHugeSectionsAndObjectsToRam) {
  std::string bytes = test_support::read_file(sim_test::image("guard_overrun"));
  ASSERT_GT(bytes.size(), sizeof(Elf32_Ehdr));
  const auto* header = at<Elf32_Ehdr>(bytes, 0);
  int sections = 0, objects = 0;
  for (unsigned i = 0; i < header->e_shnum; ++i) {
    auto* section = at<Elf32_Shdr>(bytes, header->e_shoff + i * header->e_shentsize);
    if ((section->sh_flags & SHF_WRITE) && (section->sh_flags & SHF_ALLOC)) {
      section->sh_size = 0xFFFFFFFF;
      ++sections;
    }
    if (section->sh_type != SHT_SYMTAB) continue;
    for (std::uint32_t s = 0; s < section->sh_size / sizeof(Elf32_Sym); ++s) {
      auto* symbol = at<Elf32_Sym>(bytes, section->sh_offset + s * sizeof(Elf32_Sym));
      if (ELF32_ST_TYPE(symbol->st_info) == STT_OBJECT) {
        symbol->st_size = 0xF0000000;
        ++objects;
      }
    }
  }
  ASSERT_GT(sections, 0);
  ASSERT_GT(objects, 0);
  const test_support::ScratchDir scratch;
  std::ofstream(scratch.file("guard.elf"), std::ios::binary) << bytes;
  const auto image = sim::ElfImage::load(scratch.file("guard.elf").string());

  const sim::MemoryGuard guard(image, kRam, kRamSize, kRam + kRamSize - 512, kRam + kRamSize);
  // The object at the start of RAM now claims all of RAM above it; addresses beyond RAM are the bus's business.
  EXPECT_TRUE(guard.write_allowed(kRam + 4, 4));
  EXPECT_TRUE(guard.write_allowed(kRam + kRamSize - 4, 4));
  EXPECT_TRUE(guard.write_allowed(0x30000000, 4));
  EXPECT_NE(guard.nearest(kRam + 100).find("inside counter"), std::string::npos) << guard.nearest(kRam + 100);
}

}  // namespace
