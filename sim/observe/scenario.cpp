/*
 * Reads a scenario, a YAML list of type, delay, wait, expect and fail-on steps, into Step records,
 * and runs those steps against the simulation. Parser checks the structure and raises
 * ScenarioError with the file, line and column of the problem. ScenarioRunner starts steps in
 * order from start(): type acts at once, delay and wait block the steps after them, and expect and
 * fail-on register patterns with their stream's matcher. feed passes each stream byte to the
 * matchers and then resumes stepping. Once the run ends, finish settles the open checks, and
 * describe, tally and to_json report them.
 */
#include "sim/observe/scenario.h"

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "module/yaml_input.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

constexpr const char* kActions = "type, delay, wait, expect or fail-on";

// YAML marks count from zero, so one is added to print line and column; a null mark gives only the
// name.
[[noreturn]] void fail_at(const std::string& name, const YAML::Mark& mark, const std::string& what) {
  if (mark.is_null()) throw ScenarioError(name + ": " + what);
  throw ScenarioError(name + ":" + std::to_string(mark.line + 1) + ":" + std::to_string(mark.column + 1) + ": " + what);
}

std::string seconds_with_unit(device::Picoseconds t) { return seconds_text(t, 9) + " s"; }

class Parser {
 public:
  explicit Parser(std::string name) : name_(std::move(name)) {}

  // A file is either a bare list of steps or a mapping whose only key is "steps".
  Scenario parse(const std::string& yaml) {
    std::vector<YAML::Node> documents;
    try {
      documents = module::load_yaml_documents(yaml, name_);
    } catch (const module::YamlInputError& e) {
      throw ScenarioError(e.what());
    }
    // Only a single document is allowed; the second one is reported at its own position.
    if (documents.size() > 1) fail_at(name_, documents[1].Mark(), "a second YAML document (one scenario per file)");
    // Empty input yields no documents, so root is undefined and is reported as having no steps.
    YAML::Node root = documents.empty() ? YAML::Node() : documents[0];
    YAML::Node steps = root;
    if (root.IsMap()) {
      for (const auto& entry : root)
        if (entry.first.Scalar() != "steps") fail_at(name_, entry.first.Mark(), "unknown key '" + entry.first.Scalar() + "' (only 'steps')");
      steps = root["steps"];
    }
    // A file with no content, a null document and "steps:" with no value all give the same "no
    // steps" error.
    if (!root.IsDefined() || root.IsNull() || (steps.IsDefined() && steps.IsNull()))
      fail_at(name_, YAML::Mark(), "the scenario has no steps");
    if (!steps.IsSequence()) fail_at(name_, steps.Mark(), "expected a list of steps (or a mapping with 'steps')");
    Scenario scenario;
    for (const auto& node : steps) scenario.steps.push_back(step(node));
    // An empty list such as "[]" passes the sequence check but is still rejected here.
    if (scenario.steps.empty()) fail_at(name_, steps.Mark(), "the scenario has no steps");
    return scenario;
  }

 private:
  Step step(const YAML::Node& node) {
    // Each step must be a mapping with exactly one key, and that key names its action.
    if (!node.IsMap() || node.size() != 1)
      fail_at(name_, node.Mark(), std::string("a step is a mapping with one action: ") + kActions);
    const auto entry = *node.begin();
    const std::string action = entry.first.Scalar();
    const YAML::Node& value = entry.second;
    Step s;
    // The origin is the file name with the one-based line, and no column; reports quote it to
    // point at the step.
    s.origin = name_ + ":" + std::to_string(node.Mark().line + 1);
    if (action == "type") {
      s.kind = Step::Kind::Type;
      s.text = text(value, "type");
    } else if (action == "delay") {
      s.kind = Step::Kind::Delay;
      s.duration = seconds(value, "delay");
    } else if (action == "wait" || action == "expect" || action == "fail-on") {
      // The three check kinds share one parser and differ only in whether a timeout is allowed.
      s.kind = action == "wait" ? Step::Kind::Wait : action == "expect" ? Step::Kind::Expect : Step::Kind::FailOn;
      check(value, action, s);
    } else {
      fail_at(name_, entry.first.Mark(), "unknown step '" + action + "' (" + kActions + ")");
    }
    return s;
  }

  // {console|module|server: TEXT[, timeout: TIME]} (timeout for wait only); TEXT
  // may be {regex: PATTERN} or {line: TEXT} instead of a plain text.
  void check(const YAML::Node& value, const std::string& action, Step& s) {
    const bool wait = action == "wait";
    const std::string keys = wait ? "console, module, server or timeout" : "console, module or server";
    if (!value.IsMap()) fail_at(name_, value.Mark(), action + ": expected a mapping like {console: TEXT}");
    int streams = 0;
    for (const auto& entry : value) {
      const std::string key = entry.first.Scalar();
      // Only wait takes a timeout; for expect or fail-on, "timeout" falls through to the
      // unknown-key error.
      if (wait && key == "timeout") {
        s.duration = seconds(entry.second, "timeout");
        continue;
      }
      std::optional<Stream> stream;
      // A key names a stream when it equals that stream's to_string text.
      for (Stream candidate : kStreams)
        if (key == to_string(candidate)) stream = candidate;
      if (!stream) fail_at(name_, entry.first.Mark(), action + ": unknown key '" + key + "' (" + keys + ")");
      // A second stream key in the same step is rejected at its own position.
      if (++streams > 1) fail_at(name_, entry.first.Mark(), action + ": one stream per step");
      s.stream = *stream;
      pattern(entry.second, action + ": " + key, s);
    }
    // A mapping that holds only a timeout names no stream and is rejected.
    if (streams == 0) fail_at(name_, value.Mark(), action + ": name a stream (console, module or server)");
  }

  // A plain text, {regex: PATTERN} or {line: TEXT}.
  void pattern(const YAML::Node& value, const std::string& what, Step& s) {
    if (!value.IsMap()) {
      s.text = text(value, what);
      return;
    }
    // The mapping form must have exactly one key: regex or line.
    if (value.size() != 1) fail_at(name_, value.Mark(), what + ": expected a text, {regex: PATTERN} or {line: TEXT}");
    const auto entry = *value.begin();
    const std::string form = entry.first.Scalar();
    if (form == "regex") s.match = Match::Regex;
    else if (form == "line") s.match = Match::Line;
    else fail_at(name_, entry.first.Mark(), what + ": unknown form '" + form + "' (regex or line)");
    s.text = text(entry.second, what + ": " + form);
    // pattern_error is asked at parse time, and a non-empty message is reported at the pattern's
    // position.
    if (const std::string error = pattern_error(s.match, s.text); !error.empty())
      fail_at(name_, entry.second.Mark(), what + ": " + form + ": " + error);
  }

  std::string text(const YAML::Node& value, const std::string& what) {
    if (!value.IsScalar()) fail_at(name_, value.Mark(), what + ": expected a text");
    // An empty text such as console: "" is rejected.
    if (value.Scalar().empty()) fail_at(name_, value.Mark(), what + ": the text is empty");
    return value.Scalar();
  }

  device::Picoseconds seconds(const YAML::Node& value, const std::string& what) {
    // A non-scalar value becomes the empty string, which parse_duration rejects, so it gets the
    // usual error.
    const std::string text = value.IsScalar() ? value.Scalar() : "";
    const auto duration = parse_duration(text);
    if (!duration)
      fail_at(name_, value.Mark(),
              what + ": expected a virtual time like 500ms, 2s, 100us or 0.5 (seconds), more than 0 and at most "
                     "1000000 s, got '" + text + "'");
    return *duration;
  }

  std::string name_;
};

}  // namespace

std::optional<device::Picoseconds> parse_duration(const std::string& text) {
  static constexpr struct {
    const char* suffix;
    double seconds;
  } kUnits[] = {{"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"s", 1.0}};
  std::string number = text;
  double unit = 1.0;
  for (const auto& u : kUnits) {
    const std::string suffix = u.suffix;
    // The text must be longer than the suffix, so "ms" on its own strips nothing and then fails
    // the character check.
    if (number.size() > suffix.size() && number.compare(number.size() - suffix.size(), suffix.size(), suffix) == 0) {
      number.resize(number.size() - suffix.size());
      unit = u.seconds;
      break;
    }
  }
  // A plain decimal: digits, an optional fraction and exponent; no sign, no blanks, no hex.
  if (number.empty() || number.find_first_not_of("0123456789.eE+-") != std::string::npos ||
      (!std::isdigit(static_cast<unsigned char>(number[0])) && number[0] != '.'))
    return std::nullopt;
  char* end = nullptr;
  // For example, "500ms" gives the number 500 with unit 1e-3, which is 0.5 s and rounds to
  // 500000000000 ps; "0.5" with no suffix gives the same result.
  const double s = std::strtod(number.c_str(), &end) * unit;
  // Below a picosecond is no time at all.
  if (*end != '\0' || !std::isfinite(s) || s < 1e-12 || s > 1e6) return std::nullopt;
  return static_cast<device::Picoseconds>(std::llround(s * 1e12));
}

const char* to_string(Step::Kind kind) {
  switch (kind) {
    case Step::Kind::Type: return "type";
    case Step::Kind::Delay: return "delay";
    case Step::Kind::Wait: return "wait";
    case Step::Kind::Expect: return "expect";
    case Step::Kind::FailOn: return "fail-on";
  }
  // Reached only for a value outside the enum.
  return "?";
}

// Only wait and expect count; a scenario made only of fail-on steps has no expectations.
bool Scenario::has_expectations() const {
  for (const Step& s : steps)
    if (s.kind == Step::Kind::Wait || s.kind == Step::Kind::Expect) return true;
  return false;
}

Scenario parse_scenario(const std::string& yaml, const std::string& name) { return Parser(name).parse(yaml); }

Scenario load_scenario(const std::string& path) {
  std::string text;
  try {
    text = module::read_yaml_file(path);
  } catch (const module::YamlInputError& e) {
    throw ScenarioError(e.what());
  }
  return parse_scenario(text, path);
}

// ---- running ----------------------------------------------------------------

ScenarioRunner::ScenarioRunner(Scenario scenario, device::Scheduler& scheduler, Actions actions,
                               bool stop_when_complete)
    : scenario_(std::move(scenario)),
      scheduler_(scheduler),
      actions_(std::move(actions)),
      stop_when_complete_(stop_when_complete) {
  // One result per step, in step order, all NotReached; the same index identifies a step, its
  // result and its id in the matcher.
  for (const Step& s : scenario_.steps) results_.push_back({s, State::NotReached, std::nullopt, {}, std::nullopt, {}});
}

void ScenarioRunner::start() {
  // start runs every step up to the first one that blocks, so a scenario made only of type steps
  // is complete at once.
  advance();
  check_complete();
}

void ScenarioRunner::advance() {
  // The loop stops at a blocking delay or wait, or after any failure; later calls to advance
  // resume from next_.
  while (next_ < scenario_.steps.size() && !blocked_on_ && !failed_) {
    const std::size_t index = next_++;
    const Step& step = scenario_.steps[index];
    Result& r = results_[index];
    r.state = State::Pending;
    // Every step records when it started, and check_case subtracts this from the step's time to
    // get its duration.
    r.started = scheduler_.now();
    StreamMatcher& matcher = matchers_[static_cast<int>(step.stream)];
    switch (step.kind) {
      case Step::Kind::Type:
        r.state = State::Met;
        r.time = scheduler_.now();
        // A type step is marked Met before its action runs.
        actions_.type(step.text);
        break;
      case Step::Kind::Delay:
        blocked_on_ = index;
        // When the delay's timer fires, the step becomes Met and stepping resumes from the timer
        // callback.
        timer_ = scheduler_.after(step.duration, [this, index] {
          timer_.reset();
          results_[index].state = State::Met;
          results_[index].time = scheduler_.now();
          blocked_on_.reset();
          advance();
          check_complete();
        });
        break;
      case Step::Kind::Wait:
        blocked_on_ = index;
        // A duration of 0 means no timeout: the wait holds until it is met or the run ends, and
        // finish then marks it "not met".
        if (step.duration > 0)
          timer_ = scheduler_.after(step.duration, [this, index] {
            timer_.reset();
            fail(index, scheduler_.now(), "timed out");
          });
        // expect can return a hit at once; hit then clears blocked_on_, so the loop goes straight
        // on to the next step.
        if (auto h = matcher.expect(index, step.text, step.match)) hit(*h);
        break;
      case Step::Kind::Expect:
        // Expect does not block: later steps start while it stays Pending.
        if (auto h = matcher.expect(index, step.text, step.match)) hit(*h);
        break;
      case Step::Kind::FailOn:
        // A fail-on watches until the run ends; a match comes back as a refused hit, which fails
        // it as "seen".
        matcher.refuse(index, step.text, step.match);
        break;
    }
  }
}

void ScenarioRunner::hit(const StreamMatcher::Hit& h) {
  Result& r = results_[h.id];
  // Hits for steps that are already Met, Failed or not reached are ignored.
  if (r.state != State::Pending) return;
  if (h.refused) {
    fail(h.id, h.time, "seen");
    return;
  }
  r.state = State::Met;
  r.time = h.time;
  r.why = "met";
  // Only the step that blocks has a timer to cancel and a block to clear; stepping resumes in
  // feed, which calls advance after the hits.
  if (blocked_on_ == h.id) {
    if (timer_) scheduler_.cancel(*timer_);
    timer_.reset();
    blocked_on_.reset();
  }
}

void ScenarioRunner::fail(std::size_t index, device::Picoseconds time, std::string why) {
  Result& r = results_[index];
  r.state = State::Failed;
  r.time = time;
  r.why = std::move(why);
  // The stream's recent bytes are saved at the moment of failure, for describe and the reports.
  r.last_bytes = last_bytes_[static_cast<int>(r.step.stream)];
  matchers_[static_cast<int>(r.step.stream)].drop(index);
  // stop is called at most once: on the first failure, and only if completion has not already
  // stopped the run.
  if (!failed_ && !stopped_ && actions_.stop) actions_.stop();
  failed_ = stopped_ = true;
}

void ScenarioRunner::feed(Stream stream, std::uint8_t byte, device::Picoseconds time) {
  if (failed_) return;
  std::string& last = last_bytes_[static_cast<int>(stream)];
  // This keeps a rolling window of the last kLastBytes bytes of each stream.
  if (last.size() == kLastBytes) last.erase(0, 1);
  last += static_cast<char>(byte);
  for (const auto& h : matchers_[static_cast<int>(stream)].feed(byte, time)) {
    hit(h);
    // Once a check fails, no further hits, steps or completion checks are processed.
    if (failed_) return;
  }
  advance();
  check_complete();
}

bool ScenarioRunner::complete() const {
  // Complete means every step has started, none blocks, and every wait and expect is Met; a
  // pending fail-on does not hold it back.
  if (failed_ || blocked_on_ || next_ < scenario_.steps.size()) return false;
  for (const Result& r : results_)
    if ((r.step.kind == Step::Kind::Wait || r.step.kind == Step::Kind::Expect) && r.state != State::Met) return false;
  return true;
}

void ScenarioRunner::check_complete() {
  // Stopping happens only when it was asked for at construction, and at most once.
  if (stop_when_complete_ && !stopped_ && complete()) {
    stopped_ = true;
    if (actions_.stop) actions_.stop();
  }
}

void ScenarioRunner::finish(device::Picoseconds end) {
  if (timer_) scheduler_.cancel(*timer_);
  timer_.reset();
  for (Result& r : results_) {
    const bool check = r.step.kind == Step::Kind::Wait || r.step.kind == Step::Kind::Expect;
    // A fail-on that stayed Pending held until the end and becomes Met as "not seen"; one that was
    // never reached keeps NotReached.
    if (r.state == State::Pending && r.step.kind == Step::Kind::FailOn) {
      r.state = State::Met;
      r.why = "not seen";
      r.time = end;  // watched until the end
    } else if (check && (r.state == State::Pending || r.state == State::NotReached)) {
      // The reason tells apart a check that started but never matched from one whose turn never
      // came.
      r.why = r.state == State::Pending ? "not met" : "not reached";
      r.state = State::Failed;
      r.last_bytes = last_bytes_[static_cast<int>(r.step.stream)];
      r.time = end;
      failed_ = true;
    }
  }
}

std::vector<std::string> ScenarioRunner::describe() const {
  std::vector<std::string> lines;
  for (const Result& r : results_) {
    const Step& s = r.step;
    if (s.kind != Step::Kind::Wait && s.kind != Step::Kind::Expect && s.kind != Step::Kind::FailOn) continue;
    std::string line = std::string(to_string(s.kind)) + " " + to_string(s.stream) +
                       (s.match == Match::Text ? "" : std::string(" ") + to_string(s.match)) + " \"" + escaped(s.text) + "\"";
    if (s.kind == Step::Kind::Wait && s.duration > 0) line += " (timeout " + seconds_with_unit(s.duration) + ")";
    line += " [" + s.origin + "]: ";
    // NotReached and Pending are printed before the reason is read, since neither has a reason
    // set.
    if (r.state == State::NotReached) line += "not reached";
    else if (r.state == State::Pending) line += "pending";
    else if (r.why == "not met" || r.why == "not reached") line += r.why + " by the end of the run at " + seconds_with_unit(*r.time);
    else line += r.why + (r.time ? " at " + seconds_with_unit(*r.time) : "");
    // What the stream did show, for a text that never came.
    if (r.state == State::Failed && r.why != "seen")
      line += r.last_bytes.empty() ? "; the " + std::string(to_string(s.stream)) + " stream showed nothing"
                                   : "; the " + std::string(to_string(s.stream)) + " stream's last bytes: \"" +
                                         escaped(r.last_bytes) + "\"";
    lines.push_back(std::move(line));
  }
  return lines;
}

ScenarioRunner::Tally ScenarioRunner::tally() const {
  Tally t;
  for (const Result& r : results_) {
    // A fail-on text that was never seen is a check that held.
    const bool check = r.step.kind == Step::Kind::Wait || r.step.kind == Step::Kind::Expect || r.step.kind == Step::Kind::FailOn;
    // Only checks can fail; Met type and delay steps are not counted.
    if (r.state == State::Failed) ++t.failed;
    else if (check && r.state == State::Met) ++t.met;
  }
  return t;
}

std::string ScenarioRunner::to_json() const {
  auto array = nlohmann::json::array();
  for (const Result& r : results_) {
    const Step& s = r.step;
    if (s.kind != Step::Kind::Wait && s.kind != Step::Kind::Expect && s.kind != Step::Kind::FailOn) continue;
    nlohmann::json j = {{"step", to_string(s.kind)}, {"stream", to_string(s.stream)}, {"text", escaped(s.text)},
                        {"match", to_string(s.match)}, {"origin", s.origin}};
    // The result is a fixed word for the unset states, and the recorded reason otherwise.
    j["result"] = r.state == State::NotReached ? "not reached" : r.state == State::Pending ? "pending" : r.why;
    j["failed"] = r.state == State::Failed;
    j["time_ps"] = r.time ? nlohmann::json(*r.time) : nlohmann::json(nullptr);
    if (r.state == State::Failed && r.why != "seen") j["last_bytes"] = escaped(r.last_bytes);
    array.push_back(std::move(j));
  }
  // Texts are escaped to ASCII; origins hold file names, which need not be UTF-8.
  return array.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace sim
