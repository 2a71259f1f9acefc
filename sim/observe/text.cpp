#include "sim/observe/text.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>

namespace sim {

// Returns the byte count of the well-formed UTF-8 sequence at `at`, or 0 for a stray continuation
// byte, a lead of C0, C1 or above F4, a truncated sequence or a bad continuation byte; `at` must
// lie inside `text`.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Only the second byte has a narrowed range: E0 80 80 is refused because after E0 the next byte
  // must be A0 to BF.
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

std::string printable_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escape = [&](unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text, at);
    // U+0080 to U+009F (C1 controls) are C2 80 to C2 9F in UTF-8.
    const bool c1 = length == 2 && c == 0xC2 && static_cast<unsigned char>(text[at + 1]) < 0xA0;
    // Invalid bytes are written one at a time, so the following byte is examined afresh; a C1
    // control is written as both its bytes, C2 85 becoming \xC2\x85.
    if (length == 0 || c < 0x20 || c == 0x7F || c1) {
      for (std::size_t i = 0; i < (c1 ? 2u : 1u); ++i) escape(static_cast<unsigned char>(text[at + i]));
      at += c1 ? 2 : 1;
    } else {
      out.append(text, at, length);
      at += length;
    }
  }
  return out;
}

std::string escaped(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        // Unlike printable_text, every byte from 0x80 up is escaped, so the result is pure ASCII.
        if (c >= 0x20 && c < 0x7F) {
          out += static_cast<char>(c);
        } else {
          char text[8];
          std::snprintf(text, sizeof text, "\\x%02X", c);
          out += text;
        }
    }
  }
  return out;
}

std::string seconds_text(device::Picoseconds t, unsigned decimals) {
  std::uint64_t scale = 1;
  // scale is 10^(12 - decimals) and the fraction is truncated, not rounded: 412553625000 ps with 9
  // decimals gives 0 whole seconds and 412553625000 / 1000 as the fraction, printed "0.412553625".
  for (unsigned i = decimals; i < 12; ++i) scale *= 10;
  char text[48];
  std::snprintf(text, sizeof text, "%llu.%0*llu", static_cast<unsigned long long>(t / device::kPicosecondsPerSecond),
                static_cast<int>(decimals),
                static_cast<unsigned long long>(t % device::kPicosecondsPerSecond / scale));
  return text;
}

std::string decode_escapes(std::string_view text, const std::string& origin) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    if (++i == text.size()) throw EscapeError(origin + ": a lone backslash at the end");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // Two characters must follow the x, both hex digits; every error message starts with
        // `origin` so a bad text can be traced to where it came from.
        if (i + 2 >= text.size() || !digit(text[i + 1]) || !digit(text[i + 2]))
          throw EscapeError(origin + ": \\x needs two hex digits");
        out += static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
        i += 2;
        break;
      }
      default: throw EscapeError(origin + ": unknown escape \\" + text[i]);
    }
  }
  return out;
}

}  // namespace sim
