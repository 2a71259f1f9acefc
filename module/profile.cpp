#include "module/profile.h"

#include <charconv>

namespace module {
namespace {

enum class Argument : std::uint8_t {
  None,          // "name"
  Count,         // "name:N"
  Milliseconds,  // "name:MS"
  OptionalMs,    // "name" or "name:MS"
};

// Longest pause a profile accepts: one day of virtual time.
constexpr std::uint64_t kMaxMilliseconds = 86'400'000;
constexpr std::uint64_t kDefaultSplitMs = 50;

struct Entry {
  ProfileInfo info;
  std::string_view name;
  Argument argument;
  void (*apply)(Profile&, std::uint64_t argument);
};

constexpr Entry kProfiles[] = {
    {{"default", "answers every command as soon as its CR has arrived, no pause inside a reply; echo on until ATE0"},
     "default", Argument::None, [](Profile&, std::uint64_t) {}},
    {{"silent", "never sends anything, not even the echo"},
     "silent", Argument::None, [](Profile& p, std::uint64_t) { p.answered_commands = 0; }},
    {{"silent-after:N", "answers the first N commands, then never sends anything again"},
     "silent-after", Argument::Count,
     [](Profile& p, std::uint64_t n) { p.answered_commands = static_cast<std::uint32_t>(n); }},
    {{"late:MS", "each reply begins MS ms of virtual time after the command's CR (the echo is not delayed)"},
     "late", Argument::Milliseconds,
     [](Profile& p, std::uint64_t ms) { p.reply_delay = device::milliseconds(ms); }},
    {{"split[:MS]", "a pause of MS ms (default 50) in the middle of every reply"},
     "split", Argument::OptionalMs,
     [](Profile& p, std::uint64_t ms) { p.pause_inside_reply = device::milliseconds(ms); }},
    {{"banner:MS", "an unsolicited line MS ms of virtual time after power-up"},
     "banner", Argument::Milliseconds,
     [](Profile& p, std::uint64_t ms) { p.banner_at = device::milliseconds(ms); }},
    {{"error", "ERROR to every command other than the identification ones (AT, ATE, +CGMI, +CGMM, +CGSN, +CIMI)"},
     "error", Argument::None, [](Profile& p, std::uint64_t) { p.refuse_after_identification = true; }},
    {{"long", "every reply carries an extra line and is longer than 64 bytes"},
     "long", Argument::None, [](Profile& p, std::uint64_t) { p.long_replies = true; }},
    {{"nul", "a zero byte in the middle of every reply"},
     "nul", Argument::None, [](Profile& p, std::uint64_t) { p.nul_in_replies = true; }},
    {{"no-echo", "echo off from power-up, as after ATE0"},
     "no-echo", Argument::None, [](Profile& p, std::uint64_t) { p.echo_at_power_up = false; }},
};

std::string known_names() {
  std::string names;
  for (const Entry& e : kProfiles) {
    if (!names.empty()) names += ", ";
    names += e.info.syntax;
  }
  return names;
}

// User text inside a message: control and non-ASCII bytes as \xNN, so that a
// message stays one printable line whatever it quotes.
std::string printable(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out.push_back(ch);
    } else {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

bool fail(std::string* error, std::string message) {
  if (error != nullptr) *error = std::move(message);
  return false;
}

// Applies one "name[:arg]" to `profile`.
bool apply_one(std::string_view item, Profile& profile, std::string* error) {
  const auto colon = item.find(':');
  const std::string_view name = item.substr(0, colon);
  const bool has_arg = colon != std::string_view::npos;
  const std::string_view arg = has_arg ? item.substr(colon + 1) : std::string_view{};

  const Entry* entry = nullptr;
  for (const Entry& e : kProfiles) {
    if (e.name == name) entry = &e;
  }
  if (entry == nullptr) {
    return fail(error, "unknown profile '" + printable(name) + "'; known profiles: " + known_names());
  }
  const std::string usage = "'" + std::string(entry->info.syntax) + "'";

  std::uint64_t value = 0;
  if (entry->argument == Argument::None) {
    if (has_arg) return fail(error, "profile '" + std::string(name) + "' takes no argument");
  } else if (!has_arg) {
    if (entry->argument != Argument::OptionalMs) {
      return fail(error, "profile '" + std::string(name) + "' needs an argument: " + usage);
    }
    value = kDefaultSplitMs;
  } else {
    const char* first = arg.data();
    const char* last = first + arg.size();
    const auto [end, ec] = std::from_chars(first, last, value);
    const std::uint64_t limit = entry->argument == Argument::Count ? UINT32_MAX : kMaxMilliseconds;
    if (arg.empty() || ec != std::errc{} || end != last || value > limit) {
      const char* what = entry->argument == Argument::Count ? "a number of commands" : "a number of milliseconds";
      return fail(error, "profile " + usage + ": '" + printable(arg) + "' is not " + what + " (0 to " +
                             std::to_string(limit) + ")");
    }
  }
  entry->apply(profile, value);
  return true;
}

}  // namespace

const std::vector<ProfileInfo>& profile_list() {
  static const std::vector<ProfileInfo> list = [] {
    std::vector<ProfileInfo> v;
    for (const Entry& e : kProfiles) v.push_back(e.info);
    return v;
  }();
  return list;
}

std::optional<Profile> parse_profile(std::string_view text, std::string* error) {
  if (text.empty()) {
    fail(error, "empty profile name; known profiles: " + known_names());
    return std::nullopt;
  }
  Profile profile;
  profile.name = std::string(text);
  std::string_view rest = text;
  while (true) {
    const auto plus = rest.find('+');
    const std::string_view item = rest.substr(0, plus);
    if (item.empty()) {
      fail(error, "empty profile name in '" + printable(text) + "'");
      return std::nullopt;
    }
    if (!apply_one(item, profile, error)) return std::nullopt;
    if (plus == std::string_view::npos) break;
    rest = rest.substr(plus + 1);
  }
  return profile;
}

}  // namespace module
