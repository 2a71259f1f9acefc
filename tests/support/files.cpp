/*
 * Reads whole files as raw bytes and makes a scratch folder per test, named from the running test
 * and the process id, emptied on creation and removed on destruction unless kept.
 */
#include "tests/support/files.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

std::optional<std::string> read_file_if_present(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string read_file(const fs::path& path) {
  auto bytes = read_file_if_present(path);
  if (!bytes) throw std::runtime_error("cannot read " + path.string());
  return std::move(*bytes);
}

namespace {

// Outside a running test this gives "scratch"; a '/' is replaced because the name becomes a single
// folder name.
std::string running_test_name() {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr) return "scratch";
  std::string name = std::string(test->test_suite_name()) + "_" + test->name();
  for (char& c : name)
    if (c == '/') c = '_';  // parameterised tests
  return name;
}

}  // namespace

ScratchDir::ScratchDir() : ScratchDir(running_test_name()) {}

ScratchDir::ScratchDir(const std::string& name)
    : path_(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
  // Clears anything left under the same name and pid, so each test starts with an empty folder.
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!keep_) fs::remove_all(path_, ignored);
}

}  // namespace test_support
