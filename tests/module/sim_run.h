// Runs board-sim on the firmware image of the target preset, in a scratch
// directory, and keeps what the run wrote: console bytes (stdout), stderr, the
// transcript and the report.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace module_test {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct SimRun {
  // Runs in `dir` (created) with `args`, then --guard, a TCP sink on an
  // ephemeral loopback port, the transcript and the report; returns the exit status.
  int run(const std::filesystem::path& run_dir, std::vector<std::string> args) {
    dir = run_dir;
    std::filesystem::create_directories(dir);
    for (const char* a : {"--no-progress", "--guard", "--serve", "--server", "127.0.0.1:0"}) args.emplace_back(a);
    for (const std::string& a : {std::string("--transcript"), (dir / "t.txt").string(), std::string("--report"),
                                 (dir / "report.json").string(), std::string(FIRMWARE_ELF)})
      args.push_back(a);
    std::string cmd = shell_quote(BOARD_SIM);
    for (const auto& a : args) cmd += " " + shell_quote(a);
    cmd += " </dev/null >" + shell_quote((dir / "console.bin").string()) + " 2>" +
           shell_quote((dir / "stderr.txt").string());
    const int raw = std::system(cmd.c_str());
    console = slurp(dir / "console.bin");
    err = slurp(dir / "stderr.txt");
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  }

  // The bytes sent on `port` ("console" or "modem") in `direction` ("firmware->peer" or "peer->firmware").
  std::string sent(const std::string& port, const std::string& direction = "firmware->peer") const {
    std::istringstream in(slurp(dir / "t.txt"));
    std::string line, text;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string time, on, way, byte;
      if (fields >> time >> on >> way >> byte && on == port && way == direction)
        text += static_cast<char>(std::stoul(byte, nullptr, 16));
    }
    return text;
  }

  // The modem line in time order: what the module sent, with "[COMMAND]" where
  // the firmware began to send each command line (its CR LF left out).
  std::string modem_dialogue() const {
    std::istringstream in(slurp(dir / "t.txt"));
    std::string line, text, command;
    bool line_start = true;
    std::size_t marker = std::string::npos;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string time, on, way, byte;
      if (!(fields >> time >> on >> way >> byte) || on != "modem") continue;
      const char c = static_cast<char>(std::stoul(byte, nullptr, 16));
      if (way != "firmware->peer") {
        text += c;
        continue;
      }
      if (line_start) {
        marker = text.size();
        text += "[]";
        command.clear();
      }
      line_start = c == '\n';
      if (c != '\r' && c != '\n') {
        text.insert(marker + 1 + command.size(), 1, c);
        command += c;
      }
    }
    return text;
  }

  std::filesystem::path dir;
  std::string console, err;
};

inline bool have_firmware() { return std::filesystem::exists(FIRMWARE_ELF); }

}  // namespace module_test
