/*
 * Replays recorded TCP outcomes by step number, and performs, records and returns any step not yet
 * recorded.
 */
#include "module/tcp_journal.h"

namespace module {

template <typename Perform>
bool TcpJournal::replay_or_perform(std::size_t step, std::string& error, Perform perform) {
  // A recorded step returns its stored result and message without touching the real client.
  if (step < outcomes_.size()) {
    error = outcomes_[step].error;
    return outcomes_[step].ok;
  }
  Outcome outcome;
  outcome.ok = perform(outcome.error);
  error = outcome.error;
  // The error text is kept with the result, so a replay reports the same message.
  outcomes_.push_back(std::move(outcome));
  return outcomes_.back().ok;
}

bool TcpJournal::connect(std::size_t step, const Endpoint& endpoint, std::chrono::milliseconds timeout,
                         std::string& error) {
  return replay_or_perform(step, error, [&](std::string& why) { return real_.connect(endpoint, timeout, why); });
}

bool TcpJournal::send(std::size_t step, std::span<const std::uint8_t> bytes, std::string& error) {
  return replay_or_perform(step, error, [&](std::string& why) { return real_.send_all(bytes, why); });
}

}  // namespace module
