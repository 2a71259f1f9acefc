// Stepping and continuing backwards, by re-execution: a fresh world run from
// the reset vector to an earlier position, pausing wherever this timeline
// paused (see target.h), replaces the current one.
#include "sim/gdb/target.h"

namespace sim::gdb {

// Loads the flash contents from the last `load`, so the re-execution runs the same image the
// session is running.
std::unique_ptr<World> Target::fresh_world() {
  auto world = make_world_();
  if (loaded_flash_) world->board().load_flash(*loaded_flash_);
  world->board().enable_debugging();
  world->set_replaying(true);
  return world;
}

void Target::travel(std::uint64_t target) {
  auto world = fresh_world();
  // Keeps only the pauses before the target. For example, pauses_ {100, 250} with target 200
  // pauses the re-execution at 100 and at 200, and pauses_ becomes {100, 200}.
  std::vector<std::uint64_t> pauses;
  for (auto p : pauses_)
    if (p < target) pauses.push_back(p);
  std::size_t next = 0;
  // A true return from the hook ends world->run; each earlier pause is consumed once, in order.
  arm(*world, [&](std::uint32_t, std::uint64_t at) {
    if (at >= target) return true;
    if (next < pauses.size() && at >= pauses[next]) {
      ++next;
      return true;
    }
    return false;
  });
  // Runs slice after slice until the count reaches the target, or the run ends for some other
  // reason.
  for (;;) {
    const RunEnd end = world->run(limits_);
    if (end != RunEnd::Stopped || world->board().instruction_count() >= target) break;
  }
  world->board().set_debug_hook(nullptr);
  world->set_replaying(false);
  // The replay hook is removed before attach installs the session's own hooks.
  attach(*world);
  world_ = std::move(world);
  pauses.push_back(target);
  pauses_ = std::move(pauses);
}

std::optional<std::pair<std::uint64_t, std::optional<Target::WatchHit>>> Target::last_hit_before(std::uint64_t target) {
  auto world = fresh_world();
  std::optional<std::pair<std::uint64_t, std::optional<WatchHit>>> last;
  std::vector<std::uint64_t> pauses;
  for (auto p : pauses_)
    if (p < target) pauses.push_back(p);
  std::size_t next = 0;
  std::uint64_t now = 0;
  arm(*world, [&](std::uint32_t pc, std::uint64_t at) {
    now = at;
    if (at >= target) return true;
    // A later hit overwrites an earlier one, so `last` ends up as the latest hit before the
    // target.
    if (breakpoints_.contains(pc)) last = {{at, std::nullopt}};
    if (next < pauses.size() && at >= pauses[next]) {
      ++next;
      return true;
    }
    return false;
  });
  if (!watchpoints_.empty())
    world->board().set_watch_hook([&](std::uint32_t address, unsigned size, bool write) {
      // Uses `now`, the position of the instruction the hook saw last, as the position of the
      // watch hit.
      if (auto type = watch_matches(address, size, write)) last = {{now, WatchHit{now, address, *type}}};
    });
  for (;;) {
    const RunEnd end = world->run(limits_);
    if (end != RunEnd::Stopped || world->board().instruction_count() >= target) break;
  }
  return last;
}

std::string Target::reverse(bool step) {
  const std::uint64_t here = position();
  reason_ = Reason::Step;
  watch_hit_.reset();
  at_history_start_ = false;
  signal_ = 5;
  if (step) {
    // At position 0 there is no earlier instruction, so the world stays as it is.
    if (here == 0) at_history_start_ = true;
    else travel(here - 1);
    return stop_reply();
  }
  const auto hit = last_hit_before(here);
  if (!hit) {
    // With no hit, the run goes back to the reset vector.
    travel(0);
    at_history_start_ = true;
    return stop_reply();
  }
  travel(hit->first);
  reason_ = hit->second ? Reason::Watch : Reason::Breakpoint;
  watch_hit_ = hit->second;
  return stop_reply();
}

}  // namespace sim::gdb
