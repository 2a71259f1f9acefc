// Scenarios: timed steps on the simulated board, in virtual time. A scenario
// file is YAML, a list of steps (or a mapping whose `steps` is that list):
//
//   - type: "1"                            # typed on the console
//   - wait: {console: "OK", timeout: 2}    # until the text shows (seconds of virtual time)
//   - expect: {server: "123"}              # must happen before the run ends
//   - fail-on: {console: "ERROR"}          # ends the run, failed, when seen from now on
//   - delay: 500ms                         # virtual time: s, ms, us, ns; bare numbers are seconds
//   - wait: {console: {line: "OK"}}        # a whole line; {regex: "..."} a regular expression
//
// Streams: console (what the firmware prints), module (what it sends to the
// module), server (what the TCP server receives). Texts are YAML strings (in
// double quotes YAML's escapes apply: "\r\n"). Waits and expectations on one
// stream are matched in order. The --expect-*/--fail-console flags are steps
// of their own, run before the file's.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "device/scheduler.h"
#include "sim/observe/expectations.h"

namespace sim {

struct Step {
  enum class Kind : std::uint8_t { Type, Delay, Wait, Expect, FailOn };
  Kind kind = Kind::Type;
  Stream stream = Stream::Console;  // Wait, Expect, FailOn
  std::string text;                 // Type, Wait, Expect, FailOn
  Match match = Match::Text;        // Wait, Expect, FailOn: how `text` is matched
  device::Picoseconds duration = 0;  // Delay; the timeout of a Wait (0: none)
  std::string origin;                // "--expect-console" or "FILE:LINE"
};
const char* to_string(Step::Kind kind);  // "type", "delay", "wait", "expect", "fail-on"

struct Scenario {
  std::vector<Step> steps;
  // True if it has something to wait for (a wait or an expectation).
  bool has_expectations() const;
};

// A malformed scenario: the message is one line, "FILE:LINE:COLUMN: what".
class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A duration of virtual time: a number with a unit (s, ms, us, ns) or a bare
// number of seconds, more than 0 and at most 1000000 s, at least 1 ps.
// nullopt if `text` is none.
std::optional<device::Picoseconds> parse_duration(const std::string& text);

// `name` is used in messages and origins.
Scenario parse_scenario(const std::string& yaml, const std::string& name);
Scenario load_scenario(const std::string& path);

// Runs a scenario's steps on a board: steps that act (type, delay) or block
// (wait, delay) are carried out in the device's virtual time; what the streams
// carry is fed in as it arrives.
class ScenarioRunner {
 public:
  struct Actions {
    std::function<void(const std::string&)> type;  // queue bytes on the console
    std::function<void()> stop;                     // end the run at the next chance
  };
  enum class State : std::uint8_t { NotReached, Pending, Met, Failed };
  struct Result {
    Step step;
    State state = State::NotReached;
    std::optional<device::Picoseconds> time;  // when met or failed
    std::string why;                          // for a failure: "seen", "timed out", "not met", "not reached"
    std::optional<device::Picoseconds> started;  // when the check began to look
    std::string last_bytes;                   // for a failure: the stream's last bytes (at most kLastBytes)
  };
  // How many of a stream's last bytes a failure keeps, to show what did come.
  static constexpr std::size_t kLastBytes = 200;
  // The checks' tally: waits and expectations met, and checks failed.
  struct Tally {
    std::size_t met = 0, failed = 0;
  };

  // `stop_when_complete`: stop the run once every step has run and every
  // wait and expectation is met (--until expect).
  ScenarioRunner(Scenario scenario, device::Scheduler& scheduler, Actions actions, bool stop_when_complete);
  ScenarioRunner(const ScenarioRunner&) = delete;
  ScenarioRunner& operator=(const ScenarioRunner&) = delete;

  // Runs the steps up to the first that blocks, at the scheduler's now().
  void start();
  void feed(Stream stream, std::uint8_t byte, device::Picoseconds time);
  // The run is over at `end`: whatever is still pending or not reached fails.
  void finish(device::Picoseconds end);

  bool failed() const { return failed_; }
  bool complete() const;  // every step run, every wait and expectation met
  bool stopped_run() const { return stopped_; }  // it asked the run to stop
  // The checks (waits, expectations, refused texts) and how they ended, in step order.
  const std::vector<Result>& results() const { return results_; }
  Tally tally() const;
  // One line per check for stderr: "expect console \"OK\" [--expect-console]: met at 0.412553625 s".
  std::vector<std::string> describe() const;
  // The checks as a JSON array for the run report.
  std::string to_json() const;

 private:
  void advance();
  void hit(const StreamMatcher::Hit& h);
  void fail(std::size_t index, device::Picoseconds time, std::string why);
  void check_complete();

  Scenario scenario_;
  device::Scheduler& scheduler_;
  Actions actions_;
  bool stop_when_complete_;
  std::vector<Result> results_;             // per step; type and delay stay NotReached/Met without a record
  StreamMatcher matchers_[3];
  std::string last_bytes_[3];               // per stream, at most kLastBytes
  std::size_t next_ = 0;                    // the next step to run
  std::optional<std::size_t> blocked_on_;   // a wait or delay in progress
  std::optional<device::Scheduler::EventId> timer_;
  bool failed_ = false, stopped_ = false;
};

}  // namespace sim
