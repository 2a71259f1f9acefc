#include "port/host/board.h"

#include <algorithm>
#include <cstdio>
#include <limits>

#include "device/nvic.h"

namespace port::host {
namespace {

// SysTick's current value changes with time alone; a poll of it is not idle.
constexpr u32 kSysTickVal = 0xE000E018;

std::string hex(u32 value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

}  // namespace

const char* to_string(RunEnd end) {
  switch (end) {
    case RunEnd::Returned: return "returned";
    case RunEnd::Idle: return "idle";
    case RunEnd::Deadline: return "deadline";
    case RunEnd::Standby: return "standby";
    case RunEnd::Fault: return "fault";
  }
  return "?";
}

Board::Board() { access::bind_executor(this); }

Board::~Board() { access::bind_executor(nullptr); }

void Board::set_handler(unsigned irq, Handler handler) { handlers_.at(irq) = handler; }

RunEnd Board::run(const std::function<void()>& entry, device::Picoseconds deadline) {
  deadline_ = deadline;
  fault_.clear();
  pending_cycles_ = 0;
  recompute_budget();
  running_ = true;
  // Firmware frames hold only trivially destructible objects, so leaving them
  // with longjmp (idle loop, deadline, standby, fault) skips no destructor.
  if (setjmp(run_exit_) == 0) {
    entry();
    sync();
    running_ = false;
    return RunEnd::Returned;
  }
  running_ = false;
  // Interrupts that were being handled when the run ended are over.
  while (!active_.empty()) {
    device_.nvic().complete(active_.back());
    active_.pop_back();
  }
  return run_end_;
}

RunEnd Board::idle_until(device::Picoseconds until) {
  const std::function<void()> idle_loop = [&] {
    sync();
    while (device_.now() < until) {
      const auto next = device_.scheduler().next_event_time();
      device_.advance_to(std::min(next.value_or(until), until));
      sync();
    }
  };
  // A handler may run a little past `until`; the margin keeps that from reading as a deadline.
  const RunEnd end = run(idle_loop, until + device::milliseconds(1));
  return end == RunEnd::Returned ? RunEnd::Idle : end;
}

void Board::recompute_budget() {
  const device::Picoseconds now = device_.now();
  device::Picoseconds horizon = deadline_;
  if (const auto next = device_.scheduler().next_event_time()) horizon = std::min(horizon, *next);
  if (horizon <= now) {
    cycle_budget_ = 0;
    return;
  }
  const unsigned __int128 span = horizon - now;
  const unsigned __int128 cycles =
      (span * device_.clocks().hclk_hz + device::kPicosecondsPerSecond - 1) / device::kPicosecondsPerSecond;
  cycle_budget_ = cycles > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                                     : static_cast<std::uint64_t>(cycles);
}

void Board::sync() {
  if (pending_cycles_ != 0) {
    device_.advance_cycles(pending_cycles_);
    pending_cycles_ = 0;
  }
  if (running_ && device_.now() >= deadline_) end_run(RunEnd::Deadline);
  deliver_interrupts();
  recompute_budget();
}

void Board::deliver_interrupts() {
  device::Nvic& nvic = device_.nvic();
  while (const auto irq = nvic.take(nvic.execution_priority())) {
    const Handler handler = *irq < handlers_.size() ? handlers_[*irq] : nullptr;
    if (handler == nullptr) end_with_fault("interrupt " + std::to_string(*irq) + " taken with no handler");
    device_.advance_cycles(kExceptionEntryCycles);
    active_.push_back(*irq);
    handler();
    active_.pop_back();
    nvic.complete(*irq);
    device_.advance_cycles(kExceptionReturnCycles);
  }
}

u32 Board::register_read(u32 address, unsigned size) {
  pending_cycles_ += kRegisterAccessCycles;
  sync();
  const device::BusResult result = device_.read(address, size);
  if (!result.ok) end_with_fault("bus error: " + std::to_string(size) + "-byte read at " + hex(address));
  // A status register read twice with nothing in between that could change it
  // keeps its value until the next device event: move time on to that event.
  const std::uint64_t events = device_.scheduler().events_run();
  if (address == last_read_address_ && result.value == last_read_value_ && events == last_read_events_ &&
      writes_ == last_read_writes_ && address != kSysTickVal) {
    const auto next = device_.scheduler().next_event_time();
    device_.advance_to(std::min(next.value_or(deadline_), deadline_));
    sync();
  }
  last_read_address_ = address;
  last_read_value_ = result.value;
  last_read_events_ = device_.scheduler().events_run();
  last_read_writes_ = writes_;
  return result.value;
}

void Board::register_write(u32 address, unsigned size, u32 value) {
  pending_cycles_ += kRegisterAccessCycles;
  sync();
  const device::BusResult result = device_.write(address, size, value);
  if (!result.ok) end_with_fault("bus error: " + std::to_string(size) + "-byte write at " + hex(address));
  ++writes_;
  // The write may have raised an interrupt line; it is taken before the next access.
  cycle_budget_ = 0;
}

void Board::shared_access(const volatile void* where, bool is_write) {
  pending_cycles_ += kSharedAccessCycles;
  if (where == watched_ && !is_write && active_.empty()) ++watched_reads_;
  if (observer_) {
    sync();
    observer_(where, is_write, !active_.empty());
    sync();
    ++writes_;
    return;
  }
  if (pending_cycles_ >= cycle_budget_) sync();
  if (is_write) ++writes_;
}

void Board::wait_for_interrupt() {
  sync();
  if (device_.wait_for_interrupt() == device::Stm32f103::WfiOutcome::Standby) end_run(RunEnd::Standby);
  // Sleep: time passes event by event until an interrupt is due, which is then taken.
  while (!device_.nvic().wake_pending()) {
    if (device_.now() >= deadline_) end_run(RunEnd::Deadline);
    const auto next = device_.scheduler().next_event_time();
    device_.advance_to(std::min(next.value_or(deadline_), deadline_));
  }
  sync();
}

void Board::idle() {
  sync();
  end_run(RunEnd::Idle);
}

void Board::end_run(RunEnd end) {
  if (!running_) {
    std::fputs("firmware code ran on the host outside Board::run\n", stderr);
    std::abort();
  }
  run_end_ = end;
  std::longjmp(run_exit_, 1);
}

void Board::end_with_fault(std::string message) {
  fault_ = std::move(message);
  end_run(RunEnd::Fault);
}

}  // namespace port::host
