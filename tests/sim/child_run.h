// board-sim as a child process for the tests that check its exit status,
// its output and its peak memory together, and a per-test scratch folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace sim_test {

namespace fs = std::filesystem;

inline std::string image(const std::string& name) { return std::string(SIM_IMAGE_DIR) + "/" + name + ".elf"; }

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct ChildRun {
  int status = -1;    // exit status; -1 if killed by a signal
  long peak_kib = 0;  // peak resident memory
  std::string out, err;
};

// Runs board-sim with `args`, stdin from /dev/null, stdout and stderr to
// files in `dir`. The alarm only guards against a hang (the child is killed
// after `hang_guard_s`); no duration is asserted.
inline ChildRun run_board_sim(const std::vector<std::string>& args, const fs::path& dir, unsigned hang_guard_s = 60) {
  const fs::path out_file = dir / "child.out", err_file = dir / "child.err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::alarm(hang_guard_s);
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    std::vector<char*> argv{const_cast<char*>(BOARD_SIM), const_cast<char*>("--no-progress")};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(BOARD_SIM, argv.data());
    ::_exit(127);
  }
  ChildRun r;
  int raw = 0;
  rusage usage{};
  if (pid > 0 && ::wait4(pid, &raw, 0, &usage) == pid) {
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.peak_kib = usage.ru_maxrss;
  }
  r.out = read_file(out_file);
  r.err = read_file(err_file);
  return r;
}

// A fresh folder per test, removed afterwards.
class ScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() /
           (std::string(test->test_suite_name()) + "_" + test->name() + "_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

}  // namespace sim_test
