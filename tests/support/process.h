// The one way tests start a child process: fork and exec with an argument
// vector (no shell, nothing to quote), optional additions to the environment,
// stdin from /dev/null, a file, a pipe the test writes to or a pseudo-terminal,
// stdout and stderr captured, sent to files or discarded; signals, waits
// bounded by a deadline (the child is killed if it hangs, no duration is
// asserted), the exit status or the signal that ended it, and its peak memory.
#pragma once

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// How a child process ended.
struct Exit {
  int code = -1;        // its exit status, if it exited
  int signal = 0;       // the signal that killed it, if one did
  bool hung = false;    // still running at the deadline (then killed)
  int start_error = 0;  // errno of a fork or exec that failed: it never ran

  // As a shell gives it: the exit status, 128 + N after death by signal N;
  // -1 for a child that hung or never ran.
  int status() const;
};
// "exit status 2", "killed by signal 15 (TERM)", "still running at the deadline: killed", ...
std::ostream& operator<<(std::ostream& out, const Exit& exit);

enum class Input {
  Null,      // /dev/null
  File,      // Options::input_file
  Pipe,      // written with Process::write, ended with Process::close_input
  Terminal,  // stdin, stdout and stderr are one pseudo-terminal
  Closed,    // no stdin at all (descriptor 0 closed)
};

// Where stdout or stderr goes (with Input::Terminal both go to the terminal).
struct Output {
  enum class Kind { Capture, File, Discard, SameAsStdout } kind = Kind::Capture;
  std::filesystem::path path;

  static Output capture() { return {}; }  // read with Process::out() / err()
  static Output file(std::filesystem::path p) { return {Kind::File, std::move(p)}; }  // created or emptied
  static Output discard() { return {Kind::Discard, {}}; }
  static Output same_as_stdout() { return {Kind::SameAsStdout, {}}; }  // stderr only
};

struct Options {
  Input input = Input::Null;
  std::filesystem::path input_file;
  Output out = Output::capture();
  Output err = Output::capture();
  std::vector<std::string> env;  // "NAME=value": added to the test's environment, or replacing a variable
};

using Seconds = std::chrono::seconds;
inline constexpr Seconds kDeadline{60};

// The full path of `name` from PATH, if it is an executable there.
std::optional<std::filesystem::path> find_program(const std::string& name);

class Process {
 public:
  // Starts argv[0] (searched in PATH when it has no '/') with `argv`.
  explicit Process(std::vector<std::string> argv, Options options = {});
  // Runs `body` in a forked copy of the test process; its result is the exit status.
  static Process fork_call(const std::function<int()>& body);
  ~Process();  // kills and reaps a child that is still running
  Process(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process& operator=(Process&&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Input::Pipe and Input::Terminal: bytes for the child's stdin.
  void write(std::string_view bytes);
  // Input::Pipe: the child reads the end of its input.
  void close_input();
  void signal(int number);

  bool running();
  // Waits for the end; a child still running at the deadline is killed.
  Exit wait(Seconds deadline = kDeadline);
  // Polls `condition` until it holds (true), the child has ended or the
  // deadline has passed (then what it says at that point).
  bool wait_until(const std::function<bool()>& condition, Seconds deadline = kDeadline);
  bool wait_for_file_text(const std::filesystem::path& path, std::string_view text, Seconds deadline = kDeadline);
  bool wait_for_terminal_text(std::string_view text, Seconds deadline = kDeadline);

  // What went to a captured stdout or stderr so far.
  std::string out() const;
  std::string err() const;
  // Peak resident memory in KiB, once the child has been reaped.
  long peak_kib() const { return peak_kib_; }

  // Input::Terminal: the terminal's master side, what came out of it so far,
  // and its settings as they were when the child started.
  int terminal() const { return terminal_; }
  const std::string& terminal_output() const { return terminal_output_; }
  const termios& initial_terminal_settings() const { return initial_settings_; }

 private:
  Process() = default;
  void reap(bool block);
  bool pause_reading_terminal(int timeout_ms);  // true if output came
  void read_terminal_rest();

  pid_t pid_ = -1;
  int input_ = -1;  // the pipe's write end
  int terminal_ = -1;
  int captured_out_ = -1, captured_err_ = -1;
  bool ended_ = false;
  Exit exit_;
  long peak_kib_ = 0;
  termios initial_settings_{};
  std::string terminal_output_;
};

// A run to its end (a Pipe input is closed at once): the exit, what was
// captured and the peak memory.
struct Result {
  Exit exit;
  std::string out, err;
  long peak_kib = 0;
};
Result run(std::vector<std::string> argv, Options options = {}, Seconds deadline = kDeadline);

}  // namespace test_support
