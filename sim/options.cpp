/*
 * Turns board-sim's argument list into Options, with helpers for escapes, seconds and loopback
 * hosts; every failure is a UsageError with a one-line message. parse_options walks the arguments
 * in order, and an option that takes a value consumes the next argument through a shared lambda. A
 * repeated option overrides its earlier value, while a second positional argument is rejected.
 */
#include "sim/options.h"

#include <arpa/inet.h>

#include <cctype>
#include <cmath>
#include <cstdlib>

namespace sim {

const char* usage_text() {
  return "usage: board-sim [options] [FIRMWARE.elf]\n"
         "  --console-input TEXT  bytes typed on the console (escapes \\r \\n \\t \\\\ \\xHH), sent at 9600 8N1\n"
         "                        once the console port is open; without it the terminal is the console\n"
         "                        (raw mode, Ctrl-] ends the run)\n"
         "  --module PROFILE      behaviour profile of the GPRS module model (default: default)\n"
         "  --list-profiles       list the module profiles and exit\n"
         "  --server HOST:PORT    loopback endpoint the module connects to (default 127.0.0.1:52130)\n"
         "  --serve               also run the TCP sink at that endpoint (port 0: an ephemeral port,\n"
         "                        which the module then connects to)\n"
         "  --until idle|SECONDS  end when the firmware has gone idle (default) or at that virtual time\n"
         "  --max-time SECONDS    bound of any run in virtual time (default 600)\n"
         "  --transcript FILE     every byte on both lines with virtual time and direction\n"
         "  --vcd FILE            the UART pins PA9, PA10, PA2, PA3 as a VCD waveform\n"
         "  --report FILE         JSON summary of the run\n"
         "  --guard               stop with a fault at any write to RAM outside the image's objects and\n"
         "                        stack, and whenever the stack pointer is below the stack\n"
         "  --no-progress         no progress line on stderr\n"
         "  --gdb PORT            wait for gdb on 127.0.0.1:PORT (0: a free port, printed on stderr), halted\n"
         "                        at the reset vector; the debugger drives the run\n"
         "exit status: 0 run ended as asked, 1 max-time reached first, 2 bad arguments or image,\n"
         "             3 the firmware faulted\n";
}

// Example: the text a\x41\n decodes to 'a', 'A' and a newline; any other character after a
// backslash throws.
std::string decode_escapes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // The pre-increment moves i onto the escape letter, and a backslash as the last character has
    // none.
    if (++i == text.size()) throw UsageError("--console-input: a lone backslash at the end");
    switch (text[i]) {
      case 'r': out += '\r'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case '\\': out += '\\'; break;
      case 'x': {
        auto digit = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
        // Both digits must exist (i + 2 < size) and be hex, so "\x4" at the end or "\x4g" is
        // rejected.
        if (i + 2 >= text.size() || !digit(text[i + 1]) || !digit(text[i + 2]))
          throw UsageError("--console-input: \\x needs two hex digits");
        // Two hex digits give 0 to 255, so the cast to char keeps the byte.
        out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
        // Together with the loop's ++i, this moves past both digits.
        i += 2;
        break;
      }
      default: throw UsageError(std::string("--console-input: unknown escape \\") + text[i]);
    }
  }
  return out;
}

device::Picoseconds parse_seconds(const std::string& text, const std::string& option) {
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // end must reach the terminator, which rejects trailing text such as "5s". The empty check is
  // needed because strtod leaves end at the terminator of "". isfinite rejects inf and nan.
  if (text.empty() || *end != '\0' || !std::isfinite(value) || value <= 0 || value > 1e6)
    throw UsageError(option + ": '" + text + "' is not a number of seconds (0 < s <= 1000000)");
  // Rounds to the nearest picosecond: "0.5" gives 500000000000. The 1e6 cap keeps value * 1e12 at
  // most 1e18, within long long.
  return static_cast<device::Picoseconds>(std::llround(value * 1e12));
}

bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  in_addr addr{};
  // inet_pton with AF_INET accepts only a dotted IPv4 address; any other name except "localhost"
  // fails here.
  if (inet_pton(AF_INET, host.c_str(), &addr) != 1) return false;
  // After ntohl the first octet is the top byte, so 127.x.y.z passes.
  return (ntohl(addr.s_addr) >> 24) == 127;
}

Options parse_options(const std::vector<std::string>& args, const std::string& default_firmware) {
  Options o;
  o.firmware = default_firmware;
  bool firmware_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // The lambda advances i past the value, so a value is never read again as an option or as the
    // firmware path. It throws if the option is the last argument.
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(a + " needs a value");
      return args[++i];
    };
    if (a == "--help" || a == "-h") o.help = true;
    else if (a == "--console-input") o.console_input = decode_escapes(value());
    else if (a == "--module") o.module_profile = value();
    else if (a == "--list-profiles") o.list_profiles = true;
    else if (a == "--server") {
      o.server = value();
      o.server_given = true;
      // The last colon splits host from port; everything after it is kept as given.
      const auto colon = o.server.rfind(':');
      if (colon == std::string::npos) throw UsageError("--server: expected HOST:PORT, got '" + o.server + "'");
      const std::string host = o.server.substr(0, colon);
      if (!is_loopback_host(host))
        throw UsageError("--server: '" + host + "' is not a loopback address (127.0.0.0/8); only loopback is used");
      // The ":PORT" part, colon included, is kept behind the numeric address.
      if (host == "localhost") o.server = "127.0.0.1" + o.server.substr(colon);
    } else if (a == "--serve") o.serve = true;
    else if (a == "--until") {
      const std::string& v = value();
      if (v == "idle") {
        o.until_idle = true;
        // A later "--until idle" clears a time set by an earlier --until, so the last one wins.
        o.until_time.reset();
      } else {
        o.until_idle = false;
        o.until_time = parse_seconds(v, "--until");
      }
    } else if (a == "--max-time") o.max_time = parse_seconds(value(), "--max-time");
    else if (a == "--transcript") o.transcript = value();
    else if (a == "--vcd") o.vcd = value();
    else if (a == "--report") o.report = value();
    else if (a == "--no-progress") o.progress = false;
    else if (a == "--guard") o.guard = true;
    else if (a == "--gdb") {
      const std::string& v = value();
      char* end = nullptr;
      const long port = std::strtol(v.c_str(), &end, 10);
      // The checks reject empty text, trailing characters and values outside 0 to 65535; 0 asks
      // for any free port.
      if (v.empty() || *end != '\0' || port < 0 || port > 65535)
        throw UsageError("--gdb: '" + v + "' is not a port number (0 to 65535)");
      o.gdb_port = static_cast<std::uint16_t>(port);
    }
    else if (a.size() > 1 && a[0] == '-') throw UsageError("unknown option " + a);
    else if (firmware_given) throw UsageError("more than one firmware image given ('" + a + "')");
    else {
      // This replaces default_firmware; firmware_given makes a second path an error.
      o.firmware = a;
      firmware_given = true;
    }
  }
  return o;
}

}  // namespace sim
