/*
 * Implements each output file as a RunOutput subclass and lists them in the table that
 * output_kinds() returns. Each entry pairs a flag, the Options member holding its path and a
 * factory that builds the output on the stream opened for that file. An output takes part at up to
 * three points: line_sink() hands over a sink for the lines' frames, attach() receives the built
 * world, and finish() receives the run summary and writes what is left. The coverage and profile
 * outputs share a base that turns on the board's block accounting at attach and, at finish, writes
 * through a format's own write().
 */
#include "sim/run/run_outputs.h"

#include <iostream>
#include <optional>

#include "sim/observe/junit.h"
#include "sim/observe/coverage.h"
#include "sim/observe/profile.h"
#include "sim/observe/source_map.h"
#include "sim/observe/trace.h"
#include "sim/observe/transcript.h"
#include "sim/observe/vcd.h"
#include "sim/observe/viewers.h"
#include "sim/run/world.h"

namespace sim {
namespace {

class TranscriptOutput final : public RunOutput {
 public:
  TranscriptOutput(std::ostream& out, const Options&) : writer_(out) {}
  LineSink* line_sink() override { return &writer_; }

 private:
  TranscriptWriter writer_;
};

class VcdOutput final : public RunOutput {
 public:
  VcdOutput(std::ostream& out, const Options& options) : writer_(out, options.vcd_tick) {}
  LineSink* line_sink() override { return &writer_; }
  // The VCD is closed at the run's final virtual time, known only once the run is over.
  void finish(const RunSummary& summary) override { writer_.finish(summary.virtual_time); }

 private:
  VcdWriter writer_;
};

class TraceOutput final : public RunOutput {
 public:
  TraceOutput(std::ostream& out, const Options&) : out_(out) {}
  // The trace writer needs the board, which exists only once the world is built, so it is made
  // here and held in an optional.
  void attach(World& world) override { writer_.emplace(out_, world.board()); }
  // The writer is destroyed here, at finish, before the file is closed.
  void finish(const RunSummary&) override { writer_.reset(); }

 private:
  std::ostream& out_;
  std::optional<TraceWriter> writer_;
};

// A viewer's set-up for the VCD file, written once the run's length is known.
template <void (*write)(std::ostream&, const ViewerSetup&)>
class ViewerOutput final : public RunOutput {
 public:
  // The end time starts at 0 and is set at finish; the path and tick tie the viewer's set-up to
  // the VCD file of the same run.
  ViewerOutput(std::ostream& out, const Options& options) : out_(out), setup_{options.vcd, options.vcd_tick, 0} {}
  void finish(const RunSummary& summary) override {
    setup_.end = summary.virtual_time;
    write(out_, setup_);
  }

 private:
  std::ostream& out_;
  ViewerSetup setup_;
};

class JunitOutput final : public RunOutput {
 public:
  JunitOutput(std::ostream& out, const Options&) : writer_(out) {}
  LineSink* line_sink() override { return &writer_; }
  void finish(const RunSummary& summary) override { writer_.finish(summary); }

 private:
  JunitWriter writer_;
};

// Coverage and profiles: the board's per-block accounting, written with the image's source view.
class AccountingOutput : public RunOutput {
 public:
  AccountingOutput(std::ostream& out, const Options&) : out_(out) {}
  void attach(World& world) override {
    board_ = &world.board();
    // Accounting starts at attach, before the world runs, so every block executed is counted.
    board_->enable_accounting();
  }
  void finish(const RunSummary&) override {
    // Without an attach, board_ stays null and nothing is written.
    if (!board_) return;
    BlockAccounting& accounting = *board_->accounting();
    // The last block is closed at the final pc with bit 0 cleared, e.g. 0x08000125 gives
    // 0x08000124.
    accounting.finish(board_->registers().pc & ~1u);
    const SourceMap sources(board_->image(), needs_lines());
    // Only a warning: the file is still written, without source lines.
    if (needs_lines() && sources.empty())
      std::cerr << "board-sim: " << board_->image().path()
                << " has no line table (build it with -g): coverage and profile have no source lines\n";
    write(out_, board_->image(), sources, accounting);
  }

 protected:
  virtual bool needs_lines() const { return true; }
  virtual void write(std::ostream& out, const ElfImage& image, const SourceMap& sources,
                     const BlockAccounting& accounting) = 0;

 private:
  std::ostream& out_;
  Board* board_ = nullptr;
};

class CoverageOutput final : public AccountingOutput {
 public:
  using AccountingOutput::AccountingOutput;
  void write(std::ostream& out, const ElfImage& image, const SourceMap& sources,
             const BlockAccounting& accounting) override {
    write_lcov(out, image, sources, accounting);
  }
};

class ProfileOutput final : public AccountingOutput {
 public:
  using AccountingOutput::AccountingOutput;
  void write(std::ostream& out, const ElfImage& image, const SourceMap& sources,
             const BlockAccounting& accounting) override {
    write_callgrind(out, image, sources, accounting);
  }
};

class FoldedOutput final : public AccountingOutput {
 public:
  using AccountingOutput::AccountingOutput;
  // Folded stacks ask for no lines, so an image without a line table draws no warning here.
  bool needs_lines() const override { return false; }
  void write(std::ostream& out, const ElfImage&, const SourceMap& sources, const BlockAccounting& accounting) override {
    write_folded(out, sources, accounting);
  }
};

class ReportOutput final : public RunOutput {
 public:
  ReportOutput(std::ostream& out, const Options&) : out_(out) {}
  void finish(const RunSummary& summary) override { write_report(out_, summary); }

 private:
  std::ostream& out_;
};

// One factory signature for every kind, so the table can hold plain function pointers.
template <typename T>
std::unique_ptr<RunOutput> make(std::ostream& out, const Options& options) {
  return std::make_unique<T>(out, options);
}

// A new output is one entry here, placed before --report.
constexpr OutputKind kOutputs[] = {
    {"--transcript", &Options::transcript, make<TranscriptOutput>},
    {"--vcd", &Options::vcd, make<VcdOutput>},
    {"--gtkw", &Options::gtkw, make<ViewerOutput<write_gtkw>>},
    {"--pulseview", &Options::pulseview, make<ViewerOutput<write_pulseview>>},
    {"--trace", &Options::trace, make<TraceOutput>},
    {"--junit", &Options::junit, make<JunitOutput>},
    {"--coverage", &Options::coverage, make<CoverageOutput>},
    {"--profile", &Options::profile, make<ProfileOutput>},
    {"--profile-folded", &Options::profile_folded, make<FoldedOutput>},
    {"--report", &Options::report, make<ReportOutput>},
};

}  // namespace

std::span<const OutputKind> output_kinds() { return kOutputs; }

}  // namespace sim
