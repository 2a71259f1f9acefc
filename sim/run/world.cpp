/*
 * Builds a World: the board, the console port on USART1, the module model or a line to the outside
 * on USART2, and the line recorder with its sinks, then hooks its work into the board's slices and
 * waits. With a journal, inputs from outside go through record() and apply(), stored with the
 * instruction count and virtual time at which they happened, and apply_recorded_inputs() applies
 * them again at that same point in a world built anew. Outputs pass through first_time() against
 * counters kept in the journal, so a re-executing world passes on only what goes beyond the
 * earlier worlds.
 */
#include "sim/run/world.h"

#include <memory>
#include <span>

namespace sim {

World::World(const ElfImage& image, const WorldOptions& options, Journal* journal)
    : journal_(journal),
      options_(options),
      board_(image),
      console_(board_.device().scheduler(), board_.device().usart1(),
               [this](std::uint8_t byte) {
                 // A console byte an earlier world of the journal already passed on is dropped
                 // here, before the line and the host see it.
                 if (journal_ && !first_time(console_bytes_, journal_->console_written_)) return;
                 if (options_.console_line) options_.console_line->send(std::span(&byte, 1));
                 if (options_.console_output) options_.console_output(byte);
               }),
      modem_line_(board_.device().usart2()) {
  board_.set_timing(options_.timing);
  board_.set_fast_forward(options_.fast_forward);
  if (options_.guard) board_.enable_guard();
  auto& dev = board_.device();
  lines_.attach(dev.usart1(), dev.usart2());
  if (journal_) {
    // With a journal, frames go through the forwarder, which skips those already passed on;
    // without one, the sinks get them directly.
    lines_.add_sink(&forwarder_);
  } else {
    for (LineSink* sink : options_.line_sinks) lines_.add_sink(sink);
  }
  module::Em310Options mo;
  mo.profile = options_.profile;
  mo.server = options_.server;
  mo.redirect_loopback = options_.redirect_loopback;
  // The module's TCP bridge works through the journal's record of its outcomes, so a re-execution
  // meets the same ones.
  if (journal_) mo.journal = &journal_->tcp();
  mo.log = [this](std::string_view line) {
    if (journal_ && !first_time(log_lines_, journal_->log_written_)) return;
    if (options_.module_log) options_.module_log(line);
  };
  // With a module line, the model talks to unplugged_, which drops its frames; the LinePort that
  // open_outside_lines() makes becomes USART2's peer instead.
  if (options_.module_line) {
    modem_ = std::make_unique<module::Em310Model>(dev.scheduler(), unplugged_, std::move(mo));
  } else {
    modem_ = std::make_unique<module::Em310Model>(dev.scheduler(), modem_line_, std::move(mo));
    dev.usart2().attach_peer(modem_.get());
  }
  if (options_.console_input) console_.type(*options_.console_input);
  if (options_.console_fd >= 0) {
    ConsoleInput::Hooks hooks;
    hooks.keep_reading = [this] {
      // While the firmware idles, the run may stay inside one engine slice for
      // as long as input is awaited: what is done between slices (a stop
      // request, the progress line) is done at each check of the input too.
      if (!replaying_ && on_slice_) on_slice_();
      // Stopping the board as well ends the run rather than leaving it to idle on input that is no
      // longer read.
      if (!options_.keep_reading || options_.keep_reading()) return true;
      board_.stop();
      return false;
    };
    hooks.escape = [this] { board_.stop(); };
    input_.emplace(dev.scheduler(), console_, options_.console_fd, options_.console_terminal, std::move(hooks),
                   journal_ ? &journal_->console_checks_ : nullptr);
  }
  open_outside_lines();
  // Each slice first applies the recorded inputs now due, then the run's callback unless
  // replaying, then the debugger's.
  board_.on_slice([this] {
    apply_recorded_inputs();
    if (!replaying_ && on_slice_) on_slice_();
    if (on_debugger_slice_) on_debugger_slice_();
  });
  board_.on_wait([this] {
    if (!replaying_ && on_wait_) on_wait_();
    if (on_debugger_wait_) on_debugger_wait_();
  });
}

World::~World() {
  // The peers are detached before any member is destroyed, so the USARTs hold no pointer to a
  // destroyed model or port.
  board_.device().usart1().attach_peer(nullptr);
  board_.device().usart2().attach_peer(nullptr);
}

// With written 5, the items counted 0 to 4 return false; the sixth (count 5) returns true and
// raises written to 6.
bool World::first_time(std::uint64_t& count, std::uint64_t& written) {
  if (count++ < written) return false;
  written = count;
  return true;
}

void World::FrameForwarder::on_frame(const LineEvent& event) {
  // Received and sent frames are counted apart, each against its own journal counter.
  if (!first_time(world_.frames_, world_.journal_->frames_written_)) return;
  for (LineSink* sink : world_.options_.line_sinks) sink->on_frame(event);
}

void World::FrameForwarder::on_frame_sent(const LineEvent& event) {
  if (!first_time(world_.frames_sent_, world_.journal_->sent_written_)) return;
  for (LineSink* sink : world_.options_.line_sinks) sink->on_frame_sent(event);
}

LineInput::Hooks World::line_hooks(const char* name, std::function<void(const std::string&)> deliver,
                                  std::function<std::size_t()> waiting) {
  LineInput::Hooks hooks;
  hooks.deliver = std::move(deliver);
  hooks.waiting = std::move(waiting);
  hooks.keep_reading = [this] {
    // As for stdin: the run may idle inside one slice while the line is read.
    if (!replaying_ && on_slice_) on_slice_();
    if (!options_.keep_reading || options_.keep_reading()) return true;
    board_.stop();
    return false;
  };
  hooks.failed = [this, name](const std::string& why) {
    // A failed read is reported once, with the line's name; that line's input then stops.
    if (options_.line_message) options_.line_message(std::string(name) + ": " + why + "; read no more");
  };
  return hooks;
}

void World::open_outside_lines() {
  auto& dev = board_.device();
  if (options_.console_line) {
    console_line_input_.emplace(
        dev.scheduler(), *options_.console_line,
        line_hooks("console", [this](const std::string& bytes) { console_.type(bytes); },
                   [this] { return console_.waiting(); }),
        journal_ ? &journal_->console_line_checks_ : nullptr);
  }
  if (!options_.module_line) return;
  lines::Line* line = options_.module_line;
  // The port is USART2's peer and sends the firmware's bytes out on the line, skipping those an
  // earlier world already sent.
  module_port_ = std::make_unique<LinePort>(
      dev.scheduler(), dev.usart2(),
      [this, line](std::uint8_t byte) {
        if (journal_ && !first_time(module_line_bytes_, journal_->module_line_written_)) return;
        line->send(std::span(&byte, 1));
      },
      [this, line](std::uint64_t programmed, StandardRate rate) {
        if (replaying_) return;  // said once, when the run first got there
        std::string text = "module line at " + std::to_string(rate.rate) + " baud 8N1";
        if (!rate.standard)
          text = "warning: USART2 is programmed to " + std::to_string(programmed) +
                 " baud, not a standard rate; the " + text + ", the nearest one";
        // A rate the line cannot take is noted in the message; the run goes on.
        try {
          line->set_rate(rate.rate);
        } catch (const lines::LineError& e) {
          text += std::string(" (") + e.what() + ")";
        }
        if (options_.line_message) options_.line_message(text);
      });
  dev.usart2().attach_peer(module_port_.get());
  module_line_input_.emplace(
      dev.scheduler(), *line,
      line_hooks("module line", [this](const std::string& bytes) { module_port_->type(bytes); },
                 [this] { return module_port_->waiting(); }),
      journal_ ? &journal_->module_line_checks_ : nullptr);
}

RunEnd World::run(RunLimits limits) {
  // While any input is still open, the board is not idle, so until_idle cannot end a run that may
  // still get input.
  limits.input_may_arrive = [this] {
    return (input_ && input_->open()) || (console_line_input_ && console_line_input_->open()) ||
           (module_line_input_ && module_line_input_->open());
  };
  return board_.run(limits);
}

void World::record(Journal::Input::Kind kind, std::uint32_t target, std::vector<std::uint8_t> bytes) {
  // Inputs beyond this point (from a timeline that went further before the
  // debugger stepped back) stay: they happen again when the run gets there.
  Journal::Input input{kind, board_.instruction_count(), board_.device().now(), target, std::move(bytes)};
  auto& inputs = journal_->inputs_;
  // next_input_ moves past the new input, so it counts as already applied in this world.
  inputs.insert(inputs.begin() + static_cast<std::ptrdiff_t>(next_input_), std::move(input));
  ++next_input_;
}

bool World::apply(const Journal::Input& input) {
  using Kind = Journal::Input::Kind;
  switch (input.kind) {
    case Kind::Console: console_.type(std::string(input.bytes.begin(), input.bytes.end())); return true;
    case Kind::Reset: board_.reset_system(); return true;
    case Kind::Register: {
      std::uint32_t value = 0;
      // Little-endian: bytes 78 56 34 12 give 0x12345678; fewer than four bytes leave the high
      // ones zero.
      for (std::size_t i = 0; i < 4 && i < input.bytes.size(); ++i) value |= std::uint32_t{input.bytes[i]} << (8 * i);
      board_.set_engine_register(static_cast<int>(input.target), value);
      return true;
    }
    // Only a memory write can fail; its result is passed on.
    case Kind::Memory: return board_.debug_write(input.target, input.bytes);
  }
  return false;
}

void World::type(const std::string& bytes) {
  // Due inputs are applied first, so the new one is recorded after them; it is then applied from
  // the journal's copy, as the bytes moved there.
  apply_recorded_inputs();
  record(Journal::Input::Kind::Console, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  apply(journal_->inputs_[next_input_ - 1]);
}

void World::forget_history() {
  if (!journal_) return;
  Journal& j = *journal_;
  j.inputs_.clear();
  j.console_checks_ = {};
  // The bridge's outcomes and its connection belong to the old program's run.
  std::destroy_at(&j.tcp_);
  std::construct_at(&j.tcp_);
  // Zeroed, so the next world passes on its outputs from the first one.
  j.console_written_ = j.log_written_ = j.frames_written_ = j.sent_written_ = 0;
}

void World::reset_system() {
  apply_recorded_inputs();
  record(Journal::Input::Kind::Reset, 0, {});
  apply(journal_->inputs_[next_input_ - 1]);
}

void World::write_register(int engine_id, std::uint32_t value) {
  apply_recorded_inputs();
  std::vector<std::uint8_t> bytes(4);
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  record(Journal::Input::Kind::Register, static_cast<std::uint32_t>(engine_id), std::move(bytes));
  apply(journal_->inputs_[next_input_ - 1]);
}

bool World::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  // Only writes that can succeed are recorded.
  if (!Board::debug_writable(address, static_cast<std::uint32_t>(bytes.size()))) return false;
  apply_recorded_inputs();
  record(Journal::Input::Kind::Memory, address, bytes);
  return apply(journal_->inputs_[next_input_ - 1]);
}

void World::apply_recorded_inputs() {
  if (!journal_) return;
  const auto& inputs = journal_->inputs_;
  const std::uint64_t position = board_.instruction_count();
  const auto now = board_.device().now();
  while (next_input_ < inputs.size()) {
    const auto& in = inputs[next_input_];
    // Inputs are due in order of (instruction count, time): one at count 1000 and 5 us waits while
    // the board is at count 1000 and 4 us.
    if (in.position > position || (in.position == position && in.time > now)) break;
    ++next_input_;
    apply(in);
  }
}

}  // namespace sim
