// The simulated board with its peers: the firmware on the board, the operator's
// terminal on USART1, the module model on USART2 and the line recorder; and the
// journal of what reached the run from outside (typed console bytes with the
// point where they were typed, resets asked for by the debugger, the TCP
// bridge's outcomes). A world built again from the same image, options and
// journal re-executes the same run exactly: the debugger steps backwards that way.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/em310.h"
#include "module/profile.h"
#include "module/tcp_journal.h"
#include "module/usart_line_out.h"
#include "sim/board.h"
#include "sim/recorders.h"

namespace sim {

struct WorldOptions {
  module::Profile profile;
  module::Endpoint server;
  bool redirect_loopback = false;
  bool guard = false;
  std::optional<std::string> console_input;             // typed at power-up
  std::function<void(std::uint8_t)> console_output;     // what the terminal shows (stdout)
  std::function<void(std::string_view)> module_log;     // the module's event lines
};

class Journal {
 public:
  struct Input {
    // Typed console bytes; a system reset; a register (engine id in `target`)
    // or memory (from address `target`) written by the debugger.
    enum class Kind { Console, Reset, Register, Memory };
    Kind kind = Kind::Console;
    std::uint64_t position = 0;  // instructions executed before it
    device::Picoseconds time = 0;
    std::uint32_t target = 0;
    std::vector<std::uint8_t> bytes;
  };
  const std::vector<Input>& inputs() const { return inputs_; }
  module::TcpJournal& tcp() { return tcp_; }

 private:
  friend class World;
  std::vector<Input> inputs_;  // in the order they happened
  module::TcpJournal tcp_;
  // Output already written by some world: a re-execution writes only what lies beyond.
  std::uint64_t console_written_ = 0, log_written_ = 0;
};

class World {
 public:
  // Throws SimError (image, engine) or std::invalid_argument (module options).
  World(const ElfImage& image, const WorldOptions& options, Journal& journal);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Board& board() { return board_; }
  LineRecorder& lines() { return lines_; }
  module::Em310Model& modem() { return *modem_; }

  // Console bytes typed now, a system reset now, a register or memory written
  // by the debugger now: recorded in the journal.
  void type(const std::string& bytes);
  void reset_system();
  void write_register(int engine_id, std::uint32_t value);
  bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  // Applies the recorded inputs that are due at this point and that this world
  // has not applied yet (a re-execution takes them where they first happened).
  void apply_recorded_inputs();

  // Called between engine slices (terminal input, progress): not while the
  // world re-executes the past (`replaying`), where input waits.
  void on_slice(std::function<void()> callback) { on_slice_ = std::move(callback); }
  // The debugger's own slice callback (a client's interrupt), called always.
  void on_debugger_slice(std::function<void()> callback) { on_debugger_slice_ = std::move(callback); }
  void set_replaying(bool replaying) { replaying_ = replaying; }

 private:
  void record(Journal::Input::Kind kind, std::uint32_t target, std::vector<std::uint8_t> bytes);
  bool apply(const Journal::Input& input);

  Journal& journal_;
  WorldOptions options_;
  Board board_;
  LineRecorder lines_;
  ConsolePort console_;
  module::UsartLineOut modem_line_;
  std::unique_ptr<module::Em310Model> modem_;
  std::size_t next_input_ = 0;
  std::uint64_t console_bytes_ = 0, log_lines_ = 0;
  bool replaying_ = false;
  std::function<void()> on_slice_, on_debugger_slice_;
};

}  // namespace sim
