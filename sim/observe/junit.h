// The --junit file: the run as JUnit XML, the form CI servers read. One test
// suite per run, one test case per check (expectation, scenario wait, fail
// text) in step order and one for how the run ended, the console's bytes as
// system-out.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "sim/observe/lines.h"
#include "sim/observe/report.h"

namespace sim {

// `text` made fit for XML character data or an attribute value: markup
// characters as entities; well-formed UTF-8 as it is; control characters
// other than tab, CR and LF, and bytes that are not well-formed UTF-8, as \xNN
// (XML 1.0 cannot carry them at all).
std::string xml_text(std::string_view text);

class JunitWriter final : public LineSink {
 public:
  // The console bytes kept for system-out: a longer run keeps its last ones.
  static constexpr std::size_t kMaxConsoleBytes = 1 << 20;

  explicit JunitWriter(std::ostream& out) : out_(out) {}
  // Collects the console's bytes (what the firmware sends on USART1).
  void on_frame(const LineEvent& event) override;
  // Writes the whole file.
  void finish(const RunSummary& summary);

 private:
  std::ostream& out_;
  std::string console_;
  std::uint64_t console_dropped_ = 0;
};

}  // namespace sim
