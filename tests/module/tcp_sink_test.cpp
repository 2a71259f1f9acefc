// tcp-sink when accept fails for want of descriptors: it backs off instead of
// spinning, and accepts the waiting connection once descriptors are free.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "module/tcp_sink.h"
#include "tests/support/process.h"

namespace {

using namespace std::chrono_literals;

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Runs in a child process (it lowers the descriptor limit and fills it);
// returns the exit status: 0, or the number of the check that failed.
int accept_under_emfile() {
  std::atomic<bool> accept_failed{false};
  module::TcpSinkOptions options;
  options.on_event = [&](std::string_view e) {
    if (e.find("accept failed: Too many open files") != std::string_view::npos) accept_failed = true;
  };
  module::TcpSink sink(std::move(options));
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (client < 0) return 10;

  // Take every descriptor left under a low limit.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 64);
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 11;
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  if (errno != EMFILE) return 12;

  // The connection waits in the backlog; accepting it fails with EMFILE.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(sink.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(client, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return 13;
  for (int i = 0; i < 1000 && !accept_failed; ++i) std::this_thread::sleep_for(10ms);  // a hang guard only
  if (!accept_failed) return 14;

  // A second of the failure costs next to no CPU time (a spinning thread
  // would use most of it; the bound leaves room for a loaded machine).
  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(1s);
  const double used = process_cpu_seconds() - before;
  if (used > 0.1) {
    std::fprintf(stderr, "%.3f s of CPU time in 1 s of accept failures\n", used);
    return 15;
  }

  // Descriptors free again: the connection is accepted and its bytes arrive.
  for (int fd : filler) ::close(fd);
  if (::send(client, "abc", 3, MSG_NOSIGNAL) != 3) return 16;
  if (!sink.wait_for_bytes(3, 10s) || sink.received_text() != "abc") return 17;
  ::close(client);
  return 0;
}

TEST(TcpSink, BacksOffWhenAcceptRunsOutOfDescriptorsAndRecovers) {
  auto child = test_support::Process::fork_call(accept_under_emfile);
  const auto exit = child.wait();
  EXPECT_EQ(exit.status(), 0) << exit << ": see the check of that number in accept_under_emfile";
}

}  // namespace
