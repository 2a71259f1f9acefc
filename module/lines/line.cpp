/*
 * Opens UART lines and waits on them. parse_line_address turns "pty", "serial:DEVICE" or "tcp:..."
 * into a LineAddress, open_line builds the matching Line, and termios_speed maps a baud rate onto
 * a termios constant. StopSignals turns SIGINT and SIGTERM into a readable descriptor, and
 * wait_for_line polls it together with the line's descriptor until input arrives, a stop is
 * requested or a deadline passes.
 */
#include "module/lines/line.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "module/lines/tcp_line.h"
#include "module/lines/terminal_line.h"

namespace lines {

LineAddress parse_line_address(std::string_view text) {
  LineAddress address;
  if (text == "pty") return address;
  if (text.starts_with("serial:")) {
    address.kind = LineAddress::Kind::Serial;
    address.device = std::string(text.substr(7));
    if (address.device.empty()) throw LineError("serial: expected serial:DEVICE, e.g. serial:/dev/ttyUSB0");
    return address;
  }
  if (text.starts_with("tcp:")) {
    address.kind = LineAddress::Kind::Tcp;
    std::string rest(text.substr(4));
    if (rest.starts_with("localhost:")) rest = "127.0.0.1" + rest.substr(9);
    if (rest.find(':') == std::string::npos) rest = "127.0.0.1:" + rest;
    std::string error;
    const auto endpoint = module::parse_endpoint(rest, &error);
    if (!endpoint) throw LineError(std::string(text) + ": " + error);
    if (!endpoint->is_loopback())
      throw LineError(std::string(text) + ": " + module::to_string(endpoint->address) +
                      " is not a loopback address (127.0.0.0/8); only loopback is used");
    address.tcp = *endpoint;
    return address;
  }
  throw LineError("'" + std::string(text) + "' is not a line: expected pty, tcp:[127.0.0.1:]PORT or serial:DEVICE");
}

std::optional<unsigned> termios_speed(std::uint64_t baud) {
  static constexpr std::pair<std::uint64_t, speed_t> kRates[] = {
      {50, B50},         {75, B75},         {110, B110},       {134, B134},       {150, B150},
      {200, B200},       {300, B300},       {600, B600},       {1200, B1200},     {1800, B1800},
      {2400, B2400},     {4800, B4800},     {9600, B9600},     {19200, B19200},   {38400, B38400},
      {57600, B57600},   {115200, B115200}, {230400, B230400}, {460800, B460800}, {500000, B500000},
      {576000, B576000}, {921600, B921600}, {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
      {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
  };
  for (const auto& [rate, speed] : kRates)
    if (rate == baud) return speed;
  return std::nullopt;
}

std::unique_ptr<Line> open_line(const LineAddress& address, std::uint64_t baud) {
  switch (address.kind) {
    case LineAddress::Kind::Pty:
      return open_pty_line(baud);
    case LineAddress::Kind::Serial:
      return open_serial_line(address.device, baud);
    case LineAddress::Kind::Tcp:
      return std::make_unique<TcpLine>(address.tcp);
  }
  // Reached only for a kind outside the enumerators.
  throw LineError("unknown line kind");
}

// ---- stop signals -------------------------------------------------------------

StopSignals::StopSignals() : old_mask_(sizeof(sigset_t)) {
  // Blocking both signals in the calling thread keeps them pending for the signalfd instead of
  // running their default action; the previous mask is saved in old_mask_, a byte buffer of
  // sigset_t's size.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, reinterpret_cast<sigset_t*>(old_mask_.data()));
  fd_ = signalfd(-1, &stop, SFD_NONBLOCK | SFD_CLOEXEC);
  if (fd_ < 0) {
    const int error = errno;
    // The old mask is restored before throwing, as the destructor does not run for a failed
    // constructor.
    pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(old_mask_.data()), nullptr);
    throw LineError(std::string("signalfd: ") + std::strerror(error));
  }
}

StopSignals::~StopSignals() {
  ::close(fd_);
  // Restores the mask in force before construction.
  pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(old_mask_.data()), nullptr);
}

bool StopSignals::requested() {
  signalfd_siginfo info;
  // Drains every queued signal; the first one read is kept, and once set the request stays set.
  while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
    if (signal_ == 0) signal_ = static_cast<int>(info.ssi_signo);
  return signal_ != 0;
}

WaitResult wait_for_line(Line& line, StopSignals& stop, std::optional<std::chrono::nanoseconds> timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so retries after EINTR or a signal wake-up do not extend it.
  const auto deadline = timeout ? std::optional(Clock::now() + *timeout) : std::nullopt;
  for (;;) {
    if (stop.requested()) return WaitResult::Stopped;
    pollfd fds[2] = {{stop.fd(), POLLIN, 0}, {line.wait_fd(), POLLIN, 0}};
    timespec wait{};
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now());
      if (left <= std::chrono::nanoseconds::zero()) return WaitResult::Timeout;
      wait.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    // Without a deadline, ppoll waits with no limit.
    const int n = ::ppoll(fds, 2, deadline ? &wait : nullptr, nullptr);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw LineError(std::string("poll: ") + std::strerror(errno));
    }
    if (fds[0].revents) continue;  // read and reported at the top
    // Input is reported only when no stop signal is ready alongside it.
    if (fds[1].revents) return WaitResult::Input;
  }
}

}  // namespace lines
