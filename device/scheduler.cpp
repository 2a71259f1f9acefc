/*
 * Runs timed actions in time order from a binary heap kept in queue_, with now_ as the simulated
 * clock. at stamps each event with an increasing id so that equal times run in scheduling order;
 * cancel removes an event by id; run_next moves the clock to the earliest event and runs it; and
 * advance_to drains every event due by a target time.
 */
#include "device/scheduler.h"

#include <algorithm>

namespace device {
namespace {

// Heap order: the earliest event on top; ties by scheduling order.
template <typename Event>
bool later(const Event& a, const Event& b) {
  return a.when != b.when ? a.when > b.when : a.id > b.id;
}

}  // namespace

Scheduler::EventId Scheduler::at(Picoseconds when, Action action) {
  const EventId id = next_id_++;
  // A time already in the past is clamped to now_, so running the event never moves the clock
  // backward.
  queue_.push_back(Event{std::max(when, now_), id, std::move(action)});
  std::push_heap(queue_.begin(), queue_.end(), later<Event>);
  return id;
}

void Scheduler::cancel(EventId id) {
  const auto it = std::find_if(queue_.begin(), queue_.end(), [id](const Event& e) { return e.id == id; });
  if (it == queue_.end()) return;
  queue_.erase(it);
  std::make_heap(queue_.begin(), queue_.end(), later<Event>);
}

std::optional<Picoseconds> Scheduler::next_event_time() const {
  if (queue_.empty()) return std::nullopt;
  return queue_.front().when;
}

bool Scheduler::run_next() {
  if (queue_.empty()) return false;
  // The event leaves the heap before its action runs, so an action that schedules or cancels
  // events sees a consistent queue.
  std::pop_heap(queue_.begin(), queue_.end(), later<Event>);
  Event event = std::move(queue_.back());
  queue_.pop_back();
  now_ = event.when;
  ++events_run_;
  event.action();
  return true;
}

void Scheduler::advance_to(Picoseconds when) {
  while (!queue_.empty() && queue_.front().when <= when) run_next();
  now_ = std::max(now_, when);
}

}  // namespace device
