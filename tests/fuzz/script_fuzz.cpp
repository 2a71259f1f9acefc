// Fuzz target: the module script loader.
//
// Input: the bytes of a script file. Loading gives either a consistent script
// or exactly one ScriptError whose message is one line that starts with the
// file's name; no other exception and no crash. A script that loads is then
// run: the module model is built from it, sends what it sends of its own
// accord, and answers "AT" and the text of its first rules (cut to 16
// characters, to keep each input quick). The
// model must neither crash nor keep sending for ever. Its TCP bridge points at
// 127.0.0.1 port 1, where nothing listens: nothing but loopback is contacted.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "device/scheduler.h"
#include "fuzz_support.h"
#include "module/em310.h"
#include "module/line_out.h"
#include "module/script.h"

namespace {

constexpr std::uint64_t kMaxEvents = 2'000'000;
constexpr std::size_t kMaxCommands = 32;
constexpr std::size_t kMaxCommandText = 16;

class CountingLine final : public module::LineOut {
 public:
  void start_frame(const device::UartFrame&) override { ++frames; }
  std::uint64_t frames = 0;
};

void settle(device::Scheduler& scheduler) {
  std::uint64_t events = 0;
  while (scheduler.run_next()) FUZZ_CHECK(++events < kMaxEvents, "the module never stops sending");
}

void check_consistent(const module::Script& script) {
  for (const module::Rule& rule : script.commands) {
    FUZZ_CHECK((rule.kind == module::Rule::Kind::Regex) == (rule.regex != nullptr), "a rule's regex is missing");
    FUZZ_CHECK(!rule.where.empty(), "a rule does not know where it was written");
    FUZZ_CHECK(rule.action == module::Action::TcpSend || rule.payload.empty(), "a payload without tcp-send");
    FUZZ_CHECK(rule.action == module::Action::TcpOpen || (rule.address.empty() && rule.port.empty()),
               "a destination without tcp-open");
  }
  for (const module::Unsolicited& u : script.unsolicited) {
    FUZZ_CHECK(u.at.has_value() != u.after_commands.has_value(), "an unsolicited entry with no single trigger");
  }
}

void run(const module::Script& script) {
  module::Em310Options options;
  options.profile = script;
  options.server = module::Endpoint{{127, 0, 0, 1}, 1};
  options.redirect_loopback = true;
  options.network_timeout = std::chrono::milliseconds(100);
  device::Scheduler scheduler;
  CountingLine line;
  module::Em310Model model(scheduler, line, std::move(options));
  settle(scheduler);

  auto send = [&](std::string_view text) {
    for (const char c : std::string(text) + "\r") {
      scheduler.advance_to(scheduler.now() + module::kFrameTime);
      model.on_frame_from_device({static_cast<std::uint8_t>(c), module::kBitTime});
    }
    settle(scheduler);
    (void)model.state();
  };
  send("AT");
  std::size_t sent = 0;
  for (const module::Rule& rule : script.commands) {
    if (rule.kind == module::Rule::Kind::Regex) continue;
    if (++sent > kMaxCommands) break;
    send(std::string_view(rule.pattern).substr(0, kMaxCommandText));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  module::Script script;
  try {
    script = module::parse_script(text, "fuzz.yaml");
  } catch (const module::ScriptError& e) {
    const std::string message = e.what();
    FUZZ_CHECK(message.starts_with("fuzz.yaml:") || message.starts_with("fuzz.yaml "),
               "an error that does not name the file: " + fuzz::printable(message));
    FUZZ_CHECK(message.find('\n') == std::string::npos && message.size() > 11,
               "an error that is not one line: " + fuzz::printable(message));
    return 0;
  } catch (const std::exception& e) {
    FUZZ_CHECK(false, std::string("the loader threw something other than a ScriptError: ") + e.what());
  }
  check_consistent(script);
  run(script);
  return 0;
}
