/*
 * Takes the console's bytes to a file descriptor, either as they are or converted by iconv from
 * GBK to the terminal's character set. CharsetDecoder keeps the unconsumed tail of its input in
 * pending_ between feed calls, so a multi-byte character split across bytes comes out whole.
 * ConsoleOutput::put sends each byte through the decoder when there is one, then through
 * write_all. write_all loops over partial writes, retries on EINTR and keeps only the first error.
 * A shared screen is told before and after every nonempty write. finish must come last to flush
 * the decoder and report the error.
 */
#include "sim/cli/console_output.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim {

CharsetDecoder::CharsetDecoder(const std::string& from, const std::string& to) {
  cd_ = iconv_open(to.c_str(), from.c_str());
  // iconv_open takes the target set first and signals failure with (iconv_t)-1.
  if (cd_ == reinterpret_cast<iconv_t>(-1))
    throw std::runtime_error("cannot convert " + from + " to " + to + ": " + std::strerror(errno));
}

CharsetDecoder::~CharsetDecoder() { iconv_close(cd_); }

std::string CharsetDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  std::string out;
  char* in = pending_.data();
  std::size_t in_left = pending_.size();
  while (in_left > 0) {
    char buffer[256];
    char* to = buffer;
    std::size_t to_left = sizeof buffer;
    // iconv advances in, in_left, to and to_left as it goes. E2BIG only means the buffer is full,
    // so the loop carries on with a fresh one.
    const std::size_t done = iconv(cd_, &in, &in_left, &to, &to_left);
    const int why = errno;
    out.append(buffer, static_cast<std::size_t>(to - buffer));
    if (done != static_cast<std::size_t>(-1) || why == E2BIG) continue;
    if (why == EINVAL) break;  // an incomplete sequence: wait for the rest
    // Not a valid sequence (EILSEQ): pass its first byte on and go on after it.
    out += *in++;
    --in_left;
    // Resets the conversion state after the skipped byte, so the next sequence starts clean.
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  }
  // Keeps only the unconsumed bytes: the incomplete sequence after EINVAL, or nothing.
  pending_.erase(0, pending_.size() - in_left);
  return out;
}

std::string CharsetDecoder::flush() {
  std::string rest;
  rest.swap(pending_);
  iconv(cd_, nullptr, nullptr, nullptr, nullptr);
  return rest;
}

std::string terminal_charset() {
  std::string charset = "UTF-8";
  if (const locale_t user = newlocale(LC_CTYPE_MASK, "", static_cast<locale_t>(nullptr))) {
    const std::string name = nl_langinfo_l(CODESET, user);
    // The C locale's ASCII says nothing about the terminal; most speak UTF-8.
    if (!name.empty() && name != "ANSI_X3.4-1968") charset = name;
    freelocale(user);
  }
  return charset;
}

ConsoleOutput::ConsoleOutput(int fd, bool decode_gbk) : fd_(fd) {
  if (!decode_gbk) return;
  try {
    // "//TRANSLIT" asks iconv to approximate characters the terminal's set cannot show, instead of
    // failing on them.
    decoder_.emplace("GBK", terminal_charset() + "//TRANSLIT");
  } catch (const std::runtime_error&) {
    // No converter for this terminal: bytes as they are.
  }
}

void ConsoleOutput::put(std::uint8_t byte) {
  const char c = static_cast<char>(byte);
  if (decoder_) write_all(decoder_->feed(std::string_view(&c, 1)));
  else write_all(std::string_view(&c, 1));
}

bool ConsoleOutput::finish() {
  if (decoder_) write_all(decoder_->flush());
  return error_.empty();
}

void ConsoleOutput::write_all(std::string_view bytes) {
  if (bytes.empty()) return;
  if (screen_) screen_->before_console();
  const std::string_view written = bytes;
  // Once error_ is set, this write and every later one is dropped, so error() reports the first
  // failure. A write that returns 0 is recorded as EIO.
  while (error_.empty() && !bytes.empty()) {
    const ssize_t n = write(fd_, bytes.data(), bytes.size());
    if (n > 0) bytes.remove_prefix(static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else error_ = std::string("stdout: cannot write the console's bytes: ") + std::strerror(n < 0 ? errno : EIO);
  }
  // after_console gets the whole span asked for, even if writing stopped early.
  if (screen_) screen_->after_console(written);
}

}  // namespace sim
