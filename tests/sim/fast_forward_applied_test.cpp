// Fast-forward is on, not only harmless: every comparison of fast-forward on
// with off would still pass if the board stopped applying loop summaries, only
// slower. Here the firmware image runs in this process and the board's own
// count of applied summaries says how much of the run they stood for.
#include <gtest/gtest.h>

#include <iostream>
#include <optional>
#include <string>

#include "sim/run/run.h"
#include "sim/run/setup.h"
#include "tests/support/images.h"

namespace {

TEST(FastForwardApplied, TheDialogueAndANoReplyWaitAreMostlySummarised) {
  if (!test_support::require_image(test_support::target_image())) return;
  const struct {
    std::string name, profile;
    std::optional<device::Picoseconds> until;
    double least_share;  // of the run's instructions that summaries stood for
  } cases[] = {
      // The reply windows of 20000 polls after each reply's first byte.
      {"the default dialogue", "default", std::nullopt, 0.9},
      // The GPRS set-up's first command unanswered: its wait of 65500 x 20000 polls.
      {"a no-reply wait", "silent-after:6", device::seconds(1), 0.99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sim::Options options;
    options.firmware = test_support::target_image().path;
    options.console_input = "1";
    options.module_profile = c.profile;
    options.serve = true;
    options.server = "127.0.0.1:0";
    options.until_idle = !c.until;
    options.until_time = c.until;
    sim::Run run(options, sim::prepare_run(options), {}, {});
    const sim::RunEnd end = run.execute();
    EXPECT_EQ(end, c.until ? sim::RunEnd::TimeReached : sim::RunEnd::Idle);
    const auto stats = run.world().board().stats();
    std::cout << c.name << ": " << stats.loop_summaries << " summaries for " << stats.summarised_instructions << " of "
              << stats.instructions << " instructions\n";
    EXPECT_GT(stats.loop_summaries, 0u);
    EXPECT_GE(static_cast<double>(stats.summarised_instructions), c.least_share * static_cast<double>(stats.instructions))
        << stats.summarised_instructions << " of " << stats.instructions << " instructions summarised in "
        << stats.loop_summaries << " summaries";

    // Off, the same run applies none.
    options.fast_forward = false;
    sim::Run plain(options, sim::prepare_run(options), {}, {});
    EXPECT_EQ(plain.execute(), end);
    EXPECT_EQ(plain.world().board().stats().loop_summaries, 0u);
    EXPECT_EQ(plain.world().board().stats().instructions, stats.instructions);
  }
}

}  // namespace
