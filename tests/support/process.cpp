/*
 * Starts a child with fork and execvpe, using an argument vector and an environment built in full
 * before the fork. It connects the child's standard streams to /dev/null, a file, a pipe, memfd
 * captures or a pseudo-terminal, and tracks the child until it is reaped. A close-on-exec report
 * pipe tells the constructor whether exec failed, so a program that cannot start shows up as
 * Exit::start_error rather than as exit status 127. Waits poll in 10 ms steps, drain the terminal
 * into terminal_output_ as they go, and reap with wait4 to get the status and peak memory.
 */
#include "tests/support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <thread>
#include <utility>

#include "tests/support/files.h"

// environ is read directly so the child inherits the test's current variables, including any set
// with setenv just before the Process is made.
extern char** environ;

namespace test_support {

namespace fs = std::filesystem;

namespace {

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Moves `fd` above 0, 1 and 2, so that the child's dup2 onto those never
// overwrites another of its descriptors (the test may run with one of them closed).
int above_stdio(int fd) {
  // A failed open (-1) and descriptors 3 and above are returned unchanged. Only 0, 1 and 2 are
  // duplicated, with close-on-exec, to the lowest free number from 3, and the original is closed;
  // if F_DUPFD_CLOEXEC fails the result is -1.
  if (fd < 0 || fd > 2) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// The test's environment with `additions` ("NAME=value") put in.
std::vector<std::string> environment_with(const std::vector<std::string>& additions) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view entry(*e);
    // For "HOME=/x" the name is "HOME=", and keeping the '=' stops "HOMEDIR=..." from matching it.
    // An entry with no '=' gives npos + 1 == 0, which is an empty name, so that entry is always
    // kept.
    const auto name = entry.substr(0, entry.find('=') + 1);  // with its '='; empty if it has none
    bool replaced = false;
    for (const auto& a : additions) replaced = replaced || (!name.empty() && std::string_view(a).starts_with(name));
    if (!replaced) env.emplace_back(entry);
  }
  // Additions come after the inherited entries, in their given order; two additions for the same
  // name are both kept.
  env.insert(env.end(), additions.begin(), additions.end());
  return env;
}

// The pointers point into `texts`, so it must outlive them and must not grow; the trailing nullptr
// ends the array as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> p;
  for (auto& t : texts) p.push_back(t.data());
  p.push_back(nullptr);
  return p;
}

std::string read_all(int fd) {
  std::string text;
  if (fd < 0) return text;
  char buffer[65536];
  // pread from offset 0 does not depend on the descriptor's shared offset, which the child's
  // writes advance. Each call therefore returns the whole capture from its start, not only what
  // arrived since the last call.
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
  return text;
}

// -2 for "as stdout"; sets `captured` for a captured stream (the parent keeps it).
int open_output(const Output& o, const char* name, int& captured) {
  switch (o.kind) {
    case Output::Kind::Capture:
      // The memfd itself stays close-on-exec; the child's dup2 onto 1 or 2 makes a copy without
      // that flag, so only that copy survives exec.
      return captured = above_stdio(::memfd_create(name, MFD_CLOEXEC));
    case Output::Kind::File:
      return above_stdio(::open(o.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    case Output::Kind::Discard:
      return above_stdio(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    case Output::Kind::SameAsStdout:
      // -2 is a marker that the child checks when it sets up stderr; it is never used as a
      // descriptor.
      return -2;
  }
  return -1;
}

}  // namespace

int Exit::status() const {
  // An exit with code 3 gives 3 and death by SIGKILL (9) gives 137. A hang gives -1 even though a
  // signal then ended the child, because hung is tested first.
  if (hung || start_error) return -1;
  return signal ? 128 + signal : code;
}

std::ostream& operator<<(std::ostream& out, const Exit& exit) {
  if (exit.start_error) return out << "could not start: " << std::strerror(exit.start_error);
  if (exit.hung) return out << "still running at the deadline: killed";
  if (exit.signal) {
    // sigabbrev_np returns the name without its prefix, "TERM" for 15, so "SIG" is written before
    // it.
    const char* name = ::sigabbrev_np(exit.signal);
    return out << "killed by signal " << exit.signal << " (SIG" << (name ? name : "?") << ")";
  }
  return out << "exit status " << exit.code;
}

std::optional<fs::path> find_program(const std::string& name) {
  const auto runnable = [](const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is checked as given, relative to the current directory if it is not
  // absolute, with no PATH search.
  if (name.find('/') != std::string::npos) return runnable(name) ? std::optional<fs::path>(name) : std::nullopt;
  const char* path = std::getenv("PATH");
  // With PATH unset, this fixed list is searched. An empty entry, as between two adjacent colons,
  // stands for the current directory.
  std::istringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (runnable(candidate)) return candidate;
  }
  return std::nullopt;
}

Process::Process(std::vector<std::string> argv, Options options) {
  // Everything the child needs is made here: after the fork it only puts
  // descriptors in place and execs.
  std::vector<std::string> env = environment_with(options.env);
  // argv_p and env_p point into argv and env, and neither vector is changed before exec uses them.
  const std::vector<char*> argv_p = pointers(argv), env_p = pointers(env);
  const bool terminal = options.input == Input::Terminal;

  // failure keeps the errno of the first setup call that returned -1; later failures do not
  // overwrite it, and any failure prevents the fork.
  int failure = 0;
  const auto check = [&failure](int fd) {
    if (fd == -1 && failure == 0) failure = errno;
    return fd;
  };
  Fd in, out, err, report_read, report_write;
  if (options.input == Input::Null) in.fd = check(above_stdio(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
  if (options.input == Input::File)
    in.fd = check(above_stdio(::open(options.input_file.c_str(), O_RDONLY | O_CLOEXEC)));
  if (options.input == Input::Pipe) {
    int ends[2] = {-1, -1};
    check(::pipe2(ends, O_CLOEXEC));
    in.fd = check(above_stdio(ends[0]));
    // input_ is the write end the parent keeps. The read end becomes the child's stdin and is
    // closed in the parent by `in` when the constructor returns.
    input_ = check(above_stdio(ends[1]));
  }
  int child_out = -1, child_err = -1;
  if (!terminal) {
    // A captured stream's descriptor stays open in the parent, to be read.
    child_out = check(open_output(options.out, "stdout", captured_out_));
    child_err = check(open_output(options.err, "stderr", captured_err_));
    // A captured descriptor has to stay open in the parent, so only the others go into a scoped
    // Fd. A -2 marker lands in err.fd, and its destructor skips it because it is negative.
    if (child_out != captured_out_) out.fd = child_out;
    if (child_err != captured_err_) err.fd = child_err;
  }
  // The child reports a failed exec here; a successful one closes it.
  int report[2] = {-1, -1};
  check(::pipe2(report, O_CLOEXEC));
  report_read.fd = check(above_stdio(report[0]));
  // Both ends are close-on-exec, so a successful exec closes the child's write end and the
  // parent's read below then sees end of file.
  report_write.fd = check(above_stdio(report[1]));

  if (failure == 0 && terminal) {
    // The terminal's settings as a fresh pseudo-terminal has them, fixed
    // before the child can change them.
    int scratch_master = -1, scratch_slave = -1;
    // If openpty fails, pid_ stays -1, no child is started, and start_error takes errno from that
    // failed call.
    if (::openpty(&scratch_master, &scratch_slave, nullptr, nullptr, nullptr) == 0) {
      ::tcgetattr(scratch_slave, &initial_settings_);
      ::close(scratch_master);
      ::close(scratch_slave);
      pid_ = ::forkpty(&terminal_, nullptr, &initial_settings_, nullptr);
    }
  } else if (failure == 0) {
    pid_ = ::fork();
  }
  // Only descriptor moves, exec and _exit happen in the child, since all the vectors were built
  // before the fork.
  if (pid_ == 0) {
    ::signal(SIGPIPE, SIG_DFL);  // the test ignores it (see write)
    if (!terminal) {
      // Every descriptor used here was moved above 2 by above_stdio, so none of these dup2 calls
      // overwrites another one the child still needs.
      if (options.input == Input::Closed) ::close(STDIN_FILENO);
      else ::dup2(in.fd, STDIN_FILENO);
      ::dup2(child_out, STDOUT_FILENO);
      ::dup2(child_err == -2 ? STDOUT_FILENO : child_err, STDERR_FILENO);
    }
    ::execvpe(argv_p[0], argv_p.data(), env_p.data());
    // This is reached only when exec failed. The errno goes to the parent over the report pipe,
    // and 127 is the exit code.
    const int error = errno;
    [[maybe_unused]] const auto n = ::write(report_write.fd, &error, sizeof error);
    ::_exit(127);
  }
  if (pid_ < 0) {
    // A setup failure's errno takes precedence over fork's errno. Either way the Process is marked
    // ended and never started.
    exit_.start_error = failure ? failure : errno;
    ended_ = true;
    return;
  }
  if (terminal_ >= 0) ::fcntl(terminal_, F_SETFD, FD_CLOEXEC);  // not for later children
  ::close(report_write.fd);
  report_write.fd = -1;
  int error = 0;
  ssize_t n;
  do n = ::read(report_read.fd, &error, sizeof error);
  while (n < 0 && errno == EINTR);
  // A full errno here means exec failed, so the child, which exits at once, is reaped and the
  // Process reads as never started. A read of 0 bytes means exec succeeded.
  if (n == sizeof error) {
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    exit_.start_error = error;
    ended_ = true;
  }
}

// The child leaves through _exit, which skips the atexit handlers and static destructors of the
// copied test process. As with any exit status, only the low 8 bits of body's result are kept.
Process Process::fork_call(const std::function<int()>& body) {
  Process p;
  p.pid_ = ::fork();
  if (p.pid_ == 0) ::_exit(body());
  if (p.pid_ < 0) {
    p.exit_.start_error = errno;
    p.ended_ = true;
  }
  return p;
}

// The moved-from object is left with pid -1, every descriptor at -1 and ended_ true, so its
// destructor neither kills nor closes anything.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      input_(std::exchange(other.input_, -1)),
      terminal_(std::exchange(other.terminal_, -1)),
      captured_out_(std::exchange(other.captured_out_, -1)),
      captured_err_(std::exchange(other.captured_err_, -1)),
      ended_(std::exchange(other.ended_, true)),
      exit_(other.exit_),
      peak_kib_(other.peak_kib_),
      initial_settings_(other.initial_settings_),
      terminal_output_(std::move(other.terminal_output_)) {}

Process::~Process() {
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    reap(true);
  }
  for (const int fd : {input_, terminal_, captured_out_, captured_err_})
    if (fd >= 0) ::close(fd);
}

void Process::write(std::string_view bytes) {
  // A child that has closed its input makes the write fail, not the test die.
  [[maybe_unused]] static const auto previous = ::signal(SIGPIPE, SIG_IGN);
  // With Input::Terminal, input_ is -1, so the bytes go to the terminal's master side instead.
  const int fd = input_ >= 0 ? input_ : terminal_;
  while (fd >= 0 && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed or zero-byte write drops the rest of `bytes` without reporting it.
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Process::close_input() {
  if (input_ >= 0) ::close(input_);
  input_ = -1;
}

void Process::signal(int number) {
  // Once the child is reaped its pid may belong to another process, so no signal is sent after
  // that.
  if (pid_ > 0 && !ended_) ::kill(pid_, number);
}

void Process::reap(bool block) {
  if (pid_ <= 0 || ended_) return;
  int raw = 0;
  rusage usage{};
  pid_t got;
  do got = ::wait4(pid_, &raw, block ? 0 : WNOHANG, &usage);
  while (got < 0 && errno == EINTR);
  // With WNOHANG a child that is still running gives 0, so nothing is recorded and ended_ stays
  // false.
  if (got != pid_) return;
  ended_ = true;
  // Only one of these is meaningful: code is -1 when a signal ended the child, and signal is 0
  // when it exited.
  exit_.code = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  exit_.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
  // On Linux, ru_maxrss is given in KiB.
  peak_kib_ = usage.ru_maxrss;
}

bool Process::running() {
  reap(false);
  return pid_ > 0 && !ended_;
}

// Waits up to `timeout_ms` (less when the terminal has output, which is read).
bool Process::pause_reading_terminal(int timeout_ms) {
  if (terminal_ < 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return false;
  }
  pollfd pfd{terminal_, POLLIN, 0};
  // On timeout or a poll error this returns false at once; with a timeout of 0 it is a
  // non-blocking check.
  if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
  char buffer[4096];
  const ssize_t n = ::read(terminal_, buffer, sizeof buffer);
  if (n > 0) {
    terminal_output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }
  // Sleeping here stops the 10 ms wait loops from spinning when a read after the child's exit
  // fails at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));  // EIO once the child is gone
  return false;
}

// What the terminal still holds once the child has ended.
void Process::read_terminal_rest() {
  // Keeps reading while each poll finds output ready, and stops at the first empty poll or failed
  // read.
  while (terminal_ >= 0 && pause_reading_terminal(0)) {
  }
}

Exit Process::wait(Seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (running() && std::chrono::steady_clock::now() < until) pause_reading_terminal(10);
  if (pid_ > 0 && !ended_) {
    ::kill(pid_, SIGKILL);
    reap(true);
    // hung is set after reap, so status() reports -1 even though signal then holds SIGKILL.
    exit_.hung = true;
  }
  read_terminal_rest();
  return exit_;
}

bool Process::wait_until(const std::function<bool()>& condition, Seconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    // After the child has ended, the terminal is drained and the condition is checked once more,
    // so text written just before exit still counts.
    if (!running()) {
      read_terminal_rest();
      return condition();
    }
    // The deadline is checked only after the condition has failed, so a condition that holds at
    // the deadline still returns true.
    if (std::chrono::steady_clock::now() >= until) return false;
    pause_reading_terminal(10);
  }
  return true;
}

bool Process::wait_for_file_text(const fs::path& path, std::string_view text, Seconds deadline) {
  return wait_until(
      [&] {
        const auto bytes = read_file_if_present(path);
        return bytes && bytes->find(text) != std::string::npos;
      },
      deadline);
}

bool Process::wait_for_terminal_text(std::string_view text, Seconds deadline) {
  return wait_until([&] { return terminal_output_.find(text) != std::string::npos; }, deadline);
}

// A stream that was not captured keeps the descriptor -1, for which read_all returns an empty
// string.
std::string Process::out() const { return read_all(captured_out_); }
std::string Process::err() const { return read_all(captured_err_); }

Result run(std::vector<std::string> argv, Options options, Seconds deadline) {
  const bool pipe = options.input == Input::Pipe;
  Process p(std::move(argv), std::move(options));
  // Closing the pipe at once lets a child that reads stdin to its end see end of file instead of
  // waiting until the deadline.
  if (pipe) p.close_input();
  Result r;
  r.exit = p.wait(deadline);
  // The memfd outlives the child, so reading it after wait returns everything the child wrote.
  r.out = p.out();
  r.err = p.err();
  r.peak_kib = p.peak_kib();
  return r;
}

}  // namespace test_support
