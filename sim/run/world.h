// The simulated board with its peers: the firmware on the board, the operator's
// terminal on USART1 (typed text, stdin), the module model on USART2 and the
// line recorder with its streaming sinks. A Run (run.h) builds board-sim's
// world from the options; tests and benchmarks build one directly.
//
// With a journal, the world also records what reached the run from outside
// (console input with the check or the point where it was typed, resets and
// writes by the debugger, the TCP bridge's outcomes), and a world built again
// from the same image, options and journal re-executes the same run exactly:
// the debugger steps backwards that way. Such a world writes no output twice:
// console bytes, module log lines and line frames that an earlier world of the
// journal already passed on are not passed on again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "module/em310.h"
#include "module/profile.h"
#include "module/tcp_journal.h"
#include "module/usart_line_out.h"
#include "sim/core/board.h"
#include "sim/observe/lines.h"
#include "sim/run/console_input.h"
#include "sim/run/console_port.h"
#include "sim/run/journal.h"
#include "sim/run/outside_line.h"

namespace sim {

struct WorldOptions {
  module::Profile profile;
  module::Endpoint server;
  bool redirect_loopback = false;
  bool guard = false;
  Timing timing = Timing::Cycles;
  bool fast_forward = true;
  std::optional<std::string> console_input;          // typed at power-up
  // stdin as the console (see ConsoleInput): the descriptor, or -1 for none.
  int console_fd = -1;
  bool console_terminal = false;
  std::function<bool()> keep_reading;                 // false: stop reading and stop the run
  std::function<void(std::uint8_t)> console_output;  // what the terminal shows
  std::function<void(std::string_view)> module_log;  // the module's event lines
  std::vector<LineSink*> line_sinks;                  // transcript, VCD; not owned
  // Lines to the outside (not owned; null: none). The console line carries
  // USART1's console in place of stdin and stdout; the module line takes the
  // module model's place on USART2.
  lines::Line* console_line = nullptr;
  lines::Line* module_line = nullptr;
  std::function<void(std::string_view)> line_message;  // what board-sim says about them
};

class World {
 public:
  // `journal`: null for a run that is executed once. Throws SimError (image,
  // engine) or std::invalid_argument (module options).
  World(const ElfImage& image, const WorldOptions& options, Journal* journal);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  Board& board() { return board_; }
  const LineRecorder& lines() const { return lines_; }
  module::Em310Model& modem() { return *modem_; }
  ConsolePort& console() { return console_; }
  // The module model is not on USART2: a line to the outside is.
  bool module_outside() const { return module_port_ != nullptr; }

  // Runs the board; with until_idle, not idle while stdin may still bring input.
  RunEnd run(RunLimits limits);

  // Console bytes typed now, a system reset now, a register or memory written
  // by the debugger now: recorded in the journal (which these need).
  void type(const std::string& bytes);
  void reset_system();
  // A new program in flash (the debugger's load): the journal starts anew, and
  // the outputs count from nothing again, so that a world built next runs,
  // and writes, the new program from reset. Call on the world being replaced.
  void forget_history();
  void write_register(int engine_id, std::uint32_t value);
  bool write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  // Applies the recorded inputs that are due at this point and that this world
  // has not applied yet (a re-execution takes them where they first happened).
  void apply_recorded_inputs();

  // Called between engine slices (signals, progress): not while the world
  // re-executes the past (`replaying`).
  void on_slice(std::function<void()> callback) { on_slice_ = std::move(callback); }
  // The debugger's own slice callback (a client's interrupt), called always.
  void on_debugger_slice(std::function<void()> callback) { on_debugger_slice_ = std::move(callback); }
  // Called inside long waits of a slice (see Board::on_wait): it may only stop
  // the board. The run's (a signal) not while replaying; the debugger's always.
  void on_wait(std::function<void()> callback) { on_wait_ = std::move(callback); }
  void on_debugger_wait(std::function<void()> callback) { on_debugger_wait_ = std::move(callback); }
  void set_replaying(bool replaying) { replaying_ = replaying; }

 private:
  // Passes frames to the options' sinks, skipping those an earlier world passed on.
  class FrameForwarder final : public LineSink {
   public:
    explicit FrameForwarder(World& world) : world_(world) {}
    void on_frame(const LineEvent& event) override;
    void on_frame_sent(const LineEvent& event) override;

   private:
    World& world_;
  };

  void record(Journal::Input::Kind kind, std::uint32_t target, std::vector<std::uint8_t> bytes);
  bool apply(const Journal::Input& input);
  // True the first time the `count`-th item of an output is passed on; advances `written`.
  static bool first_time(std::uint64_t& count, std::uint64_t& written);
  void open_outside_lines();
  // The hooks of a line's input: `deliver` takes what came, `waiting` what is still to send.
  LineInput::Hooks line_hooks(const char* name, std::function<void(const std::string&)> deliver,
                              std::function<std::size_t()> waiting);

  Journal* journal_;
  WorldOptions options_;
  Board board_;
  LineRecorder lines_;
  FrameForwarder forwarder_{*this};
  ConsolePort console_;
  module::UsartLineOut modem_line_;
  std::unique_ptr<module::Em310Model> modem_;
  std::optional<ConsoleInput> input_;
  // A module model with a line to the outside in its place talks to nobody.
  class Unplugged final : public module::LineOut {
   public:
    void start_frame(const device::UartFrame&) override {}
  } unplugged_;
  std::unique_ptr<LinePort> module_port_;
  std::optional<LineInput> console_line_input_, module_line_input_;
  std::uint64_t module_line_bytes_ = 0;
  std::size_t next_input_ = 0;
  std::uint64_t console_bytes_ = 0, log_lines_ = 0, frames_ = 0, frames_sent_ = 0;
  bool replaying_ = false;
  std::function<void()> on_slice_, on_debugger_slice_, on_wait_, on_debugger_wait_;
};

}  // namespace sim
