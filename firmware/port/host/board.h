// Runs firmware code natively against the device model.
//
// The Board is the executor of the host port: every register access and every
// access to handler-shared data of the firmware lands here. Each costs a fixed
// number of core cycles of virtual time; at each, due device events run and any
// interrupt the NVIC lets through is delivered by calling the firmware's handler
// to completion, as the core would between two instructions.
#pragma once

#include <array>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "device/stm32f103.h"
#include "port/host/access.h"

namespace port::host {

// What one firmware access costs in core cycles: the access itself and the few
// instructions of the loop around it on a Cortex-M3 with flash wait states.
inline constexpr std::uint64_t kRegisterAccessCycles = 4;
inline constexpr std::uint64_t kSharedAccessCycles = 4;
// Exception entry and return on the Cortex-M3.
inline constexpr std::uint64_t kExceptionEntryCycles = 12;
inline constexpr std::uint64_t kExceptionReturnCycles = 10;

enum class RunEnd {
  Returned,  // the function returned
  Idle,      // the firmware reached its idle loop
  Deadline,  // virtual time reached the deadline first
  Standby,   // a WFI entered standby
  Fault,     // a bus error or an interrupt without a handler; see fault()
};

const char* to_string(RunEnd end);

class Board final : public access::Executor {
 public:
  using Handler = void (*)();
  // Observer of accesses to shared data, called just before the access with the
  // object's host address; it may inject events (a byte arriving "at this poll").
  using SharedAccessObserver = std::function<void(const volatile void* where, bool is_write, bool in_handler)>;

  Board();
  ~Board() override;
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  device::Stm32f103& device() { return device_; }
  device::Picoseconds now() const { return device_.now(); }

  // The host's vector table: the handler called for device interrupt `irq`.
  void set_handler(unsigned irq, Handler handler);

  // Runs `entry` until it returns, reaches the idle loop, enters standby, faults,
  // or virtual time reaches `deadline`.
  RunEnd run(const std::function<void()>& entry, device::Picoseconds deadline);
  // The core sits in its idle loop until `until`: device events run and
  // interrupts are served.
  RunEnd idle_until(device::Picoseconds until);

  void on_shared_access(SharedAccessObserver observer) { observer_ = std::move(observer); }
  // Counts the main flow's reads of one shared object (cheap enough for polls
  // counted in billions); watching another object restarts the count.
  void count_reads_of(const volatile void* where) {
    watched_ = where;
    watched_reads_ = 0;
  }
  std::uint64_t watched_reads() const { return watched_reads_; }
  const std::string& fault() const { return fault_; }

  // access::Executor
  u32 register_read(u32 address, unsigned size) override;
  void register_write(u32 address, unsigned size, u32 value) override;
  void shared_access(const volatile void* where, bool is_write) override;
  void wait_for_interrupt() override;
  void idle() override;

 private:
  // Moves virtual time on by the work done so far and delivers due interrupts.
  void sync();
  void deliver_interrupts();
  void recompute_budget();
  [[noreturn]] void end_run(RunEnd end);
  [[noreturn]] void end_with_fault(std::string message);

  device::Stm32f103 device_;
  std::array<Handler, 64> handlers_{};
  SharedAccessObserver observer_;
  const volatile void* watched_ = nullptr;
  std::uint64_t watched_reads_ = 0;

  // Cycles spent since the last sync, and how many may pass before something
  // (an event or the deadline) is due, so most accesses stay cheap.
  std::uint64_t pending_cycles_ = 0;
  std::uint64_t cycle_budget_ = 0;
  device::Picoseconds deadline_ = 0;

  // Skipping ahead while a status register is polled: the last read and what
  // could have changed since.
  u32 last_read_address_ = 0;
  u32 last_read_value_ = 0;
  std::uint64_t last_read_events_ = ~0ull;
  std::uint64_t writes_ = 0;
  std::uint64_t last_read_writes_ = ~0ull;

  std::vector<unsigned> active_;  // interrupts being handled, innermost last
  bool running_ = false;
  std::jmp_buf run_exit_{};
  RunEnd run_end_ = RunEnd::Returned;
  std::string fault_;
};

}  // namespace port::host
