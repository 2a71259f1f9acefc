// Behaviour profiles of the GPRS module model: the default, well-behaved module
// and the faults it can be told to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "device/time.h"

namespace module {

// Every knob is applied in exactly one place of Em310Model; a profile name sets
// knobs and nothing else. A default-constructed Profile is the "default" one.
struct Profile {
  std::string name = "default";  // the text it was parsed from

  bool echo_at_power_up = true;
  // Commands answered before the module falls silent (no echo, no reply, no
  // banner from then on); empty means every command is answered.
  std::optional<std::uint32_t> answered_commands;
  // Delay from a command's CR to the first byte of its reply.
  device::Picoseconds reply_delay = 0;
  // Idle line in the middle of every reply (0 = none).
  device::Picoseconds pause_inside_reply = 0;
  // An unsolicited line this long after power-up.
  std::optional<device::Picoseconds> banner_at;
  // ERROR to every command that is not one of the identification sequence.
  bool refuse_after_identification = false;
  // Every reply carries an extra information line that makes it longer than 64 bytes.
  bool long_replies = false;
  // A zero byte in the middle of every reply.
  bool nul_in_replies = false;
};

struct ProfileInfo {
  std::string_view syntax;       // e.g. "late:MS"
  std::string_view description;  // one line
};

// The profile names, each with its syntax and a one-line description.
const std::vector<ProfileInfo>& profile_list();

// Parses a profile name such as "default", "silent-after:3" or "late:200".
// Several may be combined with '+', e.g. "no-echo+late:20"; a later one wins
// where two set the same knob. On failure returns nothing and, when `error`
// is given, stores a message that says what is wrong.
std::optional<Profile> parse_profile(std::string_view text, std::string* error = nullptr);

}  // namespace module
