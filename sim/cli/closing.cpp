/*
 * Reports on stderr how a run ended, settles the exit status and hands a filled RunSummary to the
 * output files. exit_status gives the starting status from the end kind and signal. A failed check
 * can then raise an OK or limit status to kExitExpect, and a console write failure sets
 * kExitUsage. The console is finished before the status goes into the summary, so files.finish
 * sees the final status. The summary points into the board and world, so both must outlive
 * files.finish.
 */
#include "sim/cli/closing.h"

#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>

#include "sim/cli/messages.h"
#include "sim/observe/fault_text.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

// The order of the tests sets the precedence: a fault wins over a limit, and a limit wins over a
// signal. For example, MaxTime with signal 2 gives kExitLimit (1), and Stopped with signal 15
// gives 128 + 15 = 143.
int exit_status(RunEnd end, int signal) {
  if (end == RunEnd::Fault) return kExitFault;
  if (end == RunEnd::MaxTime || end == RunEnd::Waiting) return kExitLimit;
  if (signal != 0) return kExitSignalBase + signal;
  return kExitOk;
}

// Views the vector's bytes as chars without copying them; an empty vector gives an empty view.
std::string escaped_bytes(const std::vector<std::uint8_t>& bytes) {
  return escaped(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

int close_run(Run& run, RunEnd end, int signal, OutputFiles& files, ConsoleOutput& console) {
  const Options& opt = run.options();
  World& world = run.world();
  Board& board = world.board();
  auto& dev = board.device();
  auto& modem = world.modem();
  RunChecks* checks = run.checks();
  int status = exit_status(end, signal);

  const auto stats = board.stats();
  // Any nonzero signal names the run "interrupted", whatever `end` says. The same name goes into
  // the summary.
  std::string end_name = signal != 0 ? "interrupted" : to_string(end);
  // A run that the checks stopped ended for their sake.
  if (end == RunEnd::Stopped && signal == 0 && checks && checks->stopped_run())
    end_name = checks->failed() ? "expectation failed" : "expectations met";
  // dev.now() is divided by 1e12 to give seconds, so 2'500'000'000'000 prints as 2.500000 s.
  // sigabbrev_np gives the name without "SIG", which is why " by SIG" is printed before it.
  std::fprintf(stderr, "board-sim: run ended (%s%s%s) at %.6f s virtual time after %llu instructions\n",
               end_name.c_str(), signal != 0 ? " by SIG" : "", signal != 0 ? sigabbrev_np(signal) : "",
               static_cast<double>(dev.now()) / 1e12, static_cast<unsigned long long>(stats.instructions));
  if (end == RunEnd::MaxTime) std::fprintf(stderr, "board-sim: --max-time reached before the firmware went idle\n");
  // Worked out once and used twice: in the message below and in the summary. It is empty for any
  // other end.
  const std::string waiting_at = end == RunEnd::Waiting ? board.describe(board.waiting_at()) : "";
  if (end == RunEnd::Waiting)
    std::cerr << "board-sim: the firmware waits at " << waiting_at << " for an interrupt that nothing is left to raise\n";
  if (board.fault()) std::cerr << describe_fault(*board.fault(), board);
  std::optional<module::SinkRecord> received;
  if (module::TcpSink* sink = run.sink()) {
    // The sink reads on its own thread: give the bytes the module has sent time to land.
    if (modem.tcp_bytes_sent() > 0 && signal == 0) sink->wait_for_bytes(modem.tcp_bytes_sent(), std::chrono::seconds(3));
    // Nothing is awaited after a signal or when nothing was sent, so an interrupted run is not
    // held for up to three seconds. The record is read whether or not the bytes arrived; only head
    // and tail are kept, with skipped() bytes between them left out.
    received = sink->record();
    std::cerr << "server received " << received->bytes << " bytes: " << escaped_bytes(received->head);
    if (received->skipped() != 0) std::cerr << " [... " << received->skipped() << " bytes ...] ";
    std::cerr << escaped_bytes(received->tail) << "\n";
  }
  // The firmware does not look at replies: a payload that never left is worth a word.
  if (modem.tcp_failures() > 0)
    error_line("warning: the module's TCP bridge failed (" + modem.last_tcp_failure() + "); " +
               std::to_string(modem.tcp_bytes_sent()) + " payload bytes were delivered");
  if (checks) {
    checks->finish();
    for (const auto& line : checks->describe()) error_line(line);
    const auto tally = checks->tally();
    error_line("checks: " + std::to_string(tally.met) + " met, " + std::to_string(tally.failed) + " failed");
    // Only an OK or limit status becomes kExitExpect (4); a fault (3) or a signal (128+N) keeps
    // its own. For example, MaxTime (1) with a failed expectation ends with 4.
    if (checks->failed() && (status == kExitOk || status == kExitLimit)) status = kExitExpect;
  }

  // The script's own rules that never answered a command: a mistyped match shows here.
  std::vector<std::string> never_fired;
  if (!opt.module_script.empty()) {
    const auto& rules = modem.profile().commands;
    const auto& uses = modem.rule_uses();
    // Indexed by the integer value of the rule's kind, so the kind enum must run match, prefix,
    // regex, in that order.
    static constexpr const char* kKinds[] = {"match", "prefix", "regex"};
    // Rules and their use counts pair up by index, and the loop stops at the shorter list. Only
    // rules whose location starts with "<script>:" are reported.
    for (std::size_t i = 0; i < rules.size() && i < uses.size(); ++i) {
      if (uses[i] != 0 || !rules[i].where.starts_with(opt.module_script + ":")) continue;
      never_fired.push_back(rules[i].where + " " + kKinds[static_cast<int>(rules[i].kind)] + " \"" +
                            module::printable(rules[i].pattern) + "\"");
      error_line("module script rule never fired: " + never_fired.back());
    }
  }

  // Every output is completed even when another one fails; any failure is exit status 2.
  RunSummary in;
  in.board = &board;
  in.image = opt.firmware;
  // The summary names the script when one was given, otherwise the profile.
  in.module_profile = opt.module_script.empty() ? opt.module_profile : opt.module_script;
  in.end = end_name;
  in.signal = signal;
  in.virtual_time = dev.now();
  in.stats = stats;
  in.stack = board.stack_use();
  in.lines = &world.lines();
  // Points into the board's own fault, so the board must outlive files.finish.
  in.fault = board.fault() ? &*board.fault() : nullptr;
  // Left unset when the module model's place is taken by a line to the outside.
  if (!world.module_outside()) in.module_state = modem.state();
  in.module_network_error = modem.last_tcp_failure();
  if (received) {
    in.server_received_bytes = received->bytes;
    in.server_received = received->head;
    // With nothing skipped, head and tail are contiguous and the tail goes straight after the
    // head. Otherwise it goes to server_received_tail, so the gap stays visible.
    auto& rest = received->skipped() == 0 ? *in.server_received : in.server_received_tail;
    rest.insert(rest.end(), received->tail.begin(), received->tail.end());
  }
  in.guard = opt.guard;
  in.rules_never_fired = std::move(never_fired);
  in.waiting_at = waiting_at;
  if (checks) {
    in.expectations_json = checks->to_json();
    in.checks = checks->results();
  }
  // Runs before exit_status is stored, so a console write failure is carried by both the summary
  // and the return value. It replaces any earlier status, including a fault's 3.
  if (!console.finish()) {
    error_line(console.error());
    status = kExitUsage;
  }
  in.exit_status = status;
  files.finish(run.outputs(), in);
  return in.exit_status;
}

}  // namespace sim
