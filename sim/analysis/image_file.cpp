#include "sim/analysis/image_file.h"

#include <elf.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include "sim/analysis/hex.h"

namespace sim {
namespace {

// A HEX file for a full flash is about 2.8 times its size; anything much
// larger is not an image for this device.
constexpr std::uint64_t kMaxTextBytes = 8 * ElfImage::kMaxLoadableBytes;

[[noreturn]] void fail(const std::string& path, const std::string& why) { throw ElfError(path + ": " + why); }

// The whole file, if it is a regular file of at most `limit` bytes.
std::string read_bounded(const std::string& path, std::uint64_t limit) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) fail(path, std::string("cannot open file: ") + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) fail(path, "not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit)
    fail(path, "too large for an image of this device (" + std::to_string(st.st_size) + " bytes)");
  std::ifstream in(path, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())))
    fail(path, "cannot read file");
  return bytes;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool looks_like_intel_hex(std::string_view bytes) {
  // A record mark followed by hex digits: a flat binary starts with the
  // initial stack pointer, whose top byte is never an ASCII hex digit pair.
  return bytes.size() >= 11 && bytes[0] == ':' && hex_digit(bytes[1]) >= 0 && hex_digit(bytes[2]) >= 0;
}

}  // namespace

ElfImage parse_intel_hex(std::string_view text, const std::string& path) {
  std::map<std::uint32_t, std::uint8_t> bytes;  // address -> byte; a second write to one address is an error
  std::uint32_t base = 0;                        // from extended segment or linear address records
  bool ended = false;
  std::size_t line_number = 0;
  while (!text.empty()) {
    ++line_number;
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string where = "Intel HEX line " + std::to_string(line_number) + ": ";
    if (line.empty()) continue;
    if (ended) fail(path, where + "a record after the end-of-file record");
    if (line[0] != ':' || line.size() < 11 || line.size() % 2 == 0)
      fail(path, where + "not a record (':' and an even number of hex digits, at least 10)");
    std::vector<std::uint8_t> record;
    for (std::size_t i = 1; i < line.size(); i += 2) {
      const int high = hex_digit(line[i]), low = hex_digit(line[i + 1]);
      if (high < 0 || low < 0) fail(path, where + "not a hex digit in column " + std::to_string(i + (high < 0 ? 1 : 2)));
      record.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    const std::size_t length = record[0];
    if (record.size() != length + 5)
      fail(path, where + "the record says " + std::to_string(length) + " data bytes but holds " +
                     std::to_string(record.size() >= 5 ? record.size() - 5 : 0));
    std::uint8_t sum = 0;
    for (std::uint8_t b : record) sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0) fail(path, where + "checksum mismatch");
    const std::uint32_t offset = (std::uint32_t{record[1]} << 8) | record[2];
    const std::uint8_t type = record[3];
    const std::uint8_t* data = record.data() + 4;
    auto word16 = [&] { return (std::uint32_t{data[0]} << 8) | data[1]; };
    switch (type) {
      case 0x00:
        for (std::size_t i = 0; i < length; ++i) {
          const std::uint32_t address = base + offset + static_cast<std::uint32_t>(i);
          if (!bytes.emplace(address, data[i]).second) fail(path, where + "address " + hex(address) + " given twice");
        }
        if (bytes.size() > ElfImage::kMaxLoadableBytes)
          fail(path, where + "more than " + std::to_string(ElfImage::kMaxLoadableBytes) + " bytes of contents");
        break;
      case 0x01: ended = true; break;
      case 0x02:
        if (length != 2) fail(path, where + "an extended segment address record holds 2 bytes");
        base = word16() << 4;
        break;
      case 0x04:
        if (length != 2) fail(path, where + "an extended linear address record holds 2 bytes");
        base = word16() << 16;
        break;
      case 0x03:
      case 0x05: break;  // the start address: the core starts from the vector table instead
      default: fail(path, where + "unknown record type " + std::to_string(type));
    }
  }
  if (!ended) fail(path, "Intel HEX: no end-of-file record (a truncated file?)");
  if (bytes.empty()) fail(path, "Intel HEX: no data records");

  // Contiguous runs of addresses become segments.
  std::vector<ElfSegment> segments;
  for (const auto& [address, byte] : bytes) {
    if (segments.empty() || segments.back().paddr + segments.back().data.size() != address) {
      ElfSegment s;
      s.vaddr = s.paddr = address;
      segments.push_back(std::move(s));
    }
    segments.back().data.push_back(byte);
  }
  return ElfImage::from_contents(path, "Intel HEX", std::move(segments));
}

ElfImage load_image(const std::string& path) {
  // Anything but a regular file gets the ELF loader's checks and messages
  // (opening a FIFO here would block). Then the magic: an ELF file is read
  // piece by piece by its own loader.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return ElfImage::load(path);
  {
    std::ifstream in(path, std::ios::binary);
    char magic[SELFMAG] = {};
    if (in && in.read(magic, SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0) return ElfImage::load(path);
  }
  std::string bytes = read_bounded(path, kMaxTextBytes);
  if (looks_like_intel_hex(bytes)) return parse_intel_hex(bytes, path);
  if (bytes.empty()) fail(path, "empty file");
  if (bytes.size() > ElfImage::kMaxLoadableBytes)
    fail(path, "a flat binary of " + std::to_string(bytes.size()) + " bytes does not fit the " +
                   std::to_string(ElfImage::kMaxLoadableBytes / 1024) + " KiB flash");
  // A flat image starts with the vector table: the initial stack pointer in
  // RAM and a Thumb reset vector in flash. Anything else is no image at all.
  auto word = [&](std::size_t at) {
    std::uint32_t w = 0;
    for (std::size_t i = 0; i < 4 && at + i < bytes.size(); ++i)
      w |= std::uint32_t{static_cast<std::uint8_t>(bytes[at + i])} << (8 * i);
    return w;
  };
  const std::uint32_t sp = word(0), reset = word(4);
  const std::uint32_t reset_at = (reset & ~1u) < kFlatImageBase ? (reset & ~1u) + kFlatImageBase : reset & ~1u;
  const bool vectors = bytes.size() >= 8 && sp > 0x20000000 && sp <= 0x20010000 && (reset & 1u) != 0 &&
                       reset_at - kFlatImageBase < bytes.size();
  if (!vectors)
    fail(path, "neither an ELF file, an Intel HEX file nor a flat binary for this device (a flat binary starts with "
               "the initial stack pointer in RAM and the reset vector into its own contents; here " + hex(sp) +
               " and " + hex(reset) + ")");
  ElfSegment s;
  s.vaddr = s.paddr = kFlatImageBase;
  s.data.assign(bytes.begin(), bytes.end());
  std::vector<ElfSegment> segments;
  segments.push_back(std::move(s));
  return ElfImage::from_contents(path, "binary", std::move(segments));
}

}  // namespace sim
