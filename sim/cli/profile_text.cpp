/*
 * Renders module profiles as text for --list-profiles. profile_list_text() lays out one row per
 * known profile, padding the first column to the longest syntax string. layered_profile_text()
 * loads one profile, or several joined with '+', and prints each setting, with the fallback text
 * shown when no layer sets it. The helpers in the anonymous namespace turn reply lines, pacing and
 * rules into one-line summaries.
 */
#include "sim/cli/profile_text.h"

#include <algorithm>

#include "module/profile.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

std::string lines_text(const module::Lines& lines) {
  // An empty list shows as "(nothing)", so a setting's value is never blank.
  if (lines.empty()) return "(nothing)";
  std::string text;
  for (const auto& line : lines) text += (text.empty() ? "" : " / ") + module::printable(line);
  return text;
}

// Multiplying by 1000 lets the seconds formatter print the count of milliseconds: 2.5 ms
// (2500000000 ps) is passed as 2.5 seconds' worth of picoseconds and printed with three decimals.
std::string ms(device::Picoseconds t) { return seconds_text(t * 1000, 3) + " ms"; }

std::string pacing_text(const module::Pacing& p) {
  std::string text;
  auto add = [&](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (p.delay) add("delay " + ms(*p.delay));
  // A pause is listed only when both its length and its position are set; the kPauseInTheMiddle
  // position reads "half the reply" instead of a byte count.
  if (p.pause && p.pause_after_bytes)
    add("pause " + ms(*p.pause) + " after " +
        (*p.pause_after_bytes == module::kPauseInTheMiddle ? std::string("half the reply") : std::to_string(*p.pause_after_bytes) + " bytes"));
  if (p.bytes_per_second) add(std::to_string(*p.bytes_per_second) + " bytes/s");
  return text.empty() ? "back to back, at once" : text;
}

std::string rule_text(const module::Rule& r) {
  // Indexed by the rule kind's integer value, so this order has to follow the kinds' enumerator
  // order.
  static constexpr const char* kKinds[] = {"match", "prefix", "regex"};
  std::string text = std::string(kKinds[static_cast<int>(r.kind)]) + " \"" + module::printable(r.pattern) + "\"";
  if (r.ignore_case) text += " (any case)";
  text += " -> " + lines_text(r.reply);
  if (r.action != module::Action::None) text += " [" + std::string(module::to_string(r.action)) + "]";
  if (r.times) text += " (" + std::to_string(*r.times) + " times)";
  if (!r.when.empty()) text += " (while " + r.when + ")";
  if (!r.unless.empty()) text += " (unless " + r.unless + ")";
  return text;
}

}  // namespace

std::string profile_list_text() {
  const auto profiles = module::profile_list();
  // Starts at 7, the length of the "PROFILE" header, so the header always fits; resize() then adds
  // two spaces before the description.
  std::size_t width = 7;
  for (const auto& p : profiles) width = std::max(width, p.syntax.size());
  auto row = [&](const std::string& a, const std::string& b, const std::string& c) {
    std::string line = a;
    line.resize(width + 2, ' ');
    return line + b + "\t" + c + "\n";
  };
  std::string text = row("PROFILE", "DESCRIPTION", "FILE");
  for (const auto& p : profiles) text += row(p.syntax, p.description, p.path);
  return text + "\nSeveral joined with '+' apply from left to right; --list-profiles A+B shows the result.\n";
}

std::string layered_profile_text(const std::string& profile) {
  const module::Profile p = module::load_profile(profile);
  std::string text = "profile " + profile + " (layered from left to right; the later one wins)\n";
  auto setting = [&](const char* name, const std::string& value) {
    std::string line = std::string("  ") + name + ":";
    line.resize(20, ' ');
    text += line + value + "\n";
  };
  // Each optional that is unset shows its fallback here: echo on, ERROR as the default reply, no
  // banner, never silent, no extra lines.
  setting("echo", p.echo.value_or(true) ? "on until ATE0" : "off");
  setting("default reply", p.default_reply ? lines_text(*p.default_reply) : "ERROR");
  setting("banner", p.banner ? lines_text(p.banner->lines) : "none");
  setting("silent after",
          p.silence_after ? std::to_string(*p.silence_after) + " commands answered" : "never");
  setting("reply pacing", pacing_text(p.replies));
  setting("extra lines", p.extra_lines ? lines_text(*p.extra_lines) : "none");
  if (p.insert_in_middle) setting("mid-reply bytes", module::printable(*p.insert_in_middle));
  text += "  rules (the first that takes a command answers it):\n";
  // Rules print in the profile's order, each tagged with its where field, because the first rule
  // that takes a command answers it.
  for (const auto& r : p.commands) text += "    " + rule_text(r) + "  [" + r.where + "]\n";
  if (!p.unsolicited.empty()) text += "  unsolicited lines: " + std::to_string(p.unsolicited.size()) + "\n";
  return text;
}

}  // namespace sim
