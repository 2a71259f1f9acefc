#include "sim/run/run_outputs.h"

#include <optional>

#include "sim/observe/trace.h"
#include "sim/observe/transcript.h"
#include "sim/observe/vcd.h"
#include "sim/run/world.h"

namespace sim {
namespace {

class TranscriptOutput final : public RunOutput {
 public:
  explicit TranscriptOutput(std::ostream& out) : writer_(out) {}
  LineSink* line_sink() override { return &writer_; }

 private:
  TranscriptWriter writer_;
};

class VcdOutput final : public RunOutput {
 public:
  explicit VcdOutput(std::ostream& out) : writer_(out) {}
  LineSink* line_sink() override { return &writer_; }
  void finish(const RunSummary& summary) override { writer_.finish(summary.virtual_time); }

 private:
  VcdWriter writer_;
};

class TraceOutput final : public RunOutput {
 public:
  explicit TraceOutput(std::ostream& out) : out_(out) {}
  void attach(World& world) override { writer_.emplace(out_, world.board()); }
  void finish(const RunSummary&) override { writer_.reset(); }

 private:
  std::ostream& out_;
  std::optional<TraceWriter> writer_;
};

class ReportOutput final : public RunOutput {
 public:
  explicit ReportOutput(std::ostream& out) : out_(out) {}
  void finish(const RunSummary& summary) override { write_report(out_, summary); }

 private:
  std::ostream& out_;
};

template <typename T>
std::unique_ptr<RunOutput> make(std::ostream& out) {
  return std::make_unique<T>(out);
}

constexpr OutputKind kOutputs[] = {
    {"--transcript", &Options::transcript, make<TranscriptOutput>},
    {"--vcd", &Options::vcd, make<VcdOutput>},
    {"--trace", &Options::trace, make<TraceOutput>},
    {"--report", &Options::report, make<ReportOutput>},
};

}  // namespace

std::span<const OutputKind> output_kinds() { return kOutputs; }

}  // namespace sim
