// Peak resident memory of long board-sim runs with every recorder on: the
// firmware resends "AT" to a silent module for the whole run, so both lines
// stay busy. A report, not a test: prints a table and exits 1 if a run peaks
// above 64 MB or the longest run needs more than the shortest. With --module,
// another profile: late:86400000 answers a day late, so every resend of the
// firmware is a reply waiting for its delay.
//
//   sim_memory_report [--module PROFILE] [SECONDS...]     (default: silent; 60 600 6000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/board_sim.h"
#include "tests/support/files.h"
#include "tests/support/images.h"
#include "tests/support/process.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> untils(argv + 1, argv + argc);
  std::string profile = "silent";
  if (untils.size() >= 2 && untils[0] == "--module") {
    profile = untils[1];
    untils.erase(untils.begin(), untils.begin() + 2);
  }
  if (untils.empty()) untils = {"60", "600", "6000"};
  const auto& target = test_support::target_image();
  const std::string image = target.path;
  if (!fs::exists(image)) {
    std::fprintf(stderr, "sim_memory_report: %s\n", test_support::missing_image_message(target).c_str());
    return 2;
  }
  const test_support::ScratchDir dir("sim_memory_report");
  const fs::path vcd = dir.file("run.vcd"), transcript = dir.file("run.txt");
  std::printf("board-sim --console-input 1 --module %s --until S --max-time S --vcd F --transcript F %s\n",
              profile.c_str(), image.c_str());
  std::printf("%10s  %14s  %15s  %10s  %8s\n", "S", "peak RSS (MB)", "transcript (MB)", "VCD (MB)", "wall (s)");
  long first = -1, last = 0, worst = 0;
  bool failed_run = false;
  for (const auto& until : untils) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = test_support::run(
        test_support::board_sim({"--console-input", "1", "--module", profile, "--until", until, "--max-time", until,
                                 "--vcd", vcd.string(), "--transcript", transcript.string(), image}),
        {}, std::chrono::hours(24));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.exit.status() != 0) {
      std::fprintf(stderr, "sim_memory_report: --until %s ended with status %d: %s", until.c_str(),
                   run.exit.status(), run.err.c_str());
      failed_run = true;
      continue;
    }
    std::printf("%10s  %14.1f  %15.1f  %10.1f  %8.1f\n", until.c_str(), static_cast<double>(run.peak_kib) / 1024,
                static_cast<double>(fs::file_size(transcript)) / 1e6, static_cast<double>(fs::file_size(vcd)) / 1e6,
                wall);
    std::fflush(stdout);
    if (first < 0) first = run.peak_kib;
    last = run.peak_kib;
    worst = std::max(worst, run.peak_kib);
  }
  const bool too_big = worst > 64 * 1024;
  const bool grows = first >= 0 && last > first + first / 10 + 1024;  // 10 % and 1 MB of noise allowed
  if (too_big) std::printf("FAIL: a run peaked above 64 MB\n");
  if (grows) std::printf("FAIL: peak memory grows with the run's length\n");
  return failed_run || too_big || grows ? 1 : 0;
}
