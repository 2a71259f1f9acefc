/*
 * Finds the profile directory, lists the NAME.yaml profiles in it and loads a profile expression
 * such as "a+b:arg" into one Profile. Loader splits the expression at '+' and reads each file
 * through parse_profile_file, whose cache is keyed by path and argument. It lays each script over
 * what came before, after first laying the profiles its 'extends' names. Error messages list the
 * known profiles through known_names, which caches that list per directory. profile_list,
 * load_profile and default_profile all start from profile_dir, so a missing directory surfaces as
 * a ScriptError from each.
 */
#include "module/profile.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#ifndef MODULE_PROFILE_DIR
// Empty unless the build defines it, and profile_dir skips an empty path.
#define MODULE_PROFILE_DIR ""
#endif

namespace module {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExtension = ".yaml";

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Profile names are lower-case words with '-': never a path.
bool valid_name(std::string_view name) {
  // Upper case, '.', '/' and '_' all fail, and so does the empty name.
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

std::vector<std::string> profile_names(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  // A missing or unreadable directory sets ec and yields an empty list instead of throwing.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path& p = entry.path();
    // Only .yaml files whose stem is a valid name count: "Notes.yaml" and "a.b.yaml" are passed
    // over.
    if (p.extension() == kExtension && valid_name(p.stem().string())) names.push_back(p.stem().string());
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    // "default" sorts before everything and the rest follow in byte order, so {"late", "default",
    // "echo"} becomes default, echo, late.
    return (a == "default") != (b == "default") ? a == "default" : a < b;
  });
  return names;
}

// Profile files as read, with their argument: a program that loads profiles
// again and again (a test, the fuzz targets) reads and checks each once, and
// again only when the file changes. Bounded: cleared when it grows past
// kMaxCached entries.
constexpr std::size_t kMaxCached = 64;

// A cache entry holds the file's write time and size when it was read, plus what parsing gave. A
// change in either makes the entry stale.
struct ParsedFile {
  fs::file_time_type written;
  std::uintmax_t size = 0;
  Script script;
  ScriptHeader header;
};

Script parse_profile_file(const std::string& path, ScriptHeader& header, const std::optional<std::string>& argument) {
  static std::mutex mutex;
  static std::map<std::string, ParsedFile> cache;
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  const auto size = fs::file_size(path, ec);
  // The argument is part of the key, so late.yaml read with 20 and read with 30 are cached apart.
  const std::string key = path + (argument ? ":" + *argument : std::string());
  {
    const std::lock_guard lock(mutex);
    // A hit needs both stats to have succeeded and to match, and it returns copies of the cached
    // script and header.
    if (const auto it = cache.find(key); !ec && it != cache.end() && it->second.written == written && it->second.size == size) {
      header = it->second.header;
      return it->second.script;
    }
  }
  // Parsed outside the lock so other callers can use the cache meanwhile. A parse that throws
  // leaves the cache untouched.
  Script script = parse_script(read_script_file(path), path, &header, argument);
  if (!ec) {
    const std::lock_guard lock(mutex);
    // When the map is full it is emptied whole rather than losing one entry, so the 65th distinct
    // key starts it afresh.
    if (cache.size() >= kMaxCached) cache.clear();
    cache[key] = {written, size, script, header};
  }
  return script;
}

// With parameter MS, "split" gives "split[:MS]" when the parameter is optional and "split:MS" when
// it is required. Without a parameter the name stands alone.
std::string syntax_of(const std::string& name, const ScriptHeader& header) {
  if (header.parameter.empty()) return name;
  return header.parameter_optional ? name + "[:" + header.parameter + "]" : name + ":" + header.parameter;
}

// The syntax of every profile, for messages; kept for as long as the
// directory's entries stay the same.
std::string known_names() {
  static std::mutex mutex;
  static std::string cached_dir, cached_names;
  static fs::file_time_type cached_time;
  const std::string dir = profile_dir();
  std::error_code ec;
  // The directory's write time changes when entries are added, removed or renamed, and that is
  // what makes the cached list stale. A failed stat rebuilds the list on every call.
  const auto time = fs::last_write_time(dir, ec);
  const std::lock_guard lock(mutex);
  if (ec || dir != cached_dir || time != cached_time) {
    std::string out;
    try {
      // Full syntax when every profile parses. If any fails, bare names from the directory are
      // listed instead, so the message can still name them.
      for (const ProfileInfo& p : profile_list()) out += (out.empty() ? "" : ", ") + p.syntax;
    } catch (const ScriptError&) {
      for (const std::string& name : profile_names(dir)) out += (out.empty() ? "" : ", ") + name;
    }
    cached_dir = dir;
    cached_time = time;
    cached_names = std::move(out);
  }
  return cached_names;
}

// Loads profile texts and script files into one Profile, each profile once.
class Loader {
 public:
  Profile profiles(std::string_view text) {
    add_profiles(text);
    // On a fresh Loader the first piece is always parsed and laid, or it throws, so result_ holds
    // a value here.
    return std::move(*result_);
  }

  Profile file(const std::string& path) {
    ScriptHeader header;
    // A script file is not recorded in loaded_, so a profile it extends is still laid.
    Script s = parse_script(read_script_file(path), path, &header);
    lay(std::move(s), header);
    return std::move(*result_);
  }

 private:
  void add_profiles(std::string_view text) {
    // Only when the whole text is empty does the message list the known profiles.
    if (text.empty()) throw ScriptError("empty profile name; known profiles: " + known_names());
    std::string_view rest = text;
    while (true) {
      const auto plus = rest.find('+');
      const std::string_view item = rest.substr(0, plus);
      // An empty piece, as in "a++b", "+a" or "a+", is refused, and the whole text is quoted.
      if (item.empty()) throw ScriptError("empty profile name in '" + printable(text) + "'");
      add_one(item);
      if (plus == std::string_view::npos) break;
      rest = rest.substr(plus + 1);
    }
  }

  void add_one(std::string_view item) {
    const auto colon = item.find(':');
    // "late:20" gives name "late" and argument "20". "late:" gives an empty argument, which
    // parsing then rejects.
    const std::string name(item.substr(0, colon));
    std::optional<std::string> argument;
    if (colon != std::string_view::npos) argument = std::string(item.substr(colon + 1));
    const std::string path = (fs::path(dir()) / (name + std::string(kExtension))).string();
    // Checked before exists() runs, so an invalid name never reaches the file system.
    if (!valid_name(name) || !fs::exists(path)) {
      throw ScriptError("unknown profile '" + printable(name) + "'; known profiles: " + known_names());
    }
    // A profile named twice, or reached again through 'extends', is laid once, but one given with
    // an argument is parsed and laid each time. Inserting before parsing also ends an 'extends'
    // chain that comes back to a profile already being laid.
    if (!loaded_.insert(name).second && !argument) return;  // already laid
    ScriptHeader header;
    Script s;
    try {
      s = parse_profile_file(path, header, argument);
    } catch (const ScriptArgumentError& e) {
      // The header from the failed parse may be incomplete, so it is read again to get the syntax
      // for the message.
      const std::string syntax = syntax_of(name, header_of(path));
      switch (e.kind) {
        case ScriptArgumentError::Kind::Unexpected: throw ScriptError("profile '" + name + "' takes no argument");
        case ScriptArgumentError::Kind::Missing:
          throw ScriptError("profile '" + name + "' needs an argument: '" + syntax + "'");
        case ScriptArgumentError::Kind::Invalid: throw ScriptError("profile '" + syntax + "': " + e.what());
      }
      throw;
    }
    lay(std::move(s), header);
  }

  // The header of a profile file that has a parameter, for messages about its argument.
  static ScriptHeader header_of(const std::string& path) {
    ScriptHeader header;
    try {
      // The value "0" lets a required parameter without a default get past the argument check so
      // the header fills. Errors are ignored, and the header keeps what was read by then.
      parse_profile_file(path, header, std::string("0"));
    } catch (const ScriptError&) {
    }
    return header;
  }

  // Profiles named by 'extends' are laid first, so this script goes over them and its settings
  // win.
  void lay(Script s, const ScriptHeader& header) {
    if (!header.extends.empty()) {
      try {
        add_profiles(header.extends);
      } catch (const ScriptError& e) {
        // Any error from those profiles is prefixed with the position of the 'extends' key.
        throw ScriptError(header.extends_where + ": 'extends': " + e.what());
      }
    }
    if (result_) overlay(*result_, std::move(s));
    else result_ = std::move(s);
  }

  const std::string& dir() {
    // Looked up once per Loader, so profile_dir's checks and errors happen at the first profile
    // read.
    if (dir_.empty()) dir_ = profile_dir();
    return dir_;
  }

  std::string dir_;
  std::set<std::string> loaded_;
  std::optional<Profile> result_;
};

}  // namespace

std::string profile_dir() {
  // A variable set to a path that is not a directory is an error rather than a fallback. A
  // variable set to the empty string counts as unset.
  if (const char* env = std::getenv("EM310_PROFILE_DIR"); env != nullptr && *env != '\0') {
    if (!is_dir(env)) throw ScriptError(std::string("EM310_PROFILE_DIR=") + env + ": no such directory");
    return env;
  }
  const fs::path built_from = MODULE_PROFILE_DIR;
  if (!built_from.empty() && is_dir(built_from)) return built_from.string();
  std::error_code ec;
  // Where /proc/self/exe cannot be read, ec is set and the upward search is skipped.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  for (fs::path dir = exe.parent_path(); !ec && !dir.empty(); dir = dir.parent_path()) {
    if (is_dir(dir / "module" / "profiles")) return (dir / "module" / "profiles").string();
    // The root's parent is the root itself, so without this check the loop would never end.
    if (dir == dir.root_path()) break;
  }
  throw ScriptError("no module profile directory: not at '" + built_from.string() +
                    "' nor above the running program; set EM310_PROFILE_DIR to module/profiles of the source tree");
}

std::vector<ProfileInfo> profile_list() {
  const std::string dir = profile_dir();
  std::vector<ProfileInfo> list;
  for (const std::string& name : profile_names(dir)) {
    const std::string path = (fs::path(dir) / (name + std::string(kExtension))).string();
    ScriptHeader header;
    try {
      parse_profile_file(path, header, std::nullopt);
    } catch (const ScriptArgumentError&) {
      // A profile whose parameter has no default fails when read without an argument, so it is
      // read again with "0" to fill the header. Any other error, or one from this second read,
      // goes to the caller.
      parse_profile_file(path, header, std::string("0"));  // a parameter without default: check with a value
    }
    list.push_back({syntax_of(name, header), header.description, path});
  }
  return list;
}

Profile load_profile(std::string_view text) {
  // The Profile's name becomes the whole text, such as "no-echo+late:20", replacing the file path
  // set by parse_script.
  Profile p = Loader().profiles(text);
  p.name = std::string(text);
  return p;
}

std::optional<Profile> parse_profile(std::string_view text, std::string* error) {
  try {
    return load_profile(text);
  } catch (const ScriptError& e) {
    if (error != nullptr) *error = e.what();
    return std::nullopt;
  }
}

Profile load_script_file(const std::string& path) { return Loader().file(path); }

Profile default_profile() {
  // Loaded on the first call, and if that throws the next call tries again. Every call returns a
  // copy.
  static const Profile loaded = load_profile("default");
  return loaded;
}

}  // namespace module
