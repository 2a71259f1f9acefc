// The device model's virtual clock and event queue.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "device/time.h"

namespace device {

class Scheduler {
 public:
  using EventId = std::uint64_t;
  using Action = std::function<void()>;

  Picoseconds now() const { return now_; }

  // Schedules `action` at `when` (an instant in the past means now). Events due at
  // the same instant run in the order they were scheduled.
  EventId at(Picoseconds when, Action action);
  EventId after(Picoseconds delay, Action action) { return at(now_ + delay, std::move(action)); }
  // Cancelling an event that already ran or was cancelled does nothing.
  void cancel(EventId id);

  std::optional<Picoseconds> next_event_time() const;

  // Moves the clock to `when`, running every event due at or before it in time
  // order; while an event runs, now() is that event's time. Events scheduled by
  // an event are honoured in the same pass. `when` earlier than now() does nothing.
  void advance_to(Picoseconds when);
  // Runs the earliest pending event (moving the clock to it); false if there is none.
  bool run_next();

  // Number of events run so far; a poll can tell from it that nothing has changed.
  std::uint64_t events_run() const { return events_run_; }

 private:
  struct Event {
    Picoseconds when;
    EventId id;
    Action action;
  };
  std::vector<Event> queue_;  // a binary min-heap on (when, id)
  Picoseconds now_ = 0;
  EventId next_id_ = 1;
  std::uint64_t events_run_ = 0;
};

}  // namespace device
