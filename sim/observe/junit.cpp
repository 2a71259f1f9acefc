/*
 * Turns a finished run into JUnit XML. JunitWriter is a LineSink: on_frame gathers the bytes the
 * firmware sends on the console while the run goes on, and keeps only a bounded tail. finish then
 * builds one Case for each wait, expect or fail-on result and one Case for how the run ended. It
 * counts the failures and errors, then writes the suite with its properties, the test cases and
 * the console tail as system-out. Every attribute and text value goes through xml_text before it
 * is written.
 */
#include "sim/observe/junit.h"

#include <cstdio>
#include <vector>

#include "sim/observe/fault_text.h"
#include "sim/observe/scenario.h"
#include "sim/observe/text.h"

namespace sim {
namespace {

// Every time attribute in the file uses this one formatting, so case times and suite times share
// the same precision.
std::string seconds(device::Picoseconds t) { return seconds_text(t, 9); }

// One testcase element; type, message and detail are written only when the outcome is Failure or
// Error.
struct Case {
  std::string classname, name;
  device::Picoseconds time = 0;
  enum class Outcome { Passed, Failure, Error } outcome = Outcome::Passed;
  std::string type, message, detail;
};

// Keeps what follows the last '/', or the whole path when it has none: "out/fw.elf" gives
// "fw.elf".
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Case check_case(const ScenarioRunner::Result& r) {
  const Step& s = r.step;
  Case c;
  c.classname = std::string("board-sim.") + to_string(s.stream);
  // The match form is added to the name only when it is not plain Text, so the name is kind,
  // stream, optional form, the escaped text in quotes, then the step's file:line origin in
  // brackets.
  c.name = std::string(to_string(s.kind)) + " " + to_string(s.stream) +
           (s.match == Match::Text ? "" : std::string(" ") + to_string(s.match)) + " \"" + escaped(s.text) + "\" [" +
           s.origin + "]";
  // The case time stays 0 unless both times are known and the end is not before the start.
  if (r.time && r.started && *r.time >= *r.started) c.time = *r.time - *r.started;
  // Any state other than Failed leaves the case passing.
  if (r.state != ScenarioRunner::State::Failed) return c;
  c.outcome = Case::Outcome::Failure;
  c.type = r.why;
  const std::string what = std::string(to_string(s.match)) + " \"" + escaped(s.text) + "\" on the " +
                           to_string(s.stream) + " stream";
  // A failure with no time of its own is reported as happening at the end of the run.
  const std::string when = r.time ? seconds(*r.time) + " s" : "the end of the run";
  // ScenarioRunner::fail sets "seen" and "timed out"; any other reason, such as the "not met" or
  // "not reached" set at the end of the run, takes the last branch.
  if (r.why == "seen") {
    c.message = "the refused " + what + " was seen at " + when;
  } else if (r.why == "timed out") {
    c.message = "expected " + what + " within " + seconds(s.duration) + " s, until " + when + ": timed out";
  } else {
    c.message = "expected " + what + " until " + when + " (the end of the run): " + r.why;
  }
  // The detail quotes the stream's tail that the runner saved when the check failed, so the reader
  // sees what arrived instead of the expected text.
  c.detail = "the " + std::string(to_string(s.stream)) + " stream's last " + std::to_string(r.last_bytes.size()) +
             " bytes: \"" + escaped(r.last_bytes) + "\"";
  return c;
}

// How the run ended, as a case of its own: a fault or an unmet limit fails it.
Case end_case(const RunSummary& in) {
  Case c;
  c.classname = "board-sim.run";
  c.name = "run ends as asked";
  c.time = in.virtual_time;
  // A fault comes before every end string; the board is needed as well, because describe_fault
  // asks it to describe the PC.
  if (in.fault && in.board) {
    c.outcome = Case::Outcome::Failure;
    c.type = "fault";
    c.message = "the firmware faulted: " + in.fault->exception;
    c.detail = describe_fault(*in.fault, *in.board);
  } else if (in.end == "max-time") {
    c.outcome = Case::Outcome::Failure;
    c.type = "max-time";
    c.message = "--max-time reached at " + seconds(in.virtual_time) + " s before the firmware went idle";
  } else if (in.end == "waiting") {
    c.outcome = Case::Outcome::Failure;
    c.type = "waiting";
    c.message = "the firmware waits at " + in.waiting_at + " for an interrupt that nothing is left to raise";
  } else if (in.signal != 0) {
    c.outcome = Case::Outcome::Error;
    c.type = "interrupted";
    c.message = "interrupted by signal " + std::to_string(in.signal) + " at " + seconds(in.virtual_time) + " s";
  }
  // A passing end case carries the end string in its name, for example "run ends as asked (idle)".
  if (c.outcome == Case::Outcome::Passed) c.name += " (" + in.end + ")";
  return c;
}

}  // namespace

// Walks the input one UTF-8 sequence at a time rather than one byte at a time, so multibyte
// characters are copied whole.
std::string xml_text(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const auto c = static_cast<unsigned char>(text[at]);
    const std::size_t length = utf8_sequence_length(text, at);
    // The C0 controls other than tab, LF and CR, plus DEL, cannot appear in XML 1.0 at all.
    const bool control = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F;
    // A length of 0 means no well-formed sequence starts here: only this one byte is escaped, and
    // the walk continues from the byte after it.
    if (length == 0 || control) {
      // Five bytes hold the backslash, the x, two hex digits and the terminator.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
      ++at;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      case '\r': out += "&#13;"; break;  // kept through attribute and line-end normalisation
      // A well-formed sequence is copied with all of its bytes, untouched.
      default: out.append(text, at, length);
    }
    at += length;
  }
  return out;
}

void JunitWriter::on_frame(const LineEvent& event) {
  // Only the bytes the firmware sends on the console are kept; modem traffic and input to the
  // firmware are ignored.
  if (event.port != Port::Console || event.direction != device::LineDirection::DeviceToPeer) return;
  console_ += static_cast<char>(event.frame.data);
  // The buffer is trimmed only after it passes twice the cap, and is then cut back to the cap, so
  // erases happen rarely. With the 1 MiB cap, the erase runs at 2 MiB + 1 bytes and drops 1 MiB +
  // 1 bytes, so the buffer can hold up to twice the cap at finish.
  if (console_.size() > 2 * kMaxConsoleBytes) {
    console_dropped_ += console_.size() - kMaxConsoleBytes;
    console_.erase(0, console_.size() - kMaxConsoleBytes);
  }
}

void JunitWriter::finish(const RunSummary& in) {
  std::vector<Case> cases;
  // The checks list may be null; type and delay steps are not checks and produce no case.
  if (in.checks)
    for (const auto& r : *in.checks) {
      const auto kind = r.step.kind;
      if (kind == Step::Kind::Wait || kind == Step::Kind::Expect || kind == Step::Kind::FailOn)
        cases.push_back(check_case(r));
    }
  cases.push_back(end_case(in));
  // Each bool adds 0 or 1 to its counter.
  std::size_t failures = 0, errors = 0;
  for (const Case& c : cases) {
    failures += c.outcome == Case::Outcome::Failure;
    errors += c.outcome == Case::Outcome::Error;
  }

  const std::string name = base_name(in.image) + " " + base_name(in.module_profile);
  const std::string time = seconds(in.virtual_time);
  // The same counts go on both testsuites and the single testsuite; skipped is always 0.
  const std::string counts = " tests=\"" + std::to_string(cases.size()) + "\" failures=\"" + std::to_string(failures) +
                             "\" errors=\"" + std::to_string(errors) + "\" skipped=\"0\" time=\"" + time + "\"";
  out_ << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
       << "<testsuites name=\"board-sim\"" << counts << ">\n"
       << "  <testsuite name=\"" << xml_text(name) << "\"" << counts << ">\n    <properties>\n";
  // Only the value is escaped; every key is a literal from the lines below.
  auto property = [&](const char* key, const std::string& value) {
    out_ << "      <property name=\"" << key << "\" value=\"" << xml_text(value) << "\"/>\n";
  };
  property("image", in.image);
  property("profile", in.module_profile);
  property("end", in.end);
  property("virtual_time_s", time);
  property("instructions", std::to_string(in.stats.instructions));
  property("cycles", std::to_string(in.stats.cycles));
  property("exit_status", std::to_string(in.exit_status));
  out_ << "    </properties>\n";
  for (const Case& c : cases) {
    out_ << "    <testcase classname=\"" << xml_text(c.classname) << "\" name=\"" << xml_text(c.name) << "\" time=\""
         << seconds(c.time) << "\"";
    // A passing case is a self-closing element with no child.
    if (c.outcome == Case::Outcome::Passed) {
      out_ << "/>\n";
      continue;
    }
    // Only the end case for a signal produces an error element; every other non-passing case is a
    // failure.
    const char* element = c.outcome == Case::Outcome::Failure ? "failure" : "error";
    out_ << ">\n      <" << element << " type=\"" << xml_text(c.type) << "\" message=\"" << xml_text(c.message)
         << "\">" << xml_text(c.detail) << "</" << element << ">\n    </testcase>\n";
  }
  out_ << "    <system-out>";
  // A marker with the count of dropped bytes comes first, so the reader knows the console text
  // that follows is only a tail.
  if (console_dropped_ != 0) out_ << "[... " << console_dropped_ << " earlier bytes ...]\n";
  out_ << xml_text(console_) << "</system-out>\n  </testsuite>\n</testsuites>\n";
  out_.flush();
}

}  // namespace sim
