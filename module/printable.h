// User text inside a message, one line whatever it holds.
#pragma once

#include <string>
#include <string_view>

namespace module {

// `text` with control bytes, non-ASCII bytes and '\' written as \xNN.
std::string printable(std::string_view text);

}  // namespace module
