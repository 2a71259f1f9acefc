#include "sim/observe/expectations.h"

#include <algorithm>
#include <cstdio>

namespace sim {

const char* to_string(Stream stream) {
  switch (stream) {
    case Stream::Console: return "console";
    case Stream::Module: return "module";
    case Stream::Server: return "server";
  }
  return "?";
}

std::optional<StreamMatcher::Hit> StreamMatcher::expect(Id id, std::string text) {
  ordered_.push_back({id, std::move(text), cursor_});
  if (ordered_.size() > 1) return std::nullopt;
  // Alone in the queue: the bytes since the previous match may already hold it.
  const auto& head = ordered_.front();
  const std::uint64_t first = std::max(cursor_, window_start_) + head.text.size();
  for (std::uint64_t end = first; end <= total_; ++end) {
    if (!head_ends_at(static_cast<std::size_t>(end - window_start_))) continue;
    const Hit hit{id, times_[static_cast<std::size_t>(end - window_start_ - 1)], false};
    cursor_ = end;
    ordered_.pop_front();
    trim();
    return hit;
  }
  return std::nullopt;
}

void StreamMatcher::refuse(Id id, std::string text) {
  longest_refused_ = std::max(longest_refused_, text.size());
  refused_.push_back({id, std::move(text), total_});
}

void StreamMatcher::drop(Id id) {
  std::erase_if(ordered_, [id](const Text& t) { return t.id == id; });
  std::erase_if(refused_, [id](const Text& t) { return t.id == id; });
}

bool StreamMatcher::head_ends_at(std::size_t end) const {
  const std::string& text = ordered_.front().text;
  return end >= text.size() && window_start_ + end - text.size() >= cursor_ &&
         window_.compare(end - text.size(), text.size(), text) == 0;
}

std::vector<StreamMatcher::Hit> StreamMatcher::feed(std::uint8_t byte, device::Picoseconds time) {
  window_ += static_cast<char>(byte);
  times_.push_back(time);
  ++total_;
  std::vector<Hit> hits;
  if (!ordered_.empty() && head_ends_at(window_.size())) {
    hits.push_back({ordered_.front().id, time, false});
    ordered_.pop_front();
    cursor_ = total_;
  }
  for (const Text& t : refused_) {
    if (t.text.size() > window_.size() || total_ - t.text.size() < t.from) continue;
    if (window_.compare(window_.size() - t.text.size(), t.text.size(), t.text) == 0) hits.push_back({t.id, time, true});
  }
  trim();
  return hits;
}

void StreamMatcher::trim() {
  // Keep the bytes since the cursor (bounded by kWindow) and enough for the longest refused text.
  std::uint64_t keep_from = std::min(cursor_, total_ - std::min<std::uint64_t>(total_, longest_refused_));
  keep_from = std::max(keep_from, total_ - std::min<std::uint64_t>(total_, kWindow));
  if (keep_from <= window_start_) return;
  const auto drop = static_cast<std::size_t>(keep_from - window_start_);
  // Erase in chunks so that a long run does not shift the window byte by byte.
  if (drop < 4096 && drop < window_.size() / 2) return;
  window_.erase(0, drop);
  times_.erase(times_.begin(), times_.begin() + static_cast<std::ptrdiff_t>(drop));
  window_start_ = keep_from;
}

}  // namespace sim
