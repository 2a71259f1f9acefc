#include "sim/gdb/target.h"

#include <unicorn/unicorn.h>

#include <charconv>
#include <cstdio>
#include <iostream>

#include "sim/observe/fault_text.h"
#include "sim/observe/text.h"

namespace sim::gdb {
namespace {

// Registers in the order of the target description: the remote numbering.
constexpr int kRegisterIds[] = {
    UC_ARM_REG_R0,  UC_ARM_REG_R1,  UC_ARM_REG_R2,   UC_ARM_REG_R3,      UC_ARM_REG_R4,       UC_ARM_REG_R5,
    UC_ARM_REG_R6,  UC_ARM_REG_R7,  UC_ARM_REG_R8,   UC_ARM_REG_R9,      UC_ARM_REG_R10,      UC_ARM_REG_R11,
    UC_ARM_REG_R12, UC_ARM_REG_SP,  UC_ARM_REG_LR,   UC_ARM_REG_PC,      UC_ARM_REG_XPSR,     UC_ARM_REG_MSP,
    UC_ARM_REG_PSP, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
constexpr unsigned kRegisterCount = sizeof kRegisterIds / sizeof kRegisterIds[0];
constexpr unsigned kPcNumber = 15;

constexpr std::string_view kTargetXml = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32"/>
    <reg name="basepri" bitsize="32"/>
    <reg name="faultmask" bitsize="32"/>
    <reg name="control" bitsize="32"/>
  </feature>
</target>
)";

// Flash (and its alias at 0), RAM, the peripheral and the core's private
// blocks: gdb refuses accesses outside the map.
constexpr std::string_view kMemoryMap = R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
  <memory type="flash" start="0x0" length="0x20000"><property name="blocksize">0x400</property></memory>
  <memory type="flash" start="0x8000000" length="0x20000"><property name="blocksize">0x400</property></memory>
  <memory type="ram" start="0x20000000" length="0x5000"/>
  <memory type="ram" start="0x40000000" length="0x30000"/>
  <memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)";

constexpr std::uint32_t kMaxMemoryRead = (kMaxPacket - 8) / 2;

std::optional<std::uint64_t> parse_hex(std::string_view text) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// "ADDR,LEN" (what follows a memory or watchpoint packet's letter).
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_range(std::string_view text) {
  const auto comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  const auto address = parse_hex(text.substr(0, comma)), length = parse_hex(text.substr(comma + 1));
  if (!address || !length || *address > 0xFFFFFFFFu || *length > 0xFFFFFFFFu) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(*address), static_cast<std::uint32_t>(*length)};
}

std::string hex32(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08x", __builtin_bswap32(value));  // target byte order
  return text;
}

std::optional<std::uint32_t> parse_hex32(std::string_view text) {
  std::vector<std::uint8_t> bytes;
  if (text.size() != 8 || !from_hex(text, bytes)) return std::nullopt;
  return std::uint32_t{bytes[0]} | std::uint32_t{bytes[1]} << 8 | std::uint32_t{bytes[2]} << 16 |
         std::uint32_t{bytes[3]} << 24;
}

// qXfer's "OFFSET,LENGTH" window of a document: "m" more follows, "l" last part.
std::string xfer(std::string_view document, std::string_view window) {
  const auto range = parse_range(window);
  if (!range) return "E01";
  const auto [offset, length] = *range;
  if (offset >= document.size()) return "l";
  const auto part = document.substr(offset, std::min<std::size_t>(length, kMaxPacket - 8));
  return (offset + part.size() < document.size() ? "m" : "l") + std::string(part);
}

// A signal number as the resume packets carry it: two hex digits.
bool is_signal(std::string_view text) { return text.size() == 2 && parse_hex(text).has_value(); }

// A thread id of the one thread there is: "-1", "0", "1", "p1.1", "p-1.-1", ...
bool is_thread_id(std::string_view text) {
  auto part = [](std::string_view t) { return t == "-1" || parse_hex(t).has_value(); };
  if (text.starts_with('p')) {
    text.remove_prefix(1);
    const auto dot = text.find('.');
    return part(text.substr(0, dot)) && (dot == std::string_view::npos || part(text.substr(dot + 1)));
  }
  return part(text);
}

// What "vCont;ACTION[:TID][;ACTION[:TID]]..." asks of the one thread: the
// first action applies. nullopt if any action is malformed or not one of
// those vCont? names (c, C sig, s, S sig), or if there is none.
std::optional<bool> vcont_steps(std::string_view actions) {
  std::optional<bool> step;
  for (;;) {
    const auto semicolon = actions.find(';');
    std::string_view action = actions.substr(0, semicolon);
    const auto colon = action.find(':');
    if (colon != std::string_view::npos && !is_thread_id(action.substr(colon + 1))) return std::nullopt;
    action = action.substr(0, colon);
    if (action.empty()) return std::nullopt;
    const bool ok = action == "c" || action == "s" ||
                    ((action[0] == 'C' || action[0] == 'S') && is_signal(action.substr(1)));
    if (!ok) return std::nullopt;
    if (!step) step = action[0] == 's' || action[0] == 'S';
    if (semicolon == std::string_view::npos) return step;
    actions.remove_prefix(semicolon + 1);
  }
}

std::string hex_address(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", value);
  return text;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// An entry of a command table: an exact entry matches the whole text, a prefix
// entry its start, and the handler gets what follows the name.
enum class Match { Exact, Prefix };
template <typename Handler>
struct Command {
  std::string_view name;
  Match match;
  Handler handler;
};

// The first entry of `table` that matches `text`, with what follows its name.
template <typename Handler, std::size_t N>
std::optional<std::pair<Handler, std::string_view>> lookup(const Command<Handler> (&table)[N], std::string_view text) {
  for (const auto& command : table)
    if (command.match == Match::Exact ? text == command.name : starts_with(text, command.name))
      return std::pair{command.handler, text.substr(command.name.size())};
  return std::nullopt;
}

using PacketHandler = std::string (*)(Target&, std::string_view);

}  // namespace

Target::Target(WorldFactory make_world, std::unique_ptr<World> world, const RunLimits& limits)
    : make_world_(std::move(make_world)), world_(std::move(world)), limits_(limits) {
  world_->board().enable_debugging();
  attach(*world_);
}

void Target::attach(World& world) {
  world.on_debugger_slice([this] { poll_client(); });
  watch_client_in_waits(world);
  world.board().set_skip_filter([this](std::uint32_t low, std::uint32_t high) { return may_skip(low, high); });
}

// A skipped pass of a loop must not skip a stop: none while stepping, none over
// a breakpoint, none with a watchpoint that reads could hit (the loops skipped
// never store).
bool Target::may_skip(std::uint32_t low, std::uint32_t high) const {
  if (detached_) return true;
  if (stepping_) return false;
  for (const auto& w : watchpoints_)
    if (w.type != '2') return false;
  const auto next = breakpoints_.lower_bound(low);
  return next == breakpoints_.end() || *next >= high;
}

// Inside an access or an idle wait: an interrupt stops the core at its next
// instruction (the debug hook), or where it waits for an event if none runs.
void Target::watch_client_in_waits(World& world) {
  world.on_debugger_wait([this, &world] {
    if (!server_ || detached_) return;
    poll_client();
    if (interrupt_ && !detached_) world.board().stop_when_waiting();
  });
}

RunEnd Target::serve(Server& server) {
  server_ = &server;
  while (!finished_) {
    auto event = server.next(-1);
    if (!event && server.connected() && stop_signal()) {  // halted, and the process is asked to end
      server.send(exited_by_signal());
      finished_ = RunEnd::Stopped;
      break;
    }
    if (!event) {  // the client went away: the run goes on as without a debugger
      detached_ = true;
      break;
    }
    if (event->kind == Event::Kind::Interrupt) continue;  // already halted
    const std::string& packet = event->payload;
    if (packet == "D" || starts_with(packet, "D;")) {
      server.send("OK");
      detached_ = true;
      break;
    }
    if (extended_ && starts_with(packet, "vKill")) {  // the session stays open for a restart (vRun)
      server.send("OK");
      killed_ = true;
      continue;
    }
    if (packet == "k" || starts_with(packet, "vKill")) {
      if (packet != "k") server.send("OK");
      finished_ = RunEnd::Stopped;
      break;
    }
    if (packet == "QStartNoAckMode") {
      server.send("OK");
      server.stop_acknowledging();
      continue;
    }
    std::string reply = handle(packet);
    if (!server.connected()) break;
    server.send(reply);
  }
  if (killed_ && !finished_) finished_ = RunEnd::Stopped;  // killed, and no restart followed
  server.close_client();
  server.stop_listening();
  server_ = nullptr;
  if (!finished_) {
    world_->board().set_instruction_stops(false);
    world_->board().set_debug_hook(nullptr);
    world_->board().set_watch_hook(nullptr);
    finished_ = world_->run(limits_);
  }
  return *finished_;
}

void Target::poll_client() {
  if (!server_ || detached_) return;
  // Packets other than the interrupt wait, unanswered, for the stop.
  if (server_->interrupt_requested()) {
    interrupt_ = true;
    // Without the instruction hook, the run stops at the end of the current block.
    if (!world_->board().instruction_stops()) world_->board().stop();
  }
  if (!server_->connected()) {
    // Gone mid-run: no more stops, the run goes on to its end.
    detached_ = true;
    world_->board().set_debug_hook(nullptr);
    world_->board().set_watch_hook(nullptr);
    return;
  }
}

void Target::arm(World& world, std::function<bool(std::uint32_t, std::uint64_t)> hook) {
  world.board().set_debug_hook(std::move(hook));
}

std::optional<char> Target::watch_matches(std::uint32_t address, unsigned size, bool write) const {
  for (const auto& w : watchpoints_) {
    const bool overlaps = address < w.address + w.length && w.address < address + size;
    if (overlaps && (w.type == '4' || (w.type == '2') == write)) return w.type;
  }
  return std::nullopt;
}

std::string Target::resume(bool step) {
  World& world = *world_;
  Board& board = world.board();
  const std::uint64_t from = position();
  const std::uint32_t from_pc = board.engine_register(UC_ARM_REG_PC) & ~1u;
  bool first = true;
  unsigned steps = 0;
  std::optional<WatchHit> hit;
  reason_ = Reason::None;
  watch_hit_.reset();
  at_history_start_ = false;
  interrupt_ = false;
  ended_.reset();
  stepping_ = step;
  signal_ = 5;
  arm(world, [&](std::uint32_t pc, std::uint64_t at) {
    current_position_ = at;
    const bool resuming_here = first && pc == from_pc && at == from;
    first = false;
    if (hit) reason_ = Reason::Watch;
    else if (interrupt_) reason_ = Reason::Interrupt;
    else if (step) reason_ = steps++ > 0 ? Reason::Step : Reason::None;
    else if (!resuming_here && breakpoints_.contains(pc)) reason_ = Reason::Breakpoint;
    return reason_ != Reason::None;
  });
  if (!watchpoints_.empty())
    board.set_watch_hook([&](std::uint32_t address, unsigned size, bool write) {
      if (hit) return;
      if (auto type = watch_matches(address, size, write)) hit = WatchHit{current_position_, address, *type};
    });
  // A continue with nothing to stop at runs without the per-instruction hooks.
  board.set_instruction_stops(step || !breakpoints_.empty() || !watchpoints_.empty());
  const RunEnd end = world.run(limits_);
  stepping_ = false;
  board.set_debug_hook(nullptr);
  board.set_watch_hook(nullptr);
  if (end == RunEnd::Stopped && stop_signal()) {
    finished_ = RunEnd::Stopped;
    return exited_by_signal();
  }
  // An interrupt while the core idled stops it between instructions, not in the debug hook.
  if (end == RunEnd::Stopped && reason_ == Reason::None && interrupt_ && !detached_) reason_ = Reason::Interrupt;
  if (detached_ || end != RunEnd::Stopped || reason_ == Reason::None) return after_run(end);
  pauses_.push_back(position());
  if (reason_ == Reason::Watch) {
    // Reported before the access, as the core's watchpoints are: gdb steps over it.
    travel(hit->position);
    reason_ = Reason::Watch;
    watch_hit_ = hit;
  }
  return stop_reply();
}

std::string Target::after_run(RunEnd end) {
  if (end == RunEnd::Fault) {
    const Fault& fault = *world_->board().fault();
    std::cerr << describe_fault(fault, world_->board());
    signal_ = fault.exception == "BusFault" ? 10 : 11;  // SIGBUS, SIGSEGV
    reason_ = Reason::Target;
    return stop_reply();
  }
  if (detached_ || end == RunEnd::Stopped) {
    finished_ = end;
    // The exit status board-sim gives the run: 1 for a limit reached or a firmware that waits forever.
    return end == RunEnd::MaxTime || end == RunEnd::Waiting ? "W01" : "W00";
  }
  // A run that would end here stops instead, so that the client can still look
  // at it; gdb shows the console text, `monitor why` says it again.
  ended_ = end;
  reason_ = Reason::Ended;
  signal_ = 0;
  pauses_.push_back(position());
  if (server_) server_->send("O" + to_hex("board-sim: " + why()));
  return stop_reply();
}

std::string Target::why() const {
  char pc[48];
  std::snprintf(pc, sizeof pc, " (pc 0x%08x)\n", world_->board().engine_register(UC_ARM_REG_PC) & ~1u);
  std::string text;
  switch (reason_) {
    case Reason::Ended:
      switch (*ended_) {
        case RunEnd::Idle: text = "the firmware is idle and nothing is left to happen"; break;
        case RunEnd::Waiting: text = "the firmware waits for something that cannot come"; break;
        case RunEnd::MaxTime: text = "the --max-time limit is reached"; break;
        case RunEnd::TimeReached: text = "the --until time is reached"; break;
        case RunEnd::Standby: text = "the core is in standby"; break;
        default: text = std::string("the run ended: ") + to_string(*ended_); break;
      }
      text += ": the run would end here; the core is stopped (continue goes on, detach or kill ends the run)";
      break;
    case Reason::Breakpoint: text = "stopped at a breakpoint"; break;
    case Reason::Watch: text = "stopped at a watchpoint"; break;
    case Reason::Step: text = "stopped after a step"; break;
    case Reason::Interrupt: text = "interrupted by the debugger"; break;
    case Reason::Target: text = "the core faulted"; break;
    case Reason::Pause:
    case Reason::None: text = "halted by the debugger"; break;
  }
  return text + pc;
}

std::string Target::run_to_stop_text() {
  const std::string reply = resume(false);
  if (finished_) return std::string("the run ended (") + to_string(*finished_) + ")\n";
  return why();
}

std::string Target::restart() {
  travel(0);
  killed_ = false;
  ended_.reset();
  reason_ = Reason::Pause;
  signal_ = 5;
  return stop_reply();
}

// "X" with the signal that ends the process (its number is the same in gdb's numbering for SIGHUP, SIGINT and SIGTERM).
std::string Target::exited_by_signal() const {
  char text[8];
  std::snprintf(text, sizeof text, "X%02x", stop_signal() & 0xFF);
  return text;
}

std::string Target::stop_reply() {
  char text[64];
  std::snprintf(text, sizeof text, "T%02x", signal_);
  std::string reply = text;
  if (reason_ == Reason::Interrupt) reply = "T02";
  if (at_history_start_) reply += "replaylog:begin;";
  else if (reason_ == Reason::Breakpoint) reply += "hwbreak:;";
  else if (reason_ == Reason::Watch && watch_hit_) {
    const char* kind = watch_hit_->type == '2' ? "watch" : watch_hit_->type == '3' ? "rwatch" : "awatch";
    reply += std::string(kind) + ":" + hex_address(watch_hit_->address) + ";";
  }
  return reply;
}

std::optional<std::uint32_t> Target::read_register(unsigned number) {
  if (number >= kRegisterCount) return std::nullopt;
  std::uint32_t value = world_->board().engine_register(kRegisterIds[number]);
  if (number == kPcNumber) value &= ~1u;
  return value;
}

bool Target::write_register(unsigned number, std::uint32_t value) {
  if (number >= kRegisterCount) return false;
  world_->write_register(kRegisterIds[number], number == kPcNumber ? value | 1u : value);
  return true;
}

std::string Target::read_registers() {
  std::string reply;
  for (unsigned n = 0; n < kRegisterCount; ++n) reply += hex32(*read_register(n));
  return reply;
}


std::string Target::monitor(const std::string& command) { return to_hex(monitor_text(command)); }

std::string Target::monitor_text(std::string_view command) {
  using Handler = std::string (*)(Target&, std::string_view);
  // `monitor COMMAND` in gdb, with OpenOCD's names: each handler returns the text gdb shows.
  static constexpr Command<Handler> kMonitorCommands[] = {
      {"help", Match::Exact,
       [](Target&, std::string_view) -> std::string {
         return "help          this list\n"
                "why           why the core is stopped\n"
                "halt          the core is halted whenever gdb can ask: where and why\n"
                "resume        run on to the next stop, then say where (then: flushregs)\n"
                "reset halt    system reset, the core halted at the reset vector (then: flushregs)\n"
                "reset run     system reset, then run on to the next stop (also: reset)\n"
                "time          virtual time, instructions and cycles\n"
                "console TEXT  type TEXT on the console (C escapes: \\r, \\n, \\xHH)\n";
       }},
      {"why", Match::Exact, [](Target& t, std::string_view) { return t.why(); }},
      // gdb waits while the core runs: whenever it can ask, the core is halted already.
      {"halt", Match::Exact, [](Target& t, std::string_view) { return "the core is halted: " + t.why(); }},
      {"resume", Match::Exact, [](Target& t, std::string_view) { return t.run_to_stop_text(); }},
      {"reset halt", Match::Exact,
       [](Target& t, std::string_view) -> std::string {
         t.world_->reset_system();
         t.reason_ = Reason::Pause;
         char text[96];
         std::snprintf(text, sizeof text, "system reset: the core is halted at the reset vector (pc 0x%08x)\n",
                       t.world_->board().engine_register(UC_ARM_REG_PC) & ~1u);
         return text;
       }},
      {"reset run", Match::Exact,
       [](Target& t, std::string_view) {
         t.world_->reset_system();
         return "system reset, running: " + t.run_to_stop_text();
       }},
      {"reset", Match::Exact,
       [](Target& t, std::string_view) {
         t.world_->reset_system();
         return "system reset, running: " + t.run_to_stop_text();
       }},
      {"time", Match::Exact,
       [](Target& t, std::string_view) -> std::string {
         Board& board = t.world_->board();
         char text[160];
         std::snprintf(text, sizeof text, "virtual time %.9f s, %llu instructions, %llu cycles\n",
                       static_cast<double>(board.device().now()) / 1e12,
                       static_cast<unsigned long long>(board.instruction_count()),
                       static_cast<unsigned long long>(board.device().cycles()));
         return text;
       }},
      {"console ", Match::Prefix,
       [](Target& t, std::string_view text) -> std::string {
         try {
           const std::string bytes = decode_escapes(text, "--console-input");
           t.world_->type(bytes);
           return "typed " + std::to_string(bytes.size()) + " bytes on the console\n";
         } catch (const EscapeError& e) {
           return std::string(e.what()) + "\n";
         }
       }},
  };
  const auto found = lookup(kMonitorCommands, command);
  if (!found) return "unknown monitor command '" + std::string(command) + "' (monitor help lists them)\n";
  return found->first(*this, found->second);
}

std::string Target::write_registers_packet(std::string_view values) {
  if (values.size() % 8 != 0 || values.size() > 8 * kRegisterCount) return "E01";
  for (unsigned n = 0; n < kRegisterCount && 8 * (n + 1) <= values.size(); ++n) {
    const auto value = parse_hex32(values.substr(8 * n, 8));
    if (!value) return "E01";
    write_register(n, *value);
  }
  return "OK";
}

std::string Target::read_register_packet(std::string_view number) {
  const auto n = parse_hex(number);
  const auto value = n && *n < kRegisterCount ? read_register(static_cast<unsigned>(*n)) : std::nullopt;
  return value ? hex32(*value) : "E01";
}

// "N=VALUE".
std::string Target::write_register_packet(std::string_view assignment) {
  const auto eq = assignment.find('=');
  if (eq == std::string_view::npos) return "E01";
  const auto n = parse_hex(assignment.substr(0, eq));
  const auto value = parse_hex32(assignment.substr(eq + 1));
  return n && *n < kRegisterCount && value && write_register(static_cast<unsigned>(*n), *value) ? "OK" : "E01";
}

std::string Target::read_memory_packet(std::string_view range_text) {
  const auto range = parse_range(range_text);
  if (!range || range->second > kMaxMemoryRead) return "E01";
  std::vector<std::uint8_t> bytes;
  if (!world_->board().debug_read(range->first, range->second, bytes)) return "E14";  // EFAULT
  return to_hex(bytes);
}

// "ADDR,LEN:DATA", the data in hex or (`binary`) as bytes.
std::string Target::write_memory_packet(std::string_view args, bool binary) {
  const auto colon = args.find(':');
  const auto range = colon == std::string_view::npos ? std::nullopt : parse_range(args.substr(0, colon));
  if (!range) return "E01";
  std::vector<std::uint8_t> bytes;
  const auto data = args.substr(colon + 1);
  if (binary) bytes.assign(data.begin(), data.end());
  else if (!from_hex(data, bytes)) return "E01";
  if (bytes.size() != range->second) return "E01";
  return world_->write_memory(range->first, bytes) ? "OK" : "E14";
}

// "TYPE,ADDR,KIND[;conditions]": types 0 and 1 are breakpoints, 2 to 4 watchpoints.
std::string Target::point_packet(std::string_view args, bool insert) {
  if (args.size() < 3 || args[1] != ',') return "";
  const char type = args[0];
  std::string_view range_text = args.substr(2);
  const auto range = parse_range(range_text.substr(0, range_text.find(';')));
  if (!range || type < '0' || type > '4') return "";
  if (type == '0' || type == '1') {
    if (insert) breakpoints_.insert(range->first & ~1u);
    else breakpoints_.erase(range->first & ~1u);
    return "OK";
  }
  // Data watchpoints see the core's RAM accesses: elsewhere gdb is told so
  // at once rather than waiting for a hit that cannot come.
  const std::uint64_t end = std::uint64_t{range->first} + range->second;
  if (range->second == 0 || range->first < kSramBase || end > kSramBase + kSramSize) return "E01";
  const Watchpoint w{range->first, range->second, type};
  std::erase_if(watchpoints_, [&](const Watchpoint& o) {
    return o.address == w.address && o.length == w.length && o.type == w.type;
  });
  if (insert) watchpoints_.push_back(w);
  return "OK";
}

std::string Target::handle(const std::string& packet) {
  // The first entry that matches serves the packet; one that none does is not
  // supported (the empty reply).
  static constexpr Command<PacketHandler> kPackets[] = {
      {"?", Match::Exact, [](Target& t, std::string_view) { return t.stop_reply(); }},
      {"g", Match::Exact, [](Target& t, std::string_view) { return t.read_registers(); }},
      {"G", Match::Prefix, [](Target& t, std::string_view a) { return t.write_registers_packet(a); }},
      {"p", Match::Prefix, [](Target& t, std::string_view a) { return t.read_register_packet(a); }},
      {"P", Match::Prefix, [](Target& t, std::string_view a) { return t.write_register_packet(a); }},
      {"m", Match::Prefix, [](Target& t, std::string_view a) { return t.read_memory_packet(a); }},
      {"M", Match::Prefix, [](Target& t, std::string_view a) { return t.write_memory_packet(a, false); }},
      {"X", Match::Prefix, [](Target& t, std::string_view a) { return t.write_memory_packet(a, true); }},
      // A signal to resume with (C, S) means nothing to the board: it is ignored.
      // Resuming elsewhere ("C sig;addr") is not supported: an error.
      {"c", Match::Exact, [](Target& t, std::string_view) { return t.resume(false); }},
      {"C", Match::Prefix,
       [](Target& t, std::string_view a) { return is_signal(a) ? t.resume(false) : std::string("E01"); }},
      {"s", Match::Exact, [](Target& t, std::string_view) { return t.resume(true); }},
      {"S", Match::Prefix,
       [](Target& t, std::string_view a) { return is_signal(a) ? t.resume(true) : std::string("E01"); }},
      {"bc", Match::Exact, [](Target& t, std::string_view) { return t.reverse(false); }},
      {"bs", Match::Exact, [](Target& t, std::string_view) { return t.reverse(true); }},
      {"vCont?", Match::Exact, [](Target&, std::string_view) -> std::string { return "vCont;c;C;s;S"; }},
      // The first action applies (one thread); an empty, unknown or malformed one is an error.
      {"vCont;", Match::Prefix,
       [](Target& t, std::string_view a) {
         const auto step = vcont_steps(a);
         return step ? t.resume(*step) : std::string("E01");
       }},
      {"Z", Match::Prefix, [](Target& t, std::string_view a) { return t.point_packet(a, true); }},
      {"z", Match::Prefix, [](Target& t, std::string_view a) { return t.point_packet(a, false); }},
      {"qSupported", Match::Prefix,
       [](Target&, std::string_view) {
         return "PacketSize=" + hex_address(kMaxPacket) +
                ";qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;hwbreak+;ReverseStep+;"
                "ReverseContinue+;vContSupported+";
       }},
      {"qXfer:features:read:target.xml:", Match::Prefix,
       [](Target&, std::string_view window) { return xfer(kTargetXml, window); }},
      {"qXfer:memory-map:read::", Match::Prefix,
       [](Target&, std::string_view window) { return xfer(kMemoryMap, window); }},
      {"qRcmd,", Match::Prefix,
       [](Target& t, std::string_view hex) {
         std::vector<std::uint8_t> bytes;
         return from_hex(hex, bytes) ? t.monitor(std::string(bytes.begin(), bytes.end())) : std::string("E01");
       }},
      {"qAttached", Match::Exact, [](Target&, std::string_view) -> std::string { return "1"; }},
      // The extended mode: `run` restarts the run from reset.
      {"!", Match::Exact,
       [](Target& t, std::string_view) -> std::string {
         t.extended_ = true;
         return "OK";
       }},
      {"vFlashErase:", Match::Prefix, [](Target& t, std::string_view a) { return t.flash_erase(a); }},
      {"vFlashWrite:", Match::Prefix, [](Target& t, std::string_view a) { return t.flash_write(a); }},
      {"vFlashDone", Match::Exact, [](Target& t, std::string_view) { return t.flash_done(); }},
      {"vRun;", Match::Prefix,
       [](Target& t, std::string_view) { return t.extended_ ? t.restart() : std::string("E01"); }},
      {"H", Match::Prefix, [](Target&, std::string_view) -> std::string { return "OK"; }},  // one thread
  };
  const auto found = lookup(kPackets, packet);
  return found ? found->first(*this, found->second) : "";
}

}  // namespace sim::gdb
