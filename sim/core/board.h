// The board: the firmware image running on the Unicorn CPU emulator (a
// Cortex-M3 core) with every peripheral access sent to the device model.
//
// Unicorn does not model the NVIC: exception entry happens between two runs
// of the engine, exception return in the engine's interrupt hook. Time is the
// core cycles of the exactly counted executed instructions (cycle_model.h),
// plus 12 cycles per exception entry, plus idle time skipped while the core waits.
//
// The board is written in chapters: board.cpp (set-up, memory map, engine
// hooks for blocks, block table, the run loop), board_bus.cpp (peripheral
// accesses and time), board_exceptions.cpp (exception entry and return),
// board_debug.cpp (the debugger's stops and probe access), board_ram.cpp
// (stack high-water mark, memory guard). The engine's callbacks are in
// board_hooks.h, each defined in its chapter.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device/stm32f103.h"
#include "sim/analysis/cycle_model.h"
#include "sim/analysis/elf_image.h"
#include "sim/analysis/fast_forward.h"
#include "sim/analysis/memory_guard.h"
#include "sim/core/block_accounting.h"

struct uc_struct;

namespace sim {

// A bad image or an engine set-up failure (reported with exit status 2).
class SimError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::uint32_t kFlashBase = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 128 * 1024;
inline constexpr std::uint32_t kSramBase = 0x20000000;
inline constexpr std::uint32_t kSramSize = 20 * 1024;

struct CoreRegisters {
  std::array<std::uint32_t, 13> r{};
  std::uint32_t sp = 0, lr = 0, pc = 0, xpsr = 0, primask = 0;
};

struct Fault {
  std::string exception;  // "HardFault", "UsageFault", "BusFault", or the default handler's exception
  std::string reason;     // one line: what happened
  std::uint32_t pc = 0;   // the faulting instruction (for bus faults: the start of its block)
  std::optional<std::uint32_t> address;  // the data address of a bus fault
  CoreRegisters registers;
  std::vector<device::BusAccess> last_accesses;  // oldest first
};

struct RunLimits {
  bool until_idle = true;                          // end when the firmware has gone idle
  std::optional<device::Picoseconds> until_time;   // or at this virtual time
  device::Picoseconds max_time = device::seconds(600);
  // With until_idle: true while input from outside (a terminal) may still come;
  // until then a core that only an interrupt can wake is not "waiting".
  std::function<bool()> input_may_arrive;
};

// Waiting: the core spins in a loop that only an interrupt can leave, and
// nothing is left that could raise one (see waiting_at()).
enum class RunEnd { Idle, TimeReached, MaxTime, Fault, Standby, Stopped, Waiting };
const char* to_string(RunEnd end);

// "Reset", "HardFault", "USART1 interrupt", ... for exception number `number`.
std::string exception_title(unsigned number);

// An exception entry (pc: the interrupted instruction, which the return resumes)
// or return (pc: where the core resumes), for traces.
struct ExceptionEvent {
  device::Picoseconds time = 0;
  unsigned number = 0;
  bool entry = true;
  std::uint32_t pc = 0;
};

struct RunStats {
  std::uint64_t instructions = 0;      // executed by the core
  std::uint64_t cycles = 0;            // the core cycles they took (see cycle_model.h)
  std::uint64_t exception_cycles = 0;  // 12 per exception entry
  std::uint64_t idle_cycles = 0;       // skipped while polling a register, sleeping or idling
  std::uint64_t exceptions_taken = 0;
  std::uint64_t resets = 0;            // system resets requested by the firmware
  std::uint64_t idle_skips = 0;        // times time was skipped ahead
  // Fast-forward's work: poll-loop summaries applied and the instructions they
  // stood for (not in the report, whose bytes are the same with it on and off).
  std::uint64_t loop_summaries = 0;
  std::uint64_t summarised_instructions = 0;
};

struct StackUse {
  std::uint32_t bottom = 0, top = 0;  // [bottom, top)
  std::uint32_t high_water = 0;       // bytes used at the deepest point since main was entered (before: in use now)
  bool reached_bottom = false;        // the stack's lowest word was written: it may have overflowed
};

class Board {
 public:
  // Checks that the image's loadable contents lie in flash and loads them;
  // throws SimError otherwise.
  explicit Board(const ElfImage& image);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  device::Stm32f103& device() { return device_; }
  const ElfImage& image() const { return image_; }

  // Runs from where the core is (the reset vector at first) until a limit,
  // idle, a fault, standby or stop(). May be called again to continue.
  RunEnd run(const RunLimits& limits);
  // Ends run() at the next block boundary (from a slice callback, a device
  // event or signal-free code; never stops the engine inside an access).
  void stop() {
    stop_requested_ = true;
    stop_at_ = cycles_;
  }
  // Ends run() if, and once, the core idles or sleeps waiting for an event
  // (where no instruction runs that a debug hook could stop in front of); a
  // later run() goes on waiting as if it had not ended. For the debugger's
  // interrupt: a stop at a block boundary could change where an interrupt is taken.
  void stop_when_waiting() { stop_when_waiting_ = true; }
  // Called between engine slices (at least every few million core cycles):
  // terminal input, progress display.
  void on_slice(std::function<void()> callback) { on_slice_ = std::move(callback); }
  // Called while virtual time runs on inside an engine slice (a poll loop
  // skipped ahead to the device's next event, a loop fast-forwarded, the core
  // idling from event to event, a stream of register accesses), at most every
  // kWaitCallInterval of wall time, so that a stop request or a debugger's
  // interrupt is seen whatever the firmware does. It may only call stop().
  static constexpr std::chrono::milliseconds kWaitCallInterval{10};
  void on_wait(std::function<void()> callback) { on_wait_ = std::move(callback); }
  // Tracing, optional and without cost when not asked for. Every peripheral
  // register access of the firmware as it saw it (the value and time after any
  // skipped poll wait), with the exact PC of the accessing instruction; and
  // every exception entry and return.
  void on_access(std::function<void(const device::BusAccess&, std::uint32_t pc)> callback) {
    on_access_ = std::move(callback);
  }
  void on_exception(std::function<void(const ExceptionEvent&)> callback) { on_exception_ = std::move(callback); }
  // Stops the run with a "MemoryGuard" fault at any firmware write to RAM
  // outside the image's objects and stack (see MemoryGuard), and when the
  // stack pointer is below the stack's bottom: checked at every RAM write
  // below the bottom, at exception entry and at the end of each engine slice.
  // Call before run().
  void enable_guard();
  bool guard_enabled() const { return guard_.has_value(); }
  // How executed instructions are charged in time (default: the cycle model). Call before run().
  void set_timing(Timing timing);
  // Apply provable passes of poll loops at once (default on; see fast_forward.h).
  void set_fast_forward(bool on) { fast_forward_ = on; }
  // Per-block accounting for coverage and profiles (block_accounting.h), on
  // from now on; call before run(). Not with the debugger. Idempotent.
  BlockAccounting& enable_accounting();
  // Null unless enabled.
  BlockAccounting* accounting() { return accounting_.get(); }
  // Called when the start-up enters main (before main's first instruction):
  // RAM as the start-up left it. The simulator never writes the firmware's RAM
  // for its own measures (the stack's high-water mark counts stores).
  void on_main_entered(std::function<void()> callback) { on_main_entered_ = std::move(callback); }

  RunStats stats() const {
    RunStats s = stats_;
    s.instructions = executed_;
    s.cycles = cycles_;
    return s;
  }
  const std::optional<Fault>& fault() const { return fault_; }
  StackUse stack_use() const;
  CoreRegisters registers() const;
  std::uint32_t read_word(std::uint32_t address) const;  // flash or RAM; 0 elsewhere
  // A description of `address` for reports: "0x08000123 (main+0x12)".
  std::string describe(std::uint32_t address) const;
  // After a "waiting" end: the loop's instruction where the core stopped.
  std::uint32_t waiting_at() const { return waiting_at_; }

  // ---- The debugger's API (sim/gdb/target.cpp) -----------------------------
  // Instructions executed so far; exact also after a debug stop inside a block.
  std::uint64_t instruction_count() const { return executed_; }
  // Installs the debugger's hooks; call before the first run. From then on
  // every instruction and every RAM access pass through them (a cost per
  // instruction), and the functions below see them. Fast-forward then waits
  // for a skip filter (set_skip_filter): a skipped pass must not skip a stop.
  void enable_debugging();
  // Called before an instruction runs, with its address and the number of
  // instructions executed before it (its position); returning true ends run()
  // there with RunEnd::Stopped, the instruction not executed. Null: none.
  using DebugHook = std::function<bool(std::uint32_t pc, std::uint64_t position)>;
  void set_debug_hook(DebugHook hook) { debug_hook_ = std::move(hook); }
  // Under the debugger, loops are fast-forwarded only where `filter` allows a
  // skip over the code [low, high) (no stop can lie there); without one, never.
  void set_skip_filter(FastForward::SkipFilter filter) { skip_filter_ = std::move(filter); }
  // The hooks that see every instruction and RAM access cost time on each: a
  // run that needs no stop in front of an instruction and no watchpoint may go
  // without them (on by enable_debugging; call between runs; `false` is a wish,
  // kept only where it is cheap, see board_debug.cpp). Without them, the debug
  // and watch hooks are not called; Board::stop still ends a run.
  void set_instruction_stops(bool on);
  // New flash contents (a debugger's load, kFlashSize bytes) before the first
  // run: the core starts from their vectors. Where main's code changed, main
  // is no longer known (the start-up's end is then the first block).
  void load_flash(const std::vector<std::uint8_t>& contents);
  bool instruction_stops() const { return debug_hooks_.has_value(); }
  // Called at each core data access to RAM (watchpoints). Null: none.
  using WatchHook = std::function<void(std::uint32_t address, unsigned size, bool write)>;
  void set_watch_hook(WatchHook hook) { watch_hook_ = std::move(hook); }
  // A system reset now, as a write of SYSRESETREQ would (the debugger's "monitor reset").
  void reset_system();
  // A register by the engine's id (UC_ARM_REG_*), read or written as a debug probe would.
  std::uint32_t engine_register(int id) const { return reg(id); }
  void set_engine_register(int id, std::uint32_t value) { set_reg(id, value); }
  // Memory as a debug probe sees it: flash, RAM and peripheral registers, the
  // latter read without side effects. False if any byte is not mapped.
  bool debug_read(std::uint32_t address, std::uint32_t size, std::vector<std::uint8_t>& out);
  // RAM and peripheral registers (flash is read-only here); false if any byte cannot be written.
  static bool debug_writable(std::uint32_t address, std::uint32_t size);
  bool debug_write(std::uint32_t address, const std::vector<std::uint8_t>& bytes);

 private:
  friend struct BoardHooks;
  friend class BoardMemory;
  enum class Stop : std::uint8_t { None, Budget, SelfLoop, Check, Fault, Reset, Debug };
  // What the block hook needs of a translated block, per halfword of flash and RAM.
  static constexpr std::uint8_t kSelfLoop = 1;  // a branch to itself: the core idles
  static constexpr std::uint8_t kLoopHead = 2;  // a branch back to it follows: a fast-forward candidate
  struct BlockInfo {
    std::uint16_t instructions = 0;  // 0: not yet seen
    std::uint8_t flags = 0;
    std::uint8_t taken_entry = 0;    // cycles added when a taken branch enters the block
    std::uint32_t cycles = 0;
  };

  // board.cpp: set-up, memory map, block table, fast-forward, the run loop.
  void map_memory();
  void reset_core();
  BlockInfo block_info(std::uint64_t address, std::uint32_t size);
  void sync_wait_states();
  void forget_blocks();
  void fast_forward(std::uint32_t head, bool entered_by_branch);
  LoopState loop_state() const;
  bool quiescent(const RunLimits& limits);
  std::optional<RunEnd> idle_or_wait(const RunLimits& limits, bool sleeping);
  device::Picoseconds limit_time(const RunLimits& limits) const;
  void raise_fault(std::string exception, std::string reason, std::uint32_t pc,
                   std::optional<std::uint32_t> address = std::nullopt);
  void request_stop(Stop why);
  std::uint32_t reg(int id) const;
  void set_reg(int id, std::uint32_t value);

  // board_bus.cpp: peripheral accesses, time handed to the device, skip-ahead, slice ends, the access trace.
  std::uint32_t peripheral_read(std::uint32_t address, unsigned size);
  void peripheral_write(std::uint32_t address, unsigned size, std::uint32_t value);
  void after_access(std::uint32_t address, bool write);
  void call_on_wait();  // on_wait's callback, if kWaitCallInterval has passed
  void flush_cycles();
  void update_stop_at();
  std::uint64_t cycles_until(device::Picoseconds when) const;
  void skip_to(device::Picoseconds when);
  void trace_access(std::uint32_t address, unsigned size, bool write, const device::BusResult& result,
                    std::uint32_t value);

  // board_exceptions.cpp: exception entry and return.
  bool take_interrupt();
  void enter_exception(unsigned number);
  void return_from_exception(std::uint32_t exc_return);

  // board_debug.cpp: the debugger's stops.
  std::uint32_t position_in_block(std::uint32_t pc) const;
  void stop_in_front(Stop why);  // of the block whose hook runs
  // The engine runs the instructions an IT instruction makes conditional
  // without calling the code hook. The debug hook is asked about them ahead,
  // in order, from `pc` at `position`: the first where it stops, if any.
  std::optional<std::pair<std::uint32_t, std::uint64_t>> stop_ahead(std::uint32_t pc, std::uint64_t position,
                                                                     unsigned count);
  // Runs the engine from the PC to `it_stop_` (inside an IT block) and stops there.
  RunEnd run_into_it_block();
  std::optional<RunEnd> resume_in_it_block();

  // board_ram.cpp: the stack's high-water mark and the guard's faults.
  void watch_stack();
  void enter_main();
  void note_stack_write(std::uint32_t address) {
    if (main_entered_ && address < stack_low_) stack_low_ = address & ~3u;
  }
  // The store instruction of the current block that wrote `write_address` (the block's start if unknown).
  std::uint32_t store_pc(std::uint32_t write_address) const;
  void report_sp(std::uint32_t sp, std::uint32_t pc, const std::string& when);

  const ElfImage& image_;
  device::Stm32f103 device_;
  uc_struct* uc_ = nullptr;
  std::vector<std::uint8_t> flash_;
  std::vector<BlockInfo> flash_blocks_;
  std::vector<BlockInfo> ram_blocks_;
  Timing timing_ = Timing::Cycles;
  bool fast_forward_ = true;
  std::uint32_t waiting_at_ = 0;
  FastForward ff_;
  std::unique_ptr<class BoardMemory> memory_;  // code and data as loop analysis sees them
  unsigned wait_states_ = 0;  // flash wait states the block costs were computed with
  std::vector<std::unique_ptr<struct MmioRegion>> regions_;
  void* initial_context_ = nullptr;

  // Time accounting.
  std::uint64_t executed_ = 0;  // instructions executed (block hook)
  std::uint64_t cycles_ = 0;    // core cycles they took
  std::uint64_t flushed_ = 0;   // of which already given to the device
  std::uint64_t stop_at_ = 0;   // end the engine slice when cycles_ reaches this
  std::uint64_t slice_start_ = 0;  // executed_ when the engine slice began
  device::Picoseconds slice_limit_ps_ = 0;
  std::uint64_t events_seen_ = 0;

  Stop stop_ = Stop::None;
  bool stop_requested_ = false;
  bool stop_when_waiting_ = false;
  bool resume_asleep_ = false;  // run() ended while the core slept in WFI: it sleeps on
  bool reset_requested_ = false;
  std::uint64_t last_block_ = 0;
  std::uint64_t last_block_end_ = 0;  // a block starting elsewhere was entered by a taken branch
  std::optional<MemoryGuard> guard_;

  // Per-block accounting (enable_accounting) and the block hook that feeds it.
  std::unique_ptr<BlockAccounting> accounting_;
  std::size_t block_hook_ = 0;

  // Tracing (on_access, on_exception).
  std::function<void(const device::BusAccess&, std::uint32_t)> on_access_;
  std::function<void(const ExceptionEvent&)> on_exception_;
  struct TraceCursor {  // the previous traced access in this pass through a block
    std::uint64_t block = 0, executed = 0;
    std::uint32_t pc = 0, address = 0;
  } trace_cursor_;

  // Register-poll detection (skip time while a loop only waits for a peripheral).
  struct Poll {
    std::uint32_t address = 0, value = 0;
    std::uint64_t block = 0, executed = 0, events = 0;
    std::array<std::uint32_t, 16> regs{};
    unsigned repeats = 0;
  } poll_;

  std::optional<Fault> fault_;
  std::deque<device::BusAccess> accesses_;
  bool internal_access_ = false;
  RunStats stats_;
  std::uint32_t stack_bottom_ = 0, stack_top_ = 0;
  std::uint32_t main_address_ = 0;
  bool main_entered_ = false;  // the start-up has handed over to main (or the image has no main)
  std::uint32_t stack_low_ = 0;  // the lowest stack word written (or in use) since main was entered
  std::function<void()> on_slice_;
  std::function<void()> on_wait_;
  std::chrono::steady_clock::time_point next_wait_call_{};
  std::function<void()> on_main_entered_;

  // The debugger's hooks.
  bool stop_in_front_pending_ = false;
  std::uint16_t last_block_count_ = 0;  // instructions of the block last counted
  bool debugging_ = false;
  // After a debug stop inside a block: the rest of that block, already charged
  // in cycles, runs first when the run resumes; its instructions are counted then.
  std::optional<std::uint32_t> resume_rest_at_;
  std::uint64_t resume_stop_at_ = 0;
  // The rest runs as a block of its own; for the poll detection it is the
  // block it is the rest of (block_origin()), as in the run without the stop.
  std::uint64_t stop_origin_ = 0;  // the block a debug stop interrupted
  std::uint64_t rest_block_ = 0, rest_origin_ = 0, rest_executed_ = ~std::uint64_t{0};
  // At a debug stop, the cycles charged for the stopped block's instructions
  // that have not run yet: taken back, and charged again when the rest runs,
  // so that time at the stop is that of the instructions executed.
  std::uint64_t deferred_cycles_ = 0, rest_charged_ = 0;
  std::uint64_t block_start_cycles_ = 0;  // cycles_ before the current block was charged
  void defer_unexecuted_cycles(std::uint32_t pc);
  std::uint64_t block_origin() const {
    return last_block_ == rest_block_ && executed_ == rest_executed_ ? rest_origin_ : last_block_;
  }
  DebugHook debug_hook_;
  FastForward::SkipFilter skip_filter_;
  std::optional<std::pair<std::size_t, std::size_t>> debug_hooks_;  // the code and RAM access hooks, when installed
  void add_debug_hooks();
  bool blocks_translated_ = false;  // since the debugger's hooks were last added or removed
  std::uint32_t next_pc_ = 0;
  std::uint64_t next_position_ = 0;
  std::optional<std::pair<std::uint32_t, std::uint64_t>> it_stop_;  // a stop inside an IT block, still to reach
  // Positions [first, second) asked about ahead: the engine calls the code hook
  // for those of an IT block whose condition holds, and they are not asked again.
  std::pair<std::uint64_t, std::uint64_t> asked_ahead_{};
  bool until_run_ = false;  // the engine runs to an address inside an IT block: no hook, no block cached
  WatchHook watch_hook_;
};

}  // namespace sim
