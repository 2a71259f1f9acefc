// The text forms of the simulator's messages and outputs: text from outside
// (paths, received bytes) made safe for a terminal line or for JSON, byte
// strings with C-style escapes, virtual times in seconds, and the escapes a
// user types on the command line or in a monitor command. (Addresses: hex()
// in sim/analysis/hex.h, which the lower layers use too.)
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "device/time.h"

namespace sim {

// The length of the well-formed UTF-8 sequence at `text[at]` (1 to 4), or 0
// if none starts there (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, or a sequence cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// `text` for a one-line message: control characters (C0, DEL, C1) and bytes
// that are not well-formed UTF-8 as \xNN; everything else as is.
std::string printable_text(std::string_view text);

// `bytes` with control bytes, backslash and bytes above 0x7E escaped as
// \r \n \t \\ \xHH: the form bytes of a stream take in messages and reports.
std::string escaped(std::string_view bytes);

// `t` in seconds with `decimals` (up to 12) places, exactly: "0.412553625".
std::string seconds_text(device::Picoseconds t, unsigned decimals);

// A text with a bad escape; the message names where it came from.
class EscapeError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// "\r", "\n", "\t", "\\", "\xHH" in `text` decoded; throws EscapeError naming
// `origin` (an option, a monitor command) on a bad escape.
std::string decode_escapes(std::string_view text, const std::string& origin);

}  // namespace sim
