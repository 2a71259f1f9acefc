// Command-line options of board-sim.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/time.h"

namespace sim {

// A bad command line (exit status 2); the message is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Options {
  std::string firmware;                   // the ELF image
  std::optional<std::string> console_input;  // bytes typed on the console (escapes decoded)
  std::string module_profile = "default";
  bool list_profiles = false;
  bool help = false;
  std::string server = "127.0.0.1:52130";
  bool server_given = false;
  bool serve = false;
  bool until_idle = true;
  std::optional<device::Picoseconds> until_time;
  device::Picoseconds max_time = device::seconds(600);
  std::string transcript, vcd, report;  // empty: not written
  bool progress = true;                 // progress line when stderr is a terminal
  bool guard = false;                   // stop at stray RAM writes and stack overflow
  std::optional<std::uint16_t> gdb_port;  // serve the GDB remote protocol on 127.0.0.1 (0: any free port)
};

// Parses argv; `default_firmware` is used when no image is named.
Options parse_options(const std::vector<std::string>& args, const std::string& default_firmware);
// "\r", "\n", "\t", "\\", "\xHH" in `text`; throws UsageError on a bad escape.
std::string decode_escapes(const std::string& text);
// Seconds as a decimal number ("0.5", "12"); throws UsageError.
device::Picoseconds parse_seconds(const std::string& text, const std::string& option);
// True if `host` names an IPv4 address in 127.0.0.0/8 (or is "localhost").
bool is_loopback_host(const std::string& host);

const char* usage_text();

}  // namespace sim
