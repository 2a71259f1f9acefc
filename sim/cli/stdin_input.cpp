/*
 * Checks descriptor 0 with fstat and fcntl before anything else is opened, and returns an error or
 * a warning for the caller to report instead of reporting it here.
 */
#include "sim/cli/stdin_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim {

StdinCheck inspect_stdin() {
  StdinCheck check;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0) {
    if (errno != EBADF) {
      check.error = std::string("stdin: cannot read the console's input: ") + std::strerror(errno);
      return check;
    }
    // The lowest free descriptor: 0.
    const int fd = ::open("/dev/null", O_RDONLY);
    if (fd >= 0 && fd != STDIN_FILENO) ::close(fd);
    check.warning = "stdin is closed: the console gets no input (give it with --console-input)";
    return check;
  }
  if (S_ISDIR(st.st_mode)) {
    check.error = "stdin is a directory: nothing to type on the console (give the input with --console-input, "
                  "a pipe or a file)";
    return check;
  }
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  // A read-only or read-write stdin passes; only O_WRONLY is an error, and a failing fcntl is
  // ignored.
  if (flags >= 0 && (flags & O_ACCMODE) == O_WRONLY)
    check.error = "stdin is open for writing only: nothing to type on the console";
  return check;
}

}  // namespace sim
