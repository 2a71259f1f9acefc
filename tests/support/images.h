// The firmware images that the target presets build, for the tests that run
// or read them.
//
// A test that needs an image that has not been built fails with one line that
// says how to build it. Only SIM_TESTS_ALLOW_MISSING_IMAGE=1 in the environment
// makes it a skip instead (for a look at the host tests on a machine without
// the ARM toolchain); tools/test-all never sets it, so there a missing image
// is a failure.
#pragma once

#include <string>

namespace test_support {

struct BuiltImage {
  std::string path;    // the ELF file
  std::string preset;  // the configure and build preset that makes it
  std::string what;    // "firmware image", "debug firmware image"
};

const BuiltImage& target_image();  // build/target/firmware/STM32F10x/firmware.elf
const BuiltImage& debug_image();   // build/target-debug/firmware/STM32F10x/firmware.elf

// "no firmware image at PATH: build it with cmake --preset target && cmake --build --preset target"
std::string missing_image_message(const BuiltImage& image);

// True when `image` is there. Otherwise the running test has failed (or been
// skipped, see above) and the caller returns at once:
//   if (!require_image(target_image())) return;
// in a fixture's SetUp, the test body does not run then either.
[[nodiscard]] bool require_image(const BuiltImage& image);

}  // namespace test_support
