/*
 * Finds the ELF files that the "target" and "target-debug" presets build under PROJECT_BUILD_DIR,
 * each made once on first use as a function-local static. An image that is absent becomes a gtest
 * failure, or a skip when the environment allows it.
 */
#include "tests/support/images.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace test_support {

namespace {

// For preset "target" the path is PROJECT_BUILD_DIR/target/firmware/STM32F10x/firmware.elf. The
// preset name serves as both the build directory and the preset the message tells the reader to
// build.
BuiltImage built_by(const std::string& preset, const std::string& what) {
  return {std::string(PROJECT_BUILD_DIR) + "/" + preset + "/firmware/STM32F10x/firmware.elf", preset, what};
}

// Only the exact value "1" allows a skip; an unset or empty variable, or a value such as "true",
// keeps a missing image a failure.
bool missing_images_allowed() {
  const char* allowed = std::getenv("SIM_TESTS_ALLOW_MISSING_IMAGE");
  return allowed != nullptr && std::string(allowed) == "1";
}

// A fatal failure, so that a test body whose SetUp got it does not run.
void fail_missing(const BuiltImage& image) { FAIL() << missing_image_message(image); }

void skip_missing(const BuiltImage& image) {
  GTEST_SKIP() << missing_image_message(image) << " (skipped: SIM_TESTS_ALLOW_MISSING_IMAGE=1)";
}

}  // namespace

const BuiltImage& target_image() {
  static const BuiltImage image = built_by("target", "firmware image");
  return image;
}

const BuiltImage& debug_image() {
  static const BuiltImage image = built_by("target-debug", "debug firmware image");
  return image;
}

std::string missing_image_message(const BuiltImage& image) {
  return "no " + image.what + " at " + image.path + ": build it with cmake --preset " + image.preset +
         " && cmake --build --preset " + image.preset;
}

bool require_image(const BuiltImage& image) {
  if (std::filesystem::exists(image.path)) return true;
  if (missing_images_allowed()) {
    skip_missing(image);
  } else {
    fail_missing(image);
  }
  // FAIL and GTEST_SKIP return only from the helper that holds them, so the caller learns of the
  // failure or skip from this false.
  return false;
}

}  // namespace test_support
