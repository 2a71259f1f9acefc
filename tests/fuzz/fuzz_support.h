// Helpers shared by the fuzz targets: reading a fuzz input field by field,
// and a check that stops the run with a message (libFuzzer keeps the input).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

// Hands out the input's bytes in order; past the end every read gives 0.
class InputReader {
 public:
  InputReader(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return pos_ >= size_; }
  std::size_t remaining() const { return empty() ? 0 : size_ - pos_; }
  std::uint8_t byte() { return empty() ? 0 : data_[pos_++]; }
  std::string bytes(std::size_t count) {
    std::string out;
    while (count-- > 0 && !empty()) out.push_back(static_cast<char>(data_[pos_++]));
    return out;
  }
  std::string rest() { return bytes(remaining()); }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// An invariant of the target does not hold: report it and abort, which
// libFuzzer records as a crash together with the input.
[[noreturn]] inline void invariant_failed(const char* file, int line, const std::string& what) {
  std::fprintf(stderr, "\n*** invariant failed at %s:%d: %s\n", file, line, what.c_str());
  std::fflush(stderr);
  std::abort();
}

// Printable form of bytes for messages.
inline std::string printable(const std::string& bytes) {
  std::string out;
  for (const char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace fuzz

#define FUZZ_CHECK(condition, what)                                         \
  do {                                                                      \
    if (!(condition)) ::fuzz::invariant_failed(__FILE__, __LINE__, (what)); \
  } while (false)
