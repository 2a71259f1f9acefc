// Whole files and scratch folders for tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// The bytes of the file at `path`, or nothing if it cannot be opened.
std::optional<std::string> read_file_if_present(const std::filesystem::path& path);
// The bytes of the file at `path`; throws std::runtime_error if it cannot be
// opened (a missing output fails the test instead of reading as empty).
std::string read_file(const std::filesystem::path& path);

// A fresh folder, removed with this object unless kept. Its name is `name`
// (by default the running test's suite and name) and the process id, in the
// system's temporary folder.
class ScratchDir {
 public:
  ScratchDir();
  explicit ScratchDir(const std::string& name);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }
  // Left in place for a look after the test.
  void keep() { keep_ = true; }

 private:
  std::filesystem::path path_;
  bool keep_ = false;
};

// A fixture with a scratch folder per test.
class ScratchTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return scratch_.file(name); }

  ScratchDir scratch_;
};

}  // namespace test_support
