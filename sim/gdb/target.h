// The debug target behind `board-sim --gdb PORT`: a GDB Remote Serial Protocol
// session over the simulated board. Registers (with a target description),
// memory as a probe sees it, breakpoints as engine hooks, watchpoints,
// stepping, continuing, interrupting, monitor commands (OpenOCD's names),
// the extended mode's restart, and stepping and continuing backwards.
//
// A run that would end on its own (idle, waiting, a time limit) stops the core
// instead, with a stop reply: the client can still look at it, continue, or
// end the session by detaching or killing.
//
// Backwards is re-execution: a run is deterministic for a given image, options
// and journal of inputs (see World), so the state at any earlier instruction
// is that of a fresh world run to there. A re-execution pauses wherever the
// session paused before (the run loop's slices begin there, and inputs typed
// while halted apply there), so it follows the first execution exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sim/core/board.h"
#include "sim/gdb/server.h"
#include "sim/run/world.h"

namespace sim::gdb {

class Target {
 public:
  using WorldFactory = std::function<std::unique_ptr<World>()>;
  // `world` is the run as built (halted at the reset vector); `make_world`
  // builds it again for a re-execution.
  Target(WorldFactory make_world, std::unique_ptr<World> world, const RunLimits& limits);

  // A stop request from outside (the signal number, 0 for none): it ends the
  // run at once, halted or running, and the client is told the process ended.
  void set_stop_signal(std::function<int()> signal) { stop_signal_ = std::move(signal); }

  // Serves one client on `server` until the run ends, the client kills it, a
  // stop is requested, or (after a detach or a disconnect) the run has gone on to its end.
  RunEnd serve(Server& server);
  World& world() { return *world_; }
  std::unique_ptr<World> release_world() { return std::move(world_); }

  // One request of the protocol and its reply (empty: not supported), for a
  // session already set up; a resume runs the board until it stops.
  std::string handle(const std::string& packet);
  bool finished() const { return finished_.has_value(); }

 private:
  enum class Reason { None, Step, Breakpoint, Watch, Interrupt, Pause, Target, Ended };
  struct Watchpoint {
    std::uint32_t address = 0, length = 0;
    char type = '2';  // '2' write, '3' read, '4' access
  };
  struct WatchHit {
    std::uint64_t position = 0;
    std::uint32_t address = 0;
    char type = '2';
  };

  std::string resume(bool step);
  std::string stop_reply();
  std::string exited_by_signal() const;
  std::string after_run(RunEnd end);
  // Hooks a world that becomes the session's: the client's interrupts, and
  // fast-forward where no stop can be skipped.
  void attach(World& world);
  bool may_skip(std::uint32_t low, std::uint32_t high) const;
  std::string why() const;           // the reason of the current stop, for `monitor why`
  std::string run_to_stop_text();    // `monitor resume`: runs on, then says where it stopped
  std::string restart();             // vRun: the run again from reset
  void arm(World& world, std::function<bool(std::uint32_t, std::uint64_t)> hook);
  std::optional<char> watch_matches(std::uint32_t address, unsigned size, bool write) const;
  void poll_client();
  void watch_client_in_waits(World& world);  // the client's interrupt inside the board's long waits
  int stop_signal() const { return stop_signal_ ? stop_signal_() : 0; }

  // Backwards (time_travel.cpp).
  std::string reverse(bool step);
  // Replaces the world with a re-execution stopped before the instruction at `position`.
  void travel(std::uint64_t position);
  // A re-execution to `position` whose hook also sees every breakpoint and watch
  // hit before it: the last hit (position, and the watch hit if it was one).
  std::optional<std::pair<std::uint64_t, std::optional<WatchHit>>> last_hit_before(std::uint64_t position);
  std::unique_ptr<World> fresh_world();  // for a re-execution, not yet run

  // `load` (flash.cpp): vFlashErase, vFlashWrite, vFlashDone.
  std::string flash_erase(std::string_view range);
  std::string flash_write(std::string_view args);
  std::string flash_done();
  // The flash offset of [address, address + length) in flash or its alias at 0.
  static std::optional<std::uint32_t> flash_offset(std::uint32_t address, std::uint64_t length);

  // Handlers of handle's packet table: each gets what follows the packet's
  // command name and returns the reply.
  std::string write_registers_packet(std::string_view values);          // G
  std::string read_register_packet(std::string_view number);            // p
  std::string write_register_packet(std::string_view assignment);       // P
  std::string read_memory_packet(std::string_view range);               // m
  std::string write_memory_packet(std::string_view args, bool binary);  // M, X
  std::string point_packet(std::string_view args, bool insert);         // Z, z
  std::string monitor(const std::string& command);                      // qRcmd, decoded; the reply in hex
  std::string monitor_text(std::string_view command);                   // what gdb shows

  std::string read_registers();
  bool write_register(unsigned number, std::uint32_t value);
  std::optional<std::uint32_t> read_register(unsigned number);
  std::uint64_t position() { return world_->board().instruction_count(); }

  WorldFactory make_world_;
  std::unique_ptr<World> world_;
  RunLimits limits_;
  Server* server_ = nullptr;
  std::function<int()> stop_signal_;
  std::set<std::uint32_t> breakpoints_;
  std::vector<Watchpoint> watchpoints_;
  std::vector<std::uint64_t> pauses_;  // positions where this timeline stopped, ascending

  // The stop being reported.
  Reason reason_ = Reason::Pause;
  std::optional<WatchHit> watch_hit_;
  int signal_ = 5;
  bool at_history_start_ = false;
  bool interrupt_ = false;
  bool detached_ = false;
  bool stepping_ = false;
  bool extended_ = false;  // "!": vRun restarts, vKill leaves the session open for it
  bool killed_ = false;    // vKill in the extended mode, no vRun since
  std::optional<RunEnd> ended_;  // the end a stop of Reason::Ended stands for
  std::optional<std::vector<std::uint8_t>> flashing_;      // the contents being programmed
  std::optional<std::vector<std::uint8_t>> loaded_flash_;  // the last contents loaded, for every world built
  std::optional<RunEnd> finished_;
  std::uint64_t current_position_ = 0;  // of the instruction the hook sees
};

}  // namespace sim::gdb
