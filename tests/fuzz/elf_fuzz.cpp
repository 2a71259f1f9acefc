// Fuzz target: the simulator's ELF loader on arbitrary files.
//
// The input is the file. ElfImage::load must either give an image that keeps
// its own promises (an ARM executable with a loadable segment whose stored
// bytes read back as the file holds them, no two of them overlapping, no more
// of them than the flash holds) or throw ElfError with a one-line
// message that names the file; any other exception or a crash is a fault.
#include <elf.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "sim/analysis/elf_image.h"

namespace {

// The input lives in an in-memory file, reopened by path as the loader does.
class MemoryFile {
 public:
  MemoryFile() : fd_(::memfd_create("elf_fuzz", MFD_CLOEXEC)) {
    FUZZ_CHECK(fd_ >= 0, "memfd_create failed");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  ~MemoryFile() { ::close(fd_); }
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;

  const std::string& write(const std::uint8_t* data, std::size_t size) {
    FUZZ_CHECK(::ftruncate(fd_, 0) == 0, "ftruncate failed");
    std::size_t done = 0;
    while (done < size) {
      const ssize_t n = ::pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
      FUZZ_CHECK(n > 0, "pwrite failed");
      done += static_cast<std::size_t>(n);
    }
    return path_;
  }

 private:
  int fd_;
  std::string path_;
};

std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

void check_image(const sim::ElfImage& image, const std::string& path, const std::uint8_t* data, std::size_t size) {
  FUZZ_CHECK(image.path() == path, "the image forgot its path");
  FUZZ_CHECK(size >= sizeof(Elf32_Ehdr), "a file shorter than an ELF header was accepted");
  FUZZ_CHECK(image.entry() == le32(data + offsetof(Elf32_Ehdr, e_entry)), "the entry is not the header's");
  bool loadable = false;
  std::uint64_t stored = 0;
  for (const auto& segment : image.segments()) {
    FUZZ_CHECK(segment.data.size() <= size, "a segment holds more bytes than the file");
    if (segment.type != PT_LOAD || segment.data.empty()) continue;
    loadable = true;
    stored += segment.data.size();
    // No later loadable segment stores a byte where this one does (each pair once).
    for (auto other_at = image.segments().begin() + (&segment - image.segments().data()) + 1;
         other_at != image.segments().end(); ++other_at) {
      const auto& other = *other_at;
      if (other.type != PT_LOAD || other.data.empty()) continue;
      const bool apart = std::uint64_t{other.paddr} >= segment.paddr + std::uint64_t{segment.data.size()} ||
                         std::uint64_t{segment.paddr} >= other.paddr + std::uint64_t{other.data.size()};
      FUZZ_CHECK(apart, "overlapping loadable segments were accepted");
    }
    // Reading back a stored byte gives the byte this segment holds there.
    const auto first = image.read_stored(segment.paddr, 1);
    FUZZ_CHECK(first && first->size() == 1 && (*first)[0] == segment.data[0],
               "the first byte of a loadable segment does not read back");
    const auto word = image.read_word(segment.paddr);
    const auto bytes = image.read_stored(segment.paddr, 4);
    FUZZ_CHECK(word.has_value() == bytes.has_value(), "read_word and read_stored disagree on what is stored");
    if (word) FUZZ_CHECK(*word == le32(bytes->data()), "read_word does not read little-endian");
  }
  FUZZ_CHECK(loadable, "an image without a loadable segment with contents was accepted");
  // The device's 128 KiB of flash, as a figure of its own: a bound changed in the loader fails here.
  FUZZ_CHECK(stored <= 128 * 1024, "more loadable contents than the flash holds were accepted");
  // The look-ups the simulator makes on every image.
  (void)image.find_symbol("Reset_Handler");
  (void)image.find_section(".text");
  (void)image.symbol_containing(image.entry());
  (void)image.read_stored(image.entry() & ~1u, 16);
  for (const auto& symbol : image.symbols()) {
    const sim::ElfSymbol* found = image.find_symbol(symbol.name);
    FUZZ_CHECK(found != nullptr && found->name == symbol.name, "a symbol of the image cannot be found by its name");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static MemoryFile file;
  const std::string& path = file.write(data, size);
  try {
    const sim::ElfImage image = sim::ElfImage::load(path);
    check_image(image, path, data, size);
  } catch (const sim::ElfError& error) {
    const std::string message = error.what();
    FUZZ_CHECK(message.starts_with(path + ": ") && message.size() > path.size() + 2,
               "the error does not name the file and the problem: " + message);
    FUZZ_CHECK(message.find('\n') == std::string::npos, "the error is not one line: " + message);
  }
  return 0;
}
