// The module's built-in profiles: script files shipped in module/profiles/,
// one per profile (NAME.yaml), loaded by name. "a+b:arg" lays profile b, with
// its argument, over profile a; a profile that says `extends: default` is laid
// over the default one, which is loaded once however many profiles extend it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/script.h"

namespace module {

// The module's behaviour: what a profile or a script file makes of it.
using Profile = Script;

struct ProfileInfo {
  std::string syntax;       // e.g. "late:MS" or "split[:MS]"
  std::string description;  // one line
  std::string path;         // the file it is read from
};

// Where the profile files are read from: $EM310_PROFILE_DIR when it is set;
// otherwise the profile directory of the source tree this program was built
// from, or failing that the first module/profiles found above the running
// executable (a moved tree). Throws ScriptError when there is none.
std::string profile_dir();

// The profiles, "default" first, then by name. Throws ScriptError.
std::vector<ProfileInfo> profile_list();

// Loads profiles such as "default", "silent-after:3" or "no-echo+late:20"; a
// later one wins where two set the same thing. Throws ScriptError.
Profile load_profile(std::string_view text);
// The same without exceptions: on failure returns nothing and, when `error`
// is given, stores a one-line message that says what is wrong.
std::optional<Profile> parse_profile(std::string_view text, std::string* error = nullptr);
// Reads a script file, laid over the profiles its `extends` names. Throws ScriptError.
Profile load_script_file(const std::string& path);
// The "default" profile (read once, then copied). Throws ScriptError.
Profile default_profile();

}  // namespace module
