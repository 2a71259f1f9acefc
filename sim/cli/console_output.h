// The console's bytes on stdout: byte for byte, or decoded from GBK (the
// firmware's notice text) when stdout is a terminal.
#pragma once

#include <iconv.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Incremental conversion with iconv that keeps a multi-byte sequence split
// across calls until its last byte arrives. A byte that cannot start a valid
// sequence is passed on as it is.
class CharsetDecoder {
 public:
  // Throws std::runtime_error if iconv cannot convert between the two.
  CharsetDecoder(const std::string& from, const std::string& to);
  ~CharsetDecoder();
  CharsetDecoder(const CharsetDecoder&) = delete;
  CharsetDecoder& operator=(const CharsetDecoder&) = delete;

  std::string feed(std::string_view bytes);
  // A sequence still incomplete at the end, as it is.
  std::string flush();

 private:
  iconv_t cd_;
  std::string pending_;
};

// The character set of the user's locale (LANG, LC_ALL, LC_CTYPE), or UTF-8
// where the locale names none beyond ASCII.
std::string terminal_charset();

// Something else board-sim draws on the console's screen (the progress
// line): told before and after each write of console bytes.
class ScreenShare {
 public:
  virtual ~ScreenShare() = default;
  virtual void before_console() = 0;
  virtual void after_console(std::string_view written) = 0;
};

class ConsoleOutput {
 public:
  // `decode_gbk`: convert from GBK to terminal_charset() (falls back to byte
  // for byte if iconv cannot).
  ConsoleOutput(int fd, bool decode_gbk);
  // Writes at once: the console may be watched by someone typing.
  void put(std::uint8_t byte);
  // Writes a sequence left incomplete; false if any write failed (error() says why).
  bool finish();
  const std::string& error() const { return error_; }
  bool decoding() const { return decoder_.has_value(); }
  // `screen` (null: none) must outlive this output.
  void share_screen(ScreenShare* screen) { screen_ = screen; }

 private:
  void write_all(std::string_view bytes);

  int fd_;
  std::optional<CharsetDecoder> decoder_;
  std::string error_;
  ScreenShare* screen_ = nullptr;
};

}  // namespace sim
