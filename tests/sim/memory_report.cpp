// Peak resident memory of long board-sim runs with every recorder on: the
// firmware resends "AT" to a silent module for the whole run, so both lines
// stay busy. A report, not a test: prints a table and exits 1 if a run peaks
// above 64 MB or the longest run needs more than the shortest.
//
//   sim_memory_report [SECONDS...]     (default: 60 600 6000)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/child_run.h"

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> untils(argv + 1, argv + argc);
  if (untils.empty()) untils = {"60", "600", "6000"};
  if (!fs::exists(FIRMWARE_ELF)) {
    std::fprintf(stderr, "sim_memory_report: no firmware image at %s (build the target preset)\n", FIRMWARE_ELF);
    return 2;
  }
  const fs::path dir = fs::temp_directory_path() / ("sim_memory_report_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path vcd = dir / "run.vcd", transcript = dir / "run.txt";
  std::printf("board-sim --console-input 1 --module silent --until S --max-time S --vcd F --transcript F %s\n",
              FIRMWARE_ELF);
  std::printf("%10s  %14s  %15s  %10s  %8s\n", "S", "peak RSS (MB)", "transcript (MB)", "VCD (MB)", "wall (s)");
  long first = -1, last = 0, worst = 0;
  bool failed_run = false;
  for (const auto& until : untils) {
    const auto start = std::chrono::steady_clock::now();
    const auto run = sim_test::run_board_sim({"--console-input", "1", "--module", "silent", "--until", until,
                                              "--max-time", until, "--vcd", vcd.string(), "--transcript",
                                              transcript.string(), FIRMWARE_ELF},
                                             dir, 24 * 3600);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (run.status != 0) {
      std::fprintf(stderr, "sim_memory_report: --until %s ended with status %d: %s", until.c_str(), run.status,
                   run.err.c_str());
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
  fs::remove_all(dir);
  const bool too_big = worst > 64 * 1024;
  const bool grows = first >= 0 && last > first + first / 10 + 1024;  // 10 % and 1 MB of noise allowed
  if (too_big) std::printf("FAIL: a run peaked above 64 MB\n");
  if (grows) std::printf("FAIL: peak memory grows with the run's length\n");
  return failed_run || too_big || grows ? 1 : 0;
}
