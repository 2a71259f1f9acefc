#include "module/lines/terminal_line.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

namespace lines {
namespace {

std::string error_text(int error) { return std::strerror(error); }

// Raw 8N1, receiver on, modem lines ignored, no flow control of either kind,
// reads return what is there. `speed`: a termios speed, or none to keep it.
void set_raw_8n1(int fd, std::optional<speed_t> speed, const std::string& name) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) throw LineError(name + ": cannot read its settings: " + error_text(errno));
  ::cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CREAD | CLOCAL;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  if (speed && (::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0))
    throw LineError(name + ": cannot set the rate: " + error_text(errno));
  if (::tcsetattr(fd, TCSANOW, &t) != 0) throw LineError(name + ": cannot set it raw 8N1: " + error_text(errno));
}

class TerminalLine final : public Line {
 public:
  // Owns `fd` (the side read and written) and `keep_open_fd` (-1 or the pty's
  // own slave, held so that the master does not hang up while no client has it).
  TerminalLine(int fd, int keep_open_fd, std::string path)
      : fd_(fd), keep_open_fd_(keep_open_fd), path_(std::move(path)) {}
  ~TerminalLine() override {
    if (saved_) ::tcsetattr(fd_, TCSANOW, &*saved_);
    if (keep_open_fd_ >= 0) ::close(keep_open_fd_);
    ::close(fd_);
  }
  void keep_settings(const termios& saved) { saved_ = saved; }

  std::string where() const override { return path_; }
  int wait_fd() const override { return fd_; }

  void receive(std::vector<std::uint8_t>& into) override {
    std::uint8_t buffer[512];
    for (;;) {
      const ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n > 0) {
        into.insert(into.end(), buffer, buffer + n);
        if (static_cast<std::size_t>(n) < sizeof buffer) return;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      // End of file or EIO: the device is gone (an adapter unplugged, the
      // other end of a pty pair closed). It would only poll readable again.
      throw LineError(path_ + ": the device hung up" + (n < 0 ? " (" + error_text(errno) + ")" : std::string()));
    }
  }

  void set_rate(std::uint64_t baud) override {
    const auto speed = termios_speed(baud);
    if (!speed) throw LineError(path_ + ": " + std::to_string(baud) + " baud is not a standard rate");
    // A pty's rate lives on its slave side, which a client opens.
    const int fd = keep_open_fd_ >= 0 ? keep_open_fd_ : fd_;
    termios t{};
    if (::tcgetattr(fd, &t) != 0 || ::cfsetispeed(&t, *speed) != 0 || ::cfsetospeed(&t, *speed) != 0 ||
        ::tcsetattr(fd, TCSANOW, &t) != 0)
      throw LineError(path_ + ": cannot set the rate: " + error_text(errno));
  }

  std::size_t send(std::span<const std::uint8_t> bytes) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::write(fd_, bytes.data() + sent, bytes.size() - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // a full buffer (nobody reading) or a device gone: the rest is lost
      }
    }
    return sent;
  }

 private:
  int fd_;
  int keep_open_fd_;
  std::string path_;
  std::optional<termios> saved_;
};

}  // namespace

std::unique_ptr<Line> open_pty_line(std::uint64_t baud) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) throw LineError("pty: cannot make a pseudo-terminal: " + error_text(errno));
  char name[PATH_MAX];
  if (::grantpt(master) != 0 || ::unlockpt(master) != 0 || ::ptsname_r(master, name, sizeof name) != 0) {
    const int error = errno;
    ::close(master);
    throw LineError("pty: cannot set up the pseudo-terminal: " + error_text(error));
  }
  const int slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    const int error = errno;
    ::close(master);
    throw LineError(std::string("pty: cannot open ") + name + ": " + error_text(error));
  }
  auto line = std::make_unique<TerminalLine>(master, slave, name);
  // The rate of a pty only tells a client what the line runs at; a rate with
  // no termios speed leaves it as it is.
  set_raw_8n1(slave, termios_speed(baud), name);
  return line;
}

std::unique_ptr<Line> open_serial_line(const std::string& device, std::uint64_t baud) {
  const std::string name = "serial:" + device;
  const auto speed = termios_speed(baud);
  if (!speed) throw LineError(name + ": " + std::to_string(baud) + " baud is not a standard rate (e.g. 9600, 115200)");
  // O_NONBLOCK: the open does not wait for carrier, and no read or write ever blocks.
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw LineError(name + ": cannot open it: " + error_text(errno));
  auto line = std::make_unique<TerminalLine>(fd, -1, device);
  if (!::isatty(fd)) throw LineError(name + ": not a terminal device");
  termios saved{};
  if (::tcgetattr(fd, &saved) == 0) line->keep_settings(saved);
  set_raw_8n1(fd, speed, name);
  ::tcflush(fd, TCIOFLUSH);  // nothing stale from before
  return line;
}

}  // namespace lines
