// The outcomes of the TCP bridge's operations, recorded as they first happen,
// and the one real connection behind them. A re-execution of the same run (the
// debugger stepping backwards) gets every outcome again from here and sends
// nothing to the server a second time; an operation beyond the recorded ones
// is carried out on the real connection and recorded.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "module/endpoint.h"
#include "module/tcp_client.h"

namespace module {

class TcpJournal {
 public:
  // Operation number `step` of a client (counted from its first connect).
  bool connect(std::size_t step, const Endpoint& endpoint, std::chrono::milliseconds timeout, std::string& error);
  bool send(std::size_t step, std::span<const std::uint8_t> bytes, std::string& error);
  std::size_t recorded() const { return outcomes_.size(); }

 private:
  struct Outcome {
    bool ok = false;
    std::string error;
  };
  template <typename Perform>
  bool replay_or_perform(std::size_t step, std::string& error, Perform perform);

  TcpClient real_;
  std::vector<Outcome> outcomes_;
};

}  // namespace module
