// Benchmarks of the board simulator on the firmware image.
//
// The reply-wait loop: with a module that falls silent after the
// identification, the first GPRS command's reply wait polls a RAM byte for
// about 91 s of virtual time. The simulator runs slices of that loop; a bare
// Unicorn engine (no device model, no hooks) started from the same flash, RAM
// and core registers runs the same loop; their speeds and ratio are reported.
//
// The default dialogue: the whole run (console input "1", default module, a
// TCP sink on an ephemeral loopback port), wall time against virtual time.
//
// Time bases: the loop benchmarks report rates per CPU second of the thread
// that runs the engine (the machine is shared; preemption would otherwise
// dominate); the dialogue is wall time, as the goal is stated in wall time.
#include <benchmark/benchmark.h>
#include <elf.h>
#include <unicorn/unicorn.h>

#include <chrono>
#include <cinttypes>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "device/stm32f103.h"
#include "device/time.h"
#include "device/usart.h"
#include "module/em310.h"
#include "module/endpoint.h"
#include "module/profile.h"
#include "module/tcp_sink.h"
#include "module/usart_line_out.h"
#include "sim/analysis/elf_image.h"
#include "sim/analysis/hex.h"
#include "sim/core/board.h"
#include "sim/run/console_port.h"

namespace {

using Clock = std::chrono::steady_clock;
using device::Picoseconds;
using sim::hex;

constexpr const char* kFirmware = SIM_BENCH_FIRMWARE;
constexpr std::string_view kGoalRatio = "60%";
constexpr double kGoalRatioValue = 0.60;

// Virtual time the simulator runs per iteration of the loop benchmarks
// (1.29 M instructions at 72 MHz and 14 cycles a poll of 5 instructions).
constexpr Picoseconds kSimSlice = device::milliseconds(50);
// Wall time a hook-free engine runs per iteration.
constexpr std::chrono::microseconds kBareSlice{20'000};
// The reply wait lasts about 6.5e9 instructions: a set-up is renewed long
// before its copy of the loop can run out.
constexpr Picoseconds kSimBudget = device::seconds(30);
constexpr std::uint64_t kBareBudget = 3'000'000'000;
// Unicorn's "run until" address: never a Thumb instruction address.
constexpr std::uint64_t kNoExit = 0xFFFFFFFF;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// CPU time of the calling thread, in seconds: the engines run on it, and other
// work on the machine does not count against them.
double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}
double to_seconds(Picoseconds t) { return static_cast<double>(t) / static_cast<double>(device::kPicosecondsPerSecond); }

// The firmware image, loaded once; null (and the reason in `error`) if it cannot be read.
const sim::ElfImage* firmware(std::string& error) {
  static std::string load_error;
  static const std::unique_ptr<sim::ElfImage> image = []() -> std::unique_ptr<sim::ElfImage> {
    if (!std::filesystem::exists(kFirmware)) {
      load_error = std::string("firmware image ") + kFirmware +
                   " not found; build it first: cmake --preset target && cmake --build build/target -j2";
      return nullptr;
    }
    try {
      return std::make_unique<sim::ElfImage>(sim::ElfImage::load(kFirmware));
    } catch (const std::exception& e) {
      load_error = e.what();
      return nullptr;
    }
  }();
  if (!image) error = load_error;
  return image.get();
}

// The board wired as board-sim wires it: the console on USART1 (typed input,
// output dropped), the module model on USART2.
class Rig {
 public:
  // `fast_forward`: apply provable passes of poll loops at once; `guard`: the memory guard on.
  Rig(const sim::ElfImage& image, const module::Profile& profile, std::optional<module::Endpoint> server,
      bool fast_forward = true, bool guard = false)
      : board_(image),
        console_(board_.device().scheduler(), board_.device().usart1(), nullptr),
        modem_line_(board_.device().usart2()),
        modem_(board_.device().scheduler(), modem_line_, module_options(profile, server)) {
    board_.device().usart2().attach_peer(&modem_);
    board_.set_fast_forward(fast_forward);
    if (guard) board_.enable_guard();
  }
  ~Rig() {
    board_.device().usart1().attach_peer(nullptr);
    board_.device().usart2().attach_peer(nullptr);
  }
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;

  sim::Board& board() { return board_; }
  sim::ConsolePort& console() { return console_; }
  module::Em310Model& modem() { return modem_; }
  Picoseconds now() { return board_.device().now(); }

 private:
  static module::Em310Options module_options(const module::Profile& profile, std::optional<module::Endpoint> server) {
    module::Em310Options options;
    options.profile = profile;
    if (server) {
      options.server = *server;
      options.redirect_loopback = true;  // the firmware's own port is not the sink's
    }
    return options;
  }

  sim::Board board_;
  sim::ConsolePort console_;
  module::UsartLineOut modem_line_;
  module::Em310Model modem_;
};

// [begin, end) of a function of the image, Thumb bit cleared.
struct CodeSpan {
  std::uint32_t begin = 0, end = 0;
  bool contains(std::uint32_t address) const { return address >= begin && address < end; }
};

std::optional<CodeSpan> function_named(const sim::ElfImage& image, std::string_view part) {
  for (const auto& s : image.symbols())
    if (s.type == STT_FUNC && s.size != 0 && s.name.find(part) != std::string::npos)
      return CodeSpan{s.value & ~1u, (s.value & ~1u) + s.size};
  return std::nullopt;
}

// The firmware sitting in its reply wait on a silent module.
struct ReplyWait {
  std::unique_ptr<Rig> rig;
  CodeSpan loop;            // the reply wait's own function
  Picoseconds entered = 0;  // virtual time when the wait was checked

  std::uint32_t pc() const { return rig->board().registers().pc; }
  bool in_loop() const { return loop.contains(pc()); }
  std::string where() const { return rig->board().describe(pc()); }
};

// Runs the firmware with console input "1" and a module that answers the six
// identification commands and then falls silent, until the first GPRS
// command has gone out and the firmware waits for its reply.
// Pass by pass (fast-forward off) unless `fast_forward`.
std::optional<ReplyWait> enter_reply_wait(std::string& error, bool fast_forward = false, bool guard = false) {
  const sim::ElfImage* image = firmware(error);
  if (!image) return std::nullopt;
  ReplyWait wait;
  auto loop = function_named(*image, "reply_wait");
  if (!loop) loop = function_named(*image, "wait_usart2");  // the wait inlined into it
  if (!loop) {
    error = "neither reply_wait nor wait_usart2 is in the symbol table of " + image->path();
    return std::nullopt;
  }
  wait.loop = *loop;
  const auto profile = module::parse_profile("silent-after:6", &error);
  if (!profile) return std::nullopt;
  wait.rig = std::make_unique<Rig>(*image, *profile, std::nullopt, fast_forward, guard);
  Rig& rig = *wait.rig;
  rig.console().type("1");

  auto run_for = [&](Picoseconds span) {
    sim::RunLimits limits;
    limits.until_idle = false;
    limits.until_time = rig.now() + span;
    const auto end = rig.board().run(limits);
    if (end == sim::RunEnd::TimeReached) return true;
    error = std::string("the firmware run ended (") + sim::to_string(end) + ") at " + rig.board().describe(wait.pc()) +
            " before it reached the reply wait";
    if (const auto& fault = rig.board().fault()) error += ": " + fault->exception + ", " + fault->reason;
    return false;
  };
  constexpr std::size_t kIdentificationCommands = 6;
  while (rig.modem().command_count() <= kIdentificationCommands) {
    if (rig.now() > device::seconds(10)) {
      error = "the firmware had not sent its first GPRS command after 10 s of virtual time";
      return std::nullopt;
    }
    if (!run_for(device::milliseconds(1))) return std::nullopt;
  }
  // The command's last byte leaves the line, then the wait begins.
  if (!run_for(device::milliseconds(10))) return std::nullopt;
  if (!wait.in_loop()) {
    error = "after the first GPRS command the core is at " + wait.where() + ", not in the reply wait";
    return std::nullopt;
  }
  wait.entered = rig.now();
  return wait;
}

// One slice of the wait in the simulator; the instructions it executed, or
// nullopt (and `error`) if the run did not end at the slice's end inside the loop.
std::optional<std::uint64_t> simulate_slice(ReplyWait& wait, std::string& error) {
  sim::Board& board = wait.rig->board();
  const std::uint64_t before = board.stats().instructions;
  sim::RunLimits limits;
  limits.until_idle = false;
  limits.until_time = wait.rig->now() + kSimSlice;
  const auto end = board.run(limits);
  if (end != sim::RunEnd::TimeReached || !wait.in_loop()) {
    error = std::string("the simulator left the reply wait: run ended (") + sim::to_string(end) + ") at " + wait.where();
    return std::nullopt;
  }
  return board.stats().instructions - before;
}

// A plain Unicorn engine holding a copy of the board's flash, RAM and core
// registers: no device model, no hooks.
class BareEngine {
 public:
  enum class Core { M3, MClass };

  // Throws std::runtime_error if the engine refuses any step.
  BareEngine(const sim::Board& board, Core core) : flash_(sim::kFlashSize) {
    const uc_mode mode = core == Core::M3 ? UC_MODE_THUMB : static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS);
    uc_engine* uc = nullptr;
    check(uc_open(UC_ARCH_ARM, mode, &uc), "uc_open");
    engine_.reset(uc);
    uc_ = uc;
    // The board's core; UC_MODE_MCLASS runs a Cortex-M33 whatever model is set.
    if (core == Core::M3) check(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3), "select Cortex-M3");
    for (std::uint32_t at = 0; at < sim::kFlashSize; at += 4) store(flash_.data() + at, board.read_word(sim::kFlashBase + at));
    check(uc_mem_map_ptr(uc_, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash");
    check(uc_mem_map_ptr(uc_, 0, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC, flash_.data()), "map flash alias");
    check(uc_mem_map(uc_, sim::kSramBase, sim::kSramSize, UC_PROT_ALL), "map SRAM");
    std::vector<std::uint8_t> ram(sim::kSramSize);
    for (std::uint32_t at = 0; at < sim::kSramSize; at += 4) store(ram.data() + at, board.read_word(sim::kSramBase + at));
    check(uc_mem_write(uc_, sim::kSramBase, ram.data(), ram.size()), "copy SRAM");
    const sim::CoreRegisters regs = board.registers();
    for (int i = 0; i < 13; ++i) set(UC_ARM_REG_R0 + i, regs.r[static_cast<std::size_t>(i)]);
    set(UC_ARM_REG_SP, regs.sp);
    set(UC_ARM_REG_LR, regs.lr);
    set(UC_ARM_REG_XPSR, regs.xpsr);
    set(UC_ARM_REG_PC, regs.pc | 1u);
  }
  BareEngine(const BareEngine&) = delete;
  BareEngine& operator=(const BareEngine&) = delete;

  // Exactly `count` instructions (Unicorn counts them with an internal per-instruction hook).
  void run_count(std::uint64_t count) {
    check(uc_emu_start(uc_, pc() | 1u, kNoExit, 0, count), "uc_emu_start(count)");
    executed_ += count;
  }
  // For `time` of wall time, hook-free; the engine stops at a block boundary.
  void run_for(std::chrono::microseconds time) {
    check(uc_emu_start(uc_, pc() | 1u, kNoExit, static_cast<std::uint64_t>(time.count()), 0), "uc_emu_start(timeout)");
  }

  // A block hook like the simulator's, to tell the engine's own cost of one from the board's.
  // An empty code hook is what count=N costs: Unicorn counts with a per-instruction hook.
  enum class Hook { EmptyBlock, AddSizeBlock, EmptyCode };
  void add_hook(Hook kind) {
    uc_hook handle;
    auto empty = [](uc_engine*, std::uint64_t, std::uint32_t, void*) {};
    auto add_size = [](uc_engine*, std::uint64_t, std::uint32_t size, void* user) {
      *static_cast<std::uint64_t*>(user) += size;
    };
    void* callback = kind == Hook::AddSizeBlock ? reinterpret_cast<void*>(+add_size) : reinterpret_cast<void*>(+empty);
    const int type = kind == Hook::EmptyCode ? UC_HOOK_CODE : UC_HOOK_BLOCK;
    check(uc_hook_add(uc_, &handle, type, callback, &hooked_bytes_, 1, 0), "uc_hook_add");
  }

  std::uint32_t reg(int id) const {
    std::uint32_t value = 0;
    uc_reg_read(uc_, id, &value);
    return value;
  }
  std::uint32_t pc() const { return reg(UC_ARM_REG_PC); }
  std::uint64_t counted() const { return executed_; }
  void add_counted(std::uint64_t n) { executed_ += n; }

 private:
  static void check(uc_err e, const char* what) {
    if (e != UC_ERR_OK) throw std::runtime_error(std::string("bare engine: ") + what + ": " + uc_strerror(e));
  }
  static void store(std::uint8_t* at, std::uint32_t word) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(word >> (8 * i));
  }
  void set(int id, std::uint32_t value) { check(uc_reg_write(uc_, id, &value), "register write"); }

  struct Close {
    void operator()(uc_engine* uc) const { uc_close(uc); }
  };
  std::vector<std::uint8_t> flash_;  // mapped by pointer: declared first, so it outlives the engine
  std::unique_ptr<uc_engine, Close> engine_;
  uc_engine* uc_ = nullptr;  // engine_.get()
  std::uint64_t executed_ = 0;
  std::uint64_t hooked_bytes_ = 0;
};

// How far a core is into the reply wait, in instructions, read from its loop
// registers. A hook-free run cannot count what it executes; this can, because
// the silent loop is one fixed instruction sequence. It is tied to the
// compiled loop (GCC -Os, cortex-m3):
//   +0x0C movs r3,#0   +0x0E mov r2,r3                      start of a round
//   +0x10 ldrb r5,[r0] +0x12 cbz r5      (r5 stays 0)        one poll: 5 instructions
//   +0x1C adds r3,#1   +0x1E cmp r3,r4  +0x20 bne +0x10      r3 polls done, r4 per round
//   +0x22 subs r1,#1   +0x24 beq        +0x26 cmp r2,#0  +0x28 beq +0x0C
// and checked against counted runs (loop_position_checked) before it is used.
std::optional<std::int64_t> loop_position(const BareEngine& engine, const CodeSpan& loop) {
  const std::uint32_t offset = engine.pc() - loop.begin;
  const std::int64_t rounds_left = engine.reg(UC_ARM_REG_R1);
  const std::int64_t polls = engine.reg(UC_ARM_REG_R3);
  const std::int64_t per_round_polls = engine.reg(UC_ARM_REG_R4);
  if (engine.reg(UC_ARM_REG_R2) != 0 || engine.reg(UC_ARM_REG_R5) != 0 || per_round_polls == 0) return std::nullopt;
  const std::int64_t per_round = 5 * per_round_polls + 6;
  std::int64_t in_round = 0;
  std::int64_t round_counter = rounds_left;  // r1 during the round, before its decrement
  switch (offset) {
    case 0x0C: in_round = 0; break;
    case 0x0E: in_round = 1; break;
    case 0x10: in_round = 2 + 5 * polls; break;
    case 0x12: in_round = 3 + 5 * polls; break;
    case 0x1C: in_round = 4 + 5 * polls; break;
    case 0x1E: in_round = 5 * polls; break;
    case 0x20: in_round = 5 * polls + 1; break;
    case 0x22: in_round = 5 * per_round_polls + 2; break;
    case 0x24: in_round = 5 * per_round_polls + 3; round_counter = rounds_left + 1; break;
    case 0x26: in_round = 5 * per_round_polls + 4; round_counter = rounds_left + 1; break;
    case 0x28: in_round = 5 * per_round_polls + 5; round_counter = rounds_left + 1; break;
    default: return std::nullopt;
  }
  return -round_counter * per_round + in_round;
}

// True if loop_position() agrees with Unicorn's own count on this image: runs
// of awkward lengths from the board's state must advance it by their length.
bool loop_position_checked(const ReplyWait& wait, std::string& error) {
  BareEngine engine(wait.rig->board(), BareEngine::Core::M3);
  auto before = loop_position(engine, wait.loop);
  for (std::uint64_t n : {1u, 2u, 3u, 4u, 5u, 7u, 13u, 99'991u, 100'006u, 1'234'567u}) {
    engine.run_count(n);
    const auto after = loop_position(engine, wait.loop);
    if (!before || !after || *after - *before != static_cast<std::int64_t>(n)) {
      error = "the reply wait is not the loop the hook-free measurement knows (at " + hex(engine.pc()) +
              "): rebuild of the firmware changed it; update loop_position()";
      return false;
    }
    before = after;
  }
  return true;
}

// One hook-free (or hooked) slice of the wait on a bare engine bounded by
// wall time; the instructions it executed, read from the loop registers.
std::optional<std::uint64_t> bare_slice(BareEngine& engine, const CodeSpan& loop, std::string& error) {
  const auto before = loop_position(engine, loop);
  engine.run_for(kBareSlice);
  const auto after = loop_position(engine, loop);
  if (!before || !after) {
    error = "the bare engine left the reply wait (at " + hex(engine.pc()) + ")";
    return std::nullopt;
  }
  const auto n = static_cast<std::uint64_t>(*after - *before);
  engine.add_counted(n);
  return n;
}

// Figures kept for the summary printed after the run.
struct Summary {
  double sim_ips = 0, bare_free_ips = 0, bare_counted_ips = 0, bare_hooked_ips = 0;
  // Sums over every repetition of a benchmark, printed as means.
  struct Run {
    double virtual_s = 0, wall_s = 0;  // per run, summed over repetitions
    int repetitions = 0;
    bool have = false;
    void add(double virtual_seconds, double wall_seconds) {
      virtual_s += virtual_seconds;
      wall_s += wall_seconds;
      ++repetitions;
      have = true;
    }
    double mean_virtual() const { return virtual_s / repetitions; }
    double mean_wall() const { return wall_s / repetitions; }
  };
  Run dialogue[2], wait[2], silent_to_idle;  // [0] plain, [1] under the guard
  bool have_ratio = false;
} summary;

// (a) The simulator in the reply wait: instructions per second of wall time.
void BM_ReplyWait_Simulator(benchmark::State& state) {
  std::string error;
  auto wait = enter_reply_wait(error);
  if (!wait) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::uint64_t instructions = 0;
  Picoseconds simulated = 0;
  double wall = 0;
  for (auto _ : state) {
    if (wait->rig->now() - wait->entered > kSimBudget) {
      state.PauseTiming();
      wait = enter_reply_wait(error);
      state.ResumeTiming();
      if (!wait) break;
    }
    const auto start = Clock::now();
    const auto slice = simulate_slice(*wait, error);
    wall += seconds_since(start);
    if (!slice) break;
    instructions += *slice;
    simulated += kSimSlice;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
  state.counters["virtual_s"] = benchmark::Counter(to_seconds(simulated));
  state.counters["virtual_per_wall"] = benchmark::Counter(to_seconds(simulated) / wall);
}

// (b) A bare engine in the same loop. Arguments: core (0: Cortex-M3 as the
// board, 1: UC_MODE_MCLASS, i.e. M33), bounding (0: uc_emu_start with
// count=N, 1: a wall-time slice with no hook at all).
void BM_ReplyWait_BareEngine(benchmark::State& state) {
  const auto core = state.range(0) == 0 ? BareEngine::Core::M3 : BareEngine::Core::MClass;
  const bool counted = state.range(1) == 0;
  state.SetLabel(std::string(core == BareEngine::Core::M3 ? "cortex-m3" : "mclass(m33)") +
                 (counted ? ", count=N" : ", no hook"));
  std::string error;
  auto wait = enter_reply_wait(error);
  if (!wait || (!counted && !loop_position_checked(*wait, error))) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto engine = std::make_unique<BareEngine>(wait->rig->board(), core);
  // The instructions of one simulator slice at the core clock in force: the same work per iteration.
  const auto hclk = static_cast<double>(wait->rig->board().device().clocks().hclk_hz);
  const auto per_slice = static_cast<std::uint64_t>(hclk * to_seconds(kSimSlice));
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    if (engine->counted() > kBareBudget) {
      state.PauseTiming();
      engine = std::make_unique<BareEngine>(wait->rig->board(), core);
      state.ResumeTiming();
    }
    if (counted) {
      engine->run_count(per_slice);
      instructions += per_slice;
    } else {
      const auto n = bare_slice(*engine, wait->loop, error);
      if (!n) break;
      instructions += *n;
    }
  }
  if (error.empty() && !wait->loop.contains(engine->pc()))
    error = "the bare engine left the reply wait (at " + hex(engine->pc()) + ")";
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
}

// What a hook alone costs the bare engine in the same loop (hook-free
// bounding, instructions read from the loop registers). Argument: 0 an empty
// block hook, 1 a block hook that adds the block's size to a counter, 2 an
// empty code (per-instruction) hook.
void BM_ReplyWait_BareEngineHook(benchmark::State& state) {
  const auto kind = static_cast<BareEngine::Hook>(state.range(0));
  state.SetLabel(kind == BareEngine::Hook::EmptyBlock     ? "cortex-m3, empty block hook"
                 : kind == BareEngine::Hook::AddSizeBlock ? "cortex-m3, counting block hook"
                                                          : "cortex-m3, empty code hook");
  std::string error;
  auto wait = enter_reply_wait(error);
  if (!wait || !loop_position_checked(*wait, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  auto engine = std::make_unique<BareEngine>(wait->rig->board(), BareEngine::Core::M3);
  engine->add_hook(kind);
  std::uint64_t instructions = 0;
  for (auto _ : state) {
    if (engine->counted() > kBareBudget) {
      state.PauseTiming();
      engine = std::make_unique<BareEngine>(wait->rig->board(), BareEngine::Core::M3);
      engine->add_hook(kind);
      state.ResumeTiming();
    }
    const auto n = bare_slice(*engine, wait->loop, error);
    if (!n) break;
    instructions += *n;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(instructions));
}

// (a)/(b) measured side by side. Each iteration runs one simulator slice,
// the same number of instructions on a bare engine with count=N, and
// wall-time slices on a hook-free bare engine and on one with an empty block
// hook (the most any design that counts with a block hook could reach).
// Interleaving keeps the load of the machine alike for all four, and each is
// timed in CPU time of this thread, so that other processes on a shared
// machine do not skew the ratio.
void BM_ReplyWait_Ratio(benchmark::State& state) {
  struct Measured {
    double cpu = 0;
    std::uint64_t instructions = 0;
    double ips() const { return static_cast<double>(instructions) / cpu; }
  };
  std::string error;
  auto wait = enter_reply_wait(error);
  if (!wait || !loop_position_checked(*wait, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  std::unique_ptr<BareEngine> counted, free, hooked;
  auto copy_board = [&] {
    const sim::Board& board = wait->rig->board();
    counted = std::make_unique<BareEngine>(board, BareEngine::Core::M3);
    free = std::make_unique<BareEngine>(board, BareEngine::Core::M3);
    hooked = std::make_unique<BareEngine>(board, BareEngine::Core::M3);
    hooked->add_hook(BareEngine::Hook::EmptyBlock);
  };
  copy_board();
  Measured sim_run, counted_run, free_run, hooked_run;
  // Runs `work` (which returns the instructions it executed) and adds it to `into`.
  auto measure = [&](Measured& into, auto&& work) {
    const double start = thread_cpu_seconds();
    const std::optional<std::uint64_t> n = work();
    const double spent = thread_cpu_seconds() - start;
    if (!n) return -1.0;
    into.cpu += spent;
    into.instructions += *n;
    return spent;
  };
  for (auto _ : state) {
    if (wait->rig->now() - wait->entered > kSimBudget || counted->counted() > kBareBudget ||
        free->counted() > kBareBudget || hooked->counted() > kBareBudget) {
      wait = enter_reply_wait(error);
      if (!wait) break;
      copy_board();
    }
    std::uint64_t slice = 0;
    const double times[] = {
        measure(sim_run, [&]() -> std::optional<std::uint64_t> {
          const auto n = simulate_slice(*wait, error);
          if (n) slice = *n;
          return n;
        }),
        measure(counted_run, [&]() -> std::optional<std::uint64_t> {
          if (slice == 0) return std::nullopt;
          counted->run_count(slice);
          return slice;
        }),
        measure(free_run, [&] { return bare_slice(*free, wait->loop, error); }),
        measure(hooked_run, [&] { return bare_slice(*hooked, wait->loop, error); }),
    };
    if (!error.empty() || slice == 0) break;
    state.SetIterationTime(times[0] + times[1] + times[2] + times[3]);
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["sim_ips"] = benchmark::Counter(sim_run.ips());
  state.counters["bare_ips"] = benchmark::Counter(free_run.ips());
  state.counters["bare_count_ips"] = benchmark::Counter(counted_run.ips());
  state.counters["bare_blockhook_ips"] = benchmark::Counter(hooked_run.ips());
  state.counters["ratio"] = benchmark::Counter(sim_run.ips() / free_run.ips());
  state.counters["ratio_vs_count"] = benchmark::Counter(sim_run.ips() / counted_run.ips());
  state.counters["blockhook_ceiling"] = benchmark::Counter(hooked_run.ips() / free_run.ips());
  summary.sim_ips = sim_run.ips();
  summary.bare_free_ips = free_run.ips();
  summary.bare_counted_ips = counted_run.ips();
  summary.bare_hooked_ips = hooked_run.ips();
  summary.have_ratio = true;
}

// (c) The whole default dialogue: console input "1", the default module,
// its TCP bridge redirected to a sink on an ephemeral loopback port; from
// building the board to the firmware going idle.
void BM_DefaultDialogue(benchmark::State& state) {
  std::string error;
  const sim::ElfImage* image = firmware(error);
  if (!image) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto profile = module::parse_profile("default", &error);
  module::TcpSink sink;
  const module::Endpoint server{{127, 0, 0, 1}, sink.port()};
  double wall = 0, virtual_s = 0;
  std::uint64_t instructions = 0, dialogues = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Rig rig(*image, *profile, server, true, state.range(0) != 0);
    rig.console().type("1");
    sim::RunLimits limits;
    limits.max_time = device::seconds(60);
    const auto end = rig.board().run(limits);
    wall += seconds_since(start);
    if (end != sim::RunEnd::Idle) {
      error = std::string("the dialogue ended (") + sim::to_string(end) + ") at " +
              rig.board().describe(rig.board().registers().pc) + " instead of going idle";
      break;
    }
    virtual_s += to_seconds(rig.now());
    instructions += rig.board().stats().instructions;
    ++dialogues;
  }
  // Every dialogue delivered its payload "123" to the sink.
  if (error.empty() && !sink.wait_for_bytes(3 * dialogues, std::chrono::seconds(2)))
    error = "the sink received " + std::to_string(sink.received().size()) + " bytes from " + std::to_string(dialogues) +
            " dialogues, expected 3 from each";
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  const auto n = static_cast<double>(dialogues);
  state.counters["virtual_s"] = benchmark::Counter(virtual_s / n);
  state.counters["instructions"] = benchmark::Counter(static_cast<double>(instructions) / n);
  state.counters["virtual_per_wall"] = benchmark::Counter(virtual_s / wall);
  summary.dialogue[state.range(0) != 0].add(virtual_s / n, wall / n);
}

// Building and destroying a board for the image (the engine, its memory map, the image loaded).
void BM_BoardConstruction(benchmark::State& state) {
  std::string error;
  const sim::ElfImage* image = firmware(error);
  if (!image) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    sim::Board board(*image);
    benchmark::DoNotOptimize(board.registers().pc);
  }
}

// One whole reply wait without a reply, fast-forwarded: from the first poll
// until the firmware sends its next command. Wall time.
void BM_NoReplyWait(benchmark::State& state) {
  std::string error;
  double wall = 0, virtual_s = 0;
  std::int64_t waits = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto wait = enter_reply_wait(error, true, state.range(0) != 0);
    state.ResumeTiming();
    if (!wait) break;
    Rig& rig = *wait->rig;
    const auto commands = rig.modem().command_count();
    const auto start = Clock::now();
    while (rig.modem().command_count() == commands) {
      sim::RunLimits limits;
      limits.until_idle = false;
      limits.until_time = rig.now() + device::seconds(1);
      if (rig.board().run(limits) != sim::RunEnd::TimeReached || rig.now() - wait->entered > device::seconds(1000)) {
        error = "the reply wait did not end with a next command";
        break;
      }
    }
    wall += seconds_since(start);
    virtual_s += to_seconds(rig.now() - wait->entered);
    ++waits;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["virtual_s"] = benchmark::Counter(virtual_s / static_cast<double>(waits));
  state.counters["wall_s"] = benchmark::Counter(wall / static_cast<double>(waits));
  summary.wait[state.range(0) != 0].add(virtual_s / static_cast<double>(waits), wall / static_cast<double>(waits));
}

// The whole run with a module that falls silent after the identification:
// six reply waits without a reply, then idle. From building the board. Wall time.
void BM_SilentAfter6ToIdle(benchmark::State& state) {
  std::string error;
  const sim::ElfImage* image = firmware(error);
  const auto profile = module::parse_profile("silent-after:6", &error);
  if (!image || !profile) {
    state.SkipWithError(error.c_str());
    return;
  }
  double wall = 0, virtual_s = 0;
  std::int64_t runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    Rig rig(*image, *profile, std::nullopt);
    rig.console().type("1");
    sim::RunLimits limits;
    limits.max_time = device::seconds(3600);
    const auto end = rig.board().run(limits);
    wall += seconds_since(start);
    if (end != sim::RunEnd::Idle) {
      error = std::string("the run ended (") + sim::to_string(end) + ") instead of going idle";
      break;
    }
    virtual_s += to_seconds(rig.now());
    ++runs;
  }
  if (!error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  state.counters["virtual_s"] = benchmark::Counter(virtual_s / static_cast<double>(runs));
  summary.silent_to_idle.add(virtual_s / static_cast<double>(runs), wall / static_cast<double>(runs));
}

// Runs a benchmark body; an engine that refuses a step skips the benchmark with its message.
template <void (*Body)(benchmark::State&)>
void guarded(benchmark::State& state) {
  try {
    Body(state);
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
  }
}

BENCHMARK(guarded<BM_ReplyWait_Simulator>)->Name("BM_ReplyWait_Simulator")->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_ReplyWait_BareEngine>)
    ->Name("BM_ReplyWait_BareEngine")
    ->ArgNames({"mclass", "nohook"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_ReplyWait_BareEngineHook>)
    ->Name("BM_ReplyWait_BareEngineHook")
    ->ArgName("hook")
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_ReplyWait_Ratio>)->Name("BM_ReplyWait_Ratio")->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_DefaultDialogue>)
    ->Name("BM_DefaultDialogue")
    ->ArgName("guard")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_BoardConstruction>)->Name("BM_BoardConstruction")->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_NoReplyWait>)
    ->Name("BM_NoReplyWait")
    ->ArgName("guard")
    ->DenseRange(0, 1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(guarded<BM_SilentAfter6ToIdle>)->Name("BM_SilentAfter6ToIdle")->UseRealTime()->Unit(benchmark::kMillisecond);

void print_summary() {
  if (summary.have_ratio) {
    const double ratio = summary.sim_ips / summary.bare_free_ips;
    std::fprintf(stderr,
                 "reply-wait loop, per CPU second: simulator %.0f M instructions/s; bare engine %.0f M/s with no hook, "
                 "%.0f M/s with count=N, %.0f M/s with an empty block hook\n"
                 "  ratio simulator/bare engine: %.1f%% (goal: at least %.*s) %s; against count=N: %.1f%%; "
                 "an empty block hook alone keeps %.1f%%\n",
                 summary.sim_ips / 1e6, summary.bare_free_ips / 1e6, summary.bare_counted_ips / 1e6,
                 summary.bare_hooked_ips / 1e6, 100 * ratio, static_cast<int>(kGoalRatio.size()), kGoalRatio.data(),
                 ratio >= kGoalRatioValue ? "met" : "NOT met", 100 * summary.sim_ips / summary.bare_counted_ips,
                 100 * summary.bare_hooked_ips / summary.bare_free_ips);
  }
  for (int guard = 0; guard < 2; ++guard) {
    const char* under = guard ? " under the guard" : "";
    if (const auto& d = summary.dialogue[guard]; d.have) {
      const double speed = d.mean_virtual() / d.mean_wall();
      std::fprintf(stderr,
                   "default dialogue%s: %.3f s virtual in %.2f ms wall, board construction included: %.0f x real time "
                   "(goal: at least 200) %s\n",
                   under, d.mean_virtual(), 1e3 * d.mean_wall(), speed, speed >= 200 ? "met" : "NOT met");
    }
    if (const auto& w = summary.wait[guard]; w.have)
      std::fprintf(stderr, "one whole no-reply wait%s: %.1f s virtual in %.3f s wall (goal: under 0.1 s) %s\n", under,
                   w.mean_virtual(), w.mean_wall(), w.mean_wall() < 0.1 ? "met" : "NOT met");
  }
  for (const auto* pair : {&summary.dialogue, &summary.wait})
    if ((*pair)[0].have && (*pair)[1].have) {
      const double cost = (*pair)[1].mean_wall() / (*pair)[0].mean_wall();
      std::fprintf(stderr, "the guard's cost on the %s: %.2f x (goal: under 1.2) %s\n",
                   pair == &summary.dialogue ? "dialogue" : "wait", cost, cost < 1.2 ? "met" : "NOT met");
    }
  if (const auto& r = summary.silent_to_idle; r.have)
    std::fprintf(stderr, "silent-after:6 run to idle: %.1f s virtual in %.3f s wall (goal: under 1 s) %s\n",
                 r.mean_virtual(), r.mean_wall(), r.mean_wall() < 1 ? "met" : "NOT met");
  std::fprintf(stderr, "(means over the repetitions; the loop rates above are the last repetition's)\n");
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::string error;
  if (!firmware(error)) std::fprintf(stderr, "sim_bench: %s; the benchmarks are skipped\n", error.c_str());
  unsigned major = 0, minor = 0;
  uc_version(&major, &minor);
  benchmark::AddCustomContext("firmware", kFirmware);
  benchmark::AddCustomContext("unicorn", std::to_string(major) + "." + std::to_string(minor));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  print_summary();
  return 0;
}
