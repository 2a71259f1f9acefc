// Fuzz target: the GPRS module model's command handling.
//
// Input: one byte n, then n bytes of profile text (parse_profile must accept it
// or say why not in one line; on refusal the default profile is used), then the bytes the
// device sends, fed to the model at 9600 baud. After every CR the model is left
// to finish what it sends, and its output for that line is checked:
// - a muted (silent) module sends nothing at all;
// - the echo, while on, is exactly the characters received, LF at the start of
//   a line excepted;
// - a line without "AT" gets no reply; every other line is recorded as a command;
// - a command the module does not know, or a line too long, gets exactly the
//   profile's ERROR reply; any other reply ends in a final result code.
// The TCP bridge is redirected to a listener of this process on 127.0.0.1 that
// accepts and closes every connection: nothing but loopback is ever contacted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "device/scheduler.h"
#include "device/uart_line.h"
#include "fuzz_support.h"
#include "module/em310.h"
#include "module/line_out.h"
#include "module/profile.h"

namespace {

using device::Picoseconds;

constexpr std::size_t kMaxCommandLine = 256;
constexpr std::uint64_t kMaxEventsPerLine = 1'000'000;

// Records every frame the module starts.
class RecordingLine final : public module::LineOut {
 public:
  void start_frame(const device::UartFrame& frame) override {
    FUZZ_CHECK(frame.bit_time == module::kBitTime, "the module sent a frame at another rate");
    text.push_back(static_cast<char>(frame.data));
  }
  std::string text;
};

// A listener on 127.0.0.1 (ephemeral port) for the module's TCP bridge;
// connections are accepted and closed after each input.
class LoopbackListener {
 public:
  LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd_ >= 0, "cannot create the loopback listener");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    FUZZ_CHECK(::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd_, 64) == 0 &&
                   ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
               "cannot listen on 127.0.0.1");
    endpoint_.port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(fd_); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  const module::Endpoint& endpoint() const { return endpoint_; }
  void drain() const {
    for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) ::close(fd);
  }

 private:
  int fd_ = -1;
  module::Endpoint endpoint_;  // 127.0.0.1
};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// The commands the module is built to know: the identification, GPRS and TCP
// commands the firmware sends, and echo on/off. Names after "AT"; those that
// end in '=' take arguments.
bool known_command(std::string_view command) {
  static constexpr std::string_view kExact[] = {"", "E", "E0", "E1", "+CGMI", "+CGMM",
                                                "+CGSN", "+CIMI", "%ETCPIP", "%ETCPIP?"};
  static constexpr std::string_view kWithArguments[] = {"%IOMODE=", "+CGDCONT=", "%ETCPIP=", "%IPOPEN=",
                                                        "%IPSEND="};
  const std::string name = upper(command.substr(2));
  for (const auto k : kExact)
    if (name == k) return true;
  for (const auto k : kWithArguments)
    if (name.starts_with(k)) return true;
  return false;
}

// Where a command begins: the first "AT", in either case.
std::size_t command_start(std::string_view line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if ((line[i] == 'A' || line[i] == 'a') && (line[i + 1] == 'T' || line[i + 1] == 't')) return i;
  }
  return std::string_view::npos;
}

std::string framed(const module::Lines& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\r\n" + line + "\r\n";
  return text;
}

// The reply to an unknown command as the profile shapes it.
std::string error_reply(const module::Profile& profile) {
  module::Lines lines = profile.default_reply.value_or(module::Lines{"ERROR"});
  if (profile.extra_lines && !lines.empty()) lines.insert(lines.end() - 1, profile.extra_lines->begin(), profile.extra_lines->end());
  std::string text = framed(lines);
  if (profile.insert_in_middle) text.insert(text.size() / 2, *profile.insert_in_middle);
  return text;
}

bool ends_with_result_code(const std::string& text) {
  for (const std::string_view code : {"\r\nOK\r\n", "\r\nERROR\r\n", "\r\nCONNECT\r\n"})
    if (text.ends_with(code)) return true;
  return false;
}

void settle(device::Scheduler& scheduler) {
  std::uint64_t events = 0;
  while (scheduler.run_next()) FUZZ_CHECK(++events < kMaxEventsPerLine, "the module never stops sending");
}

module::Profile decode_profile(fuzz::InputReader& in) {
  const std::string text = in.bytes(in.byte());
  std::string error;
  const auto profile = module::parse_profile(text, &error);
  if (profile) {
    FUZZ_CHECK(profile->name == text, "the profile does not keep the text it came from");
    return *profile;
  }
  FUZZ_CHECK(!error.empty() && error.find('\n') == std::string::npos,
             "parse_profile refused '" + fuzz::printable(text) + "' without a one-line reason");
  return module::default_profile();
}

void run(fuzz::InputReader& in, const LoopbackListener& listener) {
  module::Em310Options options;
  options.profile = decode_profile(in);
  options.server = listener.endpoint();
  options.redirect_loopback = true;
  options.network_timeout = std::chrono::milliseconds(100);
  options.log = [](std::string_view line) {
    FUZZ_CHECK(!line.empty() && line.find('\n') == std::string_view::npos, "a log entry is not one line");
  };
  const module::Profile profile = *options.profile;

  device::Scheduler scheduler;
  RecordingLine line;
  module::Em310Model model(scheduler, line, std::move(options));
  std::uint64_t answered = 0;
  auto muted = [&] { return profile.silence_after && answered >= *profile.silence_after; };

  // Whatever the module says of its own accord (its banner) comes first.
  settle(scheduler);
  const std::string banner = profile.banner && !muted() ? framed(profile.banner->lines) : std::string();
  FUZZ_CHECK(line.text == banner, "power-up output '" + fuzz::printable(line.text) + "'");

  const std::string input = in.rest();
  std::size_t pos = 0;
  while (pos < input.size()) {
    const std::size_t cr = input.find('\r', pos);
    const std::size_t end = cr == std::string::npos ? input.size() : cr + 1;
    const std::string_view bytes = std::string_view(input).substr(pos, end - pos);
    pos = end;

    const bool was_muted = muted();
    const bool echo = model.echo_on();
    const std::size_t commands_before = model.command_count();
    line.text.clear();

    // The line as the module edits it, and the echo it should send.
    std::string edited, expected_echo;
    bool overflow = false;
    for (const char c : bytes) {
      scheduler.advance_to(scheduler.now() + module::kFrameTime);
      model.on_frame_from_device({static_cast<std::uint8_t>(c), module::kBitTime});
      if (c == '\n' && edited.empty()) continue;
      expected_echo.push_back(c);
      if (c == '\r') break;
      if (c == '\b') {
        if (!edited.empty()) edited.pop_back();
      } else if (edited.size() < kMaxCommandLine) {
        edited.push_back(c);
      } else {
        overflow = true;
      }
    }
    settle(scheduler);
    (void)model.state();
    if (cr == std::string::npos) break;  // an unfinished line: nothing to check

    const std::string& out = line.text;
    const std::size_t start = command_start(edited);
    const std::string where = " (line '" + fuzz::printable(std::string(bytes)) + "')";
    if (start == std::string::npos) {
      FUZZ_CHECK(model.command_count() == commands_before, "a line without AT was taken as a command" + where);
    } else {
      FUZZ_CHECK(model.command_count() == commands_before + 1 && model.commands().back() == edited.substr(start),
                 "the command recorded is not the line from its AT on" + where);
    }
    if (was_muted) {
      FUZZ_CHECK(out.empty(), "a silent module sent '" + fuzz::printable(out) + "'" + where);
      continue;
    }
    const std::string echoed = echo ? expected_echo : std::string();
    FUZZ_CHECK(out.starts_with(echoed), "echo '" + fuzz::printable(out) + "'" + where);
    const std::string reply = out.substr(echoed.size());
    if (start == std::string::npos) {
      FUZZ_CHECK(reply.empty(), "reply '" + fuzz::printable(reply) + "' to a line without a command" + where);
      continue;
    }
    ++answered;
    if (overflow || !known_command(edited.substr(start))) {
      FUZZ_CHECK(reply == error_reply(profile), "reply '" + fuzz::printable(reply) + "' to an unknown command" + where);
    } else if (!profile.insert_in_middle) {
      FUZZ_CHECK(ends_with_result_code(reply), "reply '" + fuzz::printable(reply) + "' has no result code" + where);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const LoopbackListener listener;
  fuzz::InputReader in(data, size);
  run(in, listener);
  listener.drain();
  return 0;
}
