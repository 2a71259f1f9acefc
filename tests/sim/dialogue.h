// The firmware's dialogue with the module as the modem line shows it: the
// commands in the order the firmware sends them, and what a run sent.
#pragma once

#include <string>
#include <vector>

namespace sim_test {

// The identification and GPRS commands in the order the firmware sends them.
inline const std::vector<std::string> kDialogue = {
    "AT", "ATE0", "AT+CGMI", "AT+CGMM", "AT+CGSN", "AT+CIMI", "AT%IOMODE=1,1,1", "AT+CGDCONT=1,\"IP\",\"CMNET\"",
    "AT%ETCPIP=\"USER\",\"KWTZ\"", "AT%ETCPIP?", "AT%IPOPEN=\"TCP\",\"127.0.0.1\",52130", "AT%IPSEND=\"313233\""};

inline std::vector<std::string> first_commands(std::size_t n) {
  return {kDialogue.begin(), kDialogue.begin() + static_cast<long>(n)};
}

struct Commands {
  std::vector<std::string> sequence;  // distinct commands in order, back-to-back repeats merged
  std::size_t last_repeats = 0;       // how often the last one was sent in a row
};

// Splits what went out on the modem line into its CR LF-terminated commands.
// A run that ends while a command is being resent leaves the start of it at
// the end: that is dropped, any other unfinished text is kept as a command.
inline Commands commands_of(const std::string& line) {
  Commands c;
  std::size_t at = 0;
  while (at < line.size()) {
    const auto end = line.find("\r\n", at);
    const std::string command = line.substr(at, end == std::string::npos ? std::string::npos : end - at);
    if (end == std::string::npos && !c.sequence.empty() && (c.sequence.back() + "\r\n").starts_with(command)) break;
    if (!c.sequence.empty() && c.sequence.back() == command) {
      ++c.last_repeats;
    } else {
      c.sequence.push_back(command);
      c.last_repeats = 1;
    }
    at = end == std::string::npos ? line.size() : end + 2;
  }
  return c;
}

}  // namespace sim_test
