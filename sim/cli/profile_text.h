// What --list-profiles prints: the module profiles with a header, or what one
// profile (several joined with '+') sets, layered as a run would use it.
#pragma once

#include <string>

namespace sim {

// Throws module::ScriptError when the profile files cannot be read.
std::string profile_list_text();
// Throws module::ScriptError for a profile that does not load.
std::string layered_profile_text(const std::string& profile);

}  // namespace sim
