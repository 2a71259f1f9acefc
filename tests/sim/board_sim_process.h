// board-sim as a child process for tests that need more than std::system: a
// stdin the test writes to as the run goes (a pipe or a pseudo-terminal),
// signals, and waits bounded by a deadline rather than by sleeps.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sim_test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BoardSimProcess {
 public:
  enum class Stdin { Pipe, Terminal };
  static constexpr auto kDeadline = std::chrono::seconds(60);

  // Pipe: stdout and stderr go to `out` and `err`. Terminal: all three are a
  // pseudo-terminal (read with terminal_output()). `env` entries are "NAME=value".
  BoardSimProcess(const std::vector<std::string>& args, Stdin how, const std::filesystem::path& out = {},
                  const std::filesystem::path& err = {}, const std::vector<std::string>& env = {}) {
    std::vector<std::string> argv_text = {BOARD_SIM, "--no-progress"};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in_pipe[2] = {-1, -1};
    if (how == Stdin::Pipe) {
      if (pipe2(in_pipe, O_CLOEXEC) != 0) return;
      pid_ = fork();
    } else {
      // The terminal's settings as a fresh pseudo-terminal has them, fixed before
      // the child can change them.
      int scratch_master = -1, scratch_slave = -1;
      if (openpty(&scratch_master, &scratch_slave, nullptr, nullptr, nullptr) != 0) return;
      tcgetattr(scratch_slave, &initial_);
      ::close(scratch_master);
      ::close(scratch_slave);
      pid_ = forkpty(&master_, nullptr, &initial_, nullptr);
    }
    if (pid_ == 0) {
      if (how == Stdin::Pipe) {
        dup2(in_pipe[0], STDIN_FILENO);
        const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(o, STDOUT_FILENO);
        dup2(e, STDERR_FILENO);
      }
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      execv(argv[0], argv.data());
      _exit(127);
    }
    if (how == Stdin::Pipe) {
      ::close(in_pipe[0]);
      input_ = in_pipe[1];
    } else {
      input_ = master_;
    }
  }
  ~BoardSimProcess() {
    if (pid_ > 0 && status_ == kRunning) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0 && input_ != master_) ::close(input_);
    if (master_ >= 0) ::close(master_);
  }
  BoardSimProcess(const BoardSimProcess&) = delete;
  BoardSimProcess& operator=(const BoardSimProcess&) = delete;

  bool started() const { return pid_ > 0 && input_ >= 0; }
  pid_t pid() const { return pid_; }
  int terminal() const { return master_; }
  // Terminal only: the settings the terminal had when the child started.
  const termios& initial_settings() const { return initial_; }

  void type(const std::string& bytes) {
    if (input_ >= 0) [[maybe_unused]] auto n = ::write(input_, bytes.data(), bytes.size());
  }
  // Ends a piped stdin (board-sim sees its end of file).
  void close_input() {
    if (input_ >= 0 && input_ != master_) ::close(input_);
    if (input_ != master_) input_ = -1;
  }
  void signal(int number) { kill(pid_, number); }

  bool running() {
    poll_exit(false);
    return status_ == kRunning;
  }
  // The exit status, 128 + N after death by signal N, or -1 if still running at the deadline.
  int wait() {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (running() && std::chrono::steady_clock::now() < deadline) {
      drain_terminal(10);
    }
    return status_ == kRunning ? -1 : status_;
  }

  // Waits until `path` (a file the child writes) contains `text`; false at the deadline.
  bool wait_for_file_text(const std::filesystem::path& path, const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (slurp(path).find(text) == std::string::npos) {
      if (!running() || std::chrono::steady_clock::now() > deadline) return slurp(path).find(text) != std::string::npos;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }
  // Waits until the terminal's output contains `text`; false at the deadline or when the child has ended.
  bool wait_for_terminal_text(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (terminal_output_.find(text) == std::string::npos) {
      if (!running() || std::chrono::steady_clock::now() > deadline) return false;
      drain_terminal(10);
    }
    return true;
  }
  const std::string& terminal_output() const { return terminal_output_; }

 private:
  static constexpr int kRunning = -2;

  void poll_exit(bool block) {
    if (pid_ <= 0 || status_ != kRunning) return;
    int raw = 0;
    if (waitpid(pid_, &raw, block ? 0 : WNOHANG) != pid_) return;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  void drain_terminal(int timeout_ms) {
    if (master_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
      return;
    }
    pollfd pfd{master_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) return;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n > 0) terminal_output_.append(buffer, static_cast<std::size_t>(n));
    else std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));  // EIO once the child is gone
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int master_ = -1;
  int status_ = kRunning;
  termios initial_{};
  std::string terminal_output_;
};

}  // namespace sim_test
