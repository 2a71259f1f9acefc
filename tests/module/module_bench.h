// The module model on a fake line: the test plays the device's side of USART2.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "device/scheduler.h"
#include "module/em310.h"

namespace module_test {

using device::Picoseconds;

struct SentFrame {
  Picoseconds start;
  std::uint8_t byte;
};

// Records every frame the module starts, with the instant it starts.
class RecordingLine final : public module::LineOut {
 public:
  explicit RecordingLine(const device::Scheduler& scheduler) : scheduler_(scheduler) {}
  void start_frame(const device::UartFrame& frame) override {
    EXPECT_EQ(frame.bit_time, module::kBitTime);
    frames.push_back({scheduler_.now(), frame.data});
  }
  std::string text(std::size_t from = 0) const {
    std::string out;
    for (std::size_t i = from; i < frames.size(); ++i) out.push_back(static_cast<char>(frames[i].byte));
    return out;
  }
  std::vector<SentFrame> frames;

 private:
  const device::Scheduler& scheduler_;
};

inline module::Em310Options with_profile(std::string_view profile, module::Em310Options options = {}) {
  std::string error;
  const auto parsed = module::parse_profile(profile, &error);
  EXPECT_TRUE(parsed) << error;
  if (parsed) options.profile = *parsed;
  return options;
}

// The module running `script` (YAML text; "test.yaml" in messages).
inline module::Em310Options with_script(std::string_view script, module::Em310Options options = {}) {
  options.profile = module::parse_script(script, "test.yaml");
  return options;
}

struct ModuleBench {
  explicit ModuleBench(std::string_view profile = "default", module::Em310Options options = {})
      : model(scheduler, line, with_profile(profile, std::move(options))) {}
  explicit ModuleBench(module::Em310Options options) : model(scheduler, line, std::move(options)) {}

  // The device sends `text` back to back from now, at `bit_time`; returns the
  // instant its last byte has been taken by the module.
  Picoseconds send(std::string_view text, Picoseconds bit_time = module::kBitTime) {
    Picoseconds t = scheduler.now();
    for (const char c : text) {
      t += bit_time * device::kFrameBits;
      scheduler.at(t, [this, c, bit_time] {
        model.on_frame_from_device({static_cast<std::uint8_t>(c), bit_time});
      });
    }
    return t;
  }

  // Sends `command`, lets `settle` of virtual time pass after its last byte
  // and returns what the module sent meanwhile.
  std::string exchange(std::string_view command, Picoseconds settle = device::milliseconds(200)) {
    const std::size_t mark = line.frames.size();
    scheduler.advance_to(send(command) + settle);
    return line.text(mark);
  }

  device::Scheduler scheduler;
  RecordingLine line{scheduler};
  module::Em310Model model;
};

}  // namespace module_test
