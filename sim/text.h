// Text from outside (paths, received bytes) made safe for a terminal line or
// for JSON: UTF-8 is kept, everything else is spelled out.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sim {

// The length of the well-formed UTF-8 sequence at `text[at]` (1 to 4), or 0
// if none starts there (a stray continuation byte, an overlong form, a
// surrogate, a value above U+10FFFF, or a sequence cut short).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// `text` for a one-line message: control characters (C0, DEL, C1) and bytes
// that are not well-formed UTF-8 as \xNN; everything else as is.
std::string printable_text(std::string_view text);

}  // namespace sim
