// What the TCP server receives, as a stream in the run's virtual time.
//
// The module hands a payload to its TCP connection inside a device event, at a
// definite virtual time; the sink receives it on its own thread, at some wall
// time. To keep a run deterministic, the stream is read when the module's count
// of bytes handed to TCP grows (board-sim asks at each module event and at each
// slice boundary): then it waits, in wall time and at most `grace`, until the
// sink has received as many bytes, and the bytes count as arrived at that
// virtual time. On loopback the wait ends within microseconds; the grace only
// bounds a sink that is stuck. Without a sink of board-sim's own (no --serve),
// the server stream is the payload the module sent successfully over its
// connection to whatever server listened.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "module/em310.h"
#include "module/tcp_sink.h"

namespace sim {

class ServerStream {
 public:
  ServerStream(const module::Em310Model& modem, const module::TcpSink* sink,
               std::chrono::milliseconds grace = std::chrono::seconds(3));
  // The bytes that reached the server since the last call. `final`: the run is
  // over; also take what the sink received beyond the module's count.
  std::vector<std::uint8_t> take(bool final = false);

 private:
  const module::Em310Model& modem_;
  const module::TcpSink* sink_;
  std::chrono::milliseconds grace_;
  std::size_t handed_ = 0;  // module bytes accounted for
  std::size_t taken_ = 0;   // sink bytes returned
};

// The payload of an `AT%IPSEND="hex"` command line; empty if it is not one.
std::vector<std::uint8_t> ipsend_payload(const std::string& command);

}  // namespace sim
