// The command line of board-sim: parsed into the run's Options, its help and version texts.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "device/time.h"
#include "sim/run/run_options.h"

namespace sim {

// A bad command line (exit status 2); the message is one line.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses the arguments after the program name; `default_firmware` is used when
// no image is named. Throws UsageError.
Options parse_options(const std::vector<std::string>& args, const std::string& default_firmware);
// A plain decimal number of seconds ("0.5", "12", "2e-3"), more than 0 and
// at most 1000000, that is at least 1 ps; throws UsageError naming `option`.
device::Picoseconds parse_seconds(const std::string& text, const std::string& option);
// True if `host` names an IPv4 address in 127.0.0.0/8 (or is "localhost").
bool is_loopback_host(const std::string& host);

// The --help text: options, the module profile grammar, console input, exit status.
std::string usage_text();
// The --version line.
std::string version_text();

}  // namespace sim
