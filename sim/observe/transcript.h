// The --transcript file: every byte on either serial line, one line each.
#pragma once

#include <ostream>

#include "sim/observe/lines.h"

namespace sim {

// One line per byte as it starts, after a header line:
// "12.345678901234  console  firmware->peer  0x41 'A'". Write errors show in
// the stream's state, which the owner of `out` checks.
class TranscriptWriter final : public LineSink {
 public:
  explicit TranscriptWriter(std::ostream& out);
  void on_frame(const LineEvent& event) override;

 private:
  std::ostream& out_;
};

}  // namespace sim
