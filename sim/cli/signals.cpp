#include "sim/cli/signals.h"

#include <unistd.h>

#include <array>
#include <csignal>

#include "sim/cli/terminal.h"

namespace sim {
namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};
constexpr std::array kFatalSignals = {SIGQUIT, SIGABRT};

volatile std::sig_atomic_t g_received = 0;
std::array<struct sigaction, kStopSignals.size() + kFatalSignals.size()> g_previous{};

// Ends the process by `number`'s default action once this handler returns.
void die_by(int number) {
  restore_terminal_now();
  std::signal(number, SIG_DFL);
  raise(number);  // blocked while this handler runs, delivered when it returns
}

void on_stop_signal(int number) {
  if (g_received == 0) {
    g_received = number;
    return;
  }
  static constexpr char kMessage[] = "\r\nboard-sim: second signal, ending at once\r\n";
  [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
  die_by(number);
}

void on_fatal_signal(int number) { die_by(number); }

void install(int number, void (*handler)(int), struct sigaction* previous) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: a wait for input returns at once with EINTR
  sigaction(number, &action, previous);
}

}  // namespace

StopSignals::StopSignals() {
  g_received = 0;
  std::size_t i = 0;
  for (int number : kStopSignals) install(number, on_stop_signal, &g_previous[i++]);
  for (int number : kFatalSignals) install(number, on_fatal_signal, &g_previous[i++]);
}

StopSignals::~StopSignals() {
  std::size_t i = 0;
  for (int number : kStopSignals) sigaction(number, &g_previous[i++], nullptr);
  for (int number : kFatalSignals) sigaction(number, &g_previous[i++], nullptr);
}

int StopSignals::received() { return g_received; }

}  // namespace sim
