/*
 * Builds the board and connects its peers: the console on USART1, the module model on USART2, and
 * the line recorder on both. Every input from outside passes through `record`, which inserts it
 * into the journal at `next_input_` with the current instruction count and time, and then through
 * `apply`. `apply_recorded_inputs` runs before each slice and before each new input. It applies
 * the journal entries whose point has been reached, so a world rebuilt from the same journal meets
 * them at the same point. The console and log callbacks count their output and skip what the
 * journal's watermarks say was already written.
 */
#include "sim/world.h"

namespace sim {

World::World(const ElfImage& image, const WorldOptions& options, Journal& journal)
    : journal_(journal),
      options_(options),
      board_(image),
      console_(board_.device().scheduler(), board_.device().usart1(),
               [this](std::uint8_t byte) {
                 // Bytes a re-execution shows again are not written twice.
                 if (console_bytes_++ < journal_.console_written_) return;
                 // The watermark only rises. If 10 bytes were written before, a re-execution skips
                 // its first 10, writes the 11th and raises the mark to 11.
                 journal_.console_written_ = console_bytes_;
                 if (options_.console_output) options_.console_output(byte);
               }),
      modem_line_(board_.device().usart2()) {
  if (options_.guard) board_.enable_guard();
  auto& dev = board_.device();
  lines_.attach(dev.usart1(), dev.usart2());
  module::Em310Options mo;
  mo.profile = options_.profile;
  mo.server = options_.server;
  mo.redirect_loopback = options_.redirect_loopback;
  mo.journal = &journal_.tcp();
  // Log lines get the same skipping as console bytes, with their own counter and watermark.
  mo.log = [this](std::string_view line) {
    if (log_lines_++ < journal_.log_written_) return;
    journal_.log_written_ = log_lines_;
    if (options_.module_log) options_.module_log(line);
  };
  modem_ = std::make_unique<module::Em310Model>(dev.scheduler(), modem_line_, std::move(mo));
  dev.usart2().attach_peer(modem_.get());
  // The power-up input comes from the options rather than the journal. A world rebuilt with the
  // same options types it again.
  if (options_.console_input) console_.type(*options_.console_input);
  board_.on_usart_write([this] { console_.poll(); });
  // Order at each slice: inputs that are due are applied first, then the outside callback (skipped
  // while replaying), then the debugger's callback, which runs every time.
  board_.on_slice([this] {
    apply_recorded_inputs();
    if (!replaying_ && on_slice_) on_slice_();
    if (on_debugger_slice_) on_debugger_slice_();
  });
}

// The destructor body runs before any member is destroyed. Both USARTs belong to `board_`, which
// is destroyed after `modem_`, so their peers are detached while every member still exists.
World::~World() {
  board_.device().usart1().attach_peer(nullptr);
  board_.device().usart2().attach_peer(nullptr);
}

void World::record(Journal::Input::Kind kind, std::uint32_t target, std::vector<std::uint8_t> bytes) {
  // Inputs beyond this point (from a timeline that went further before the
  // debugger stepped back) stay: they happen again when the run gets there.
  Journal::Input input{kind, board_.instruction_count(), board_.device().now(), target, std::move(bytes)};
  auto& inputs = journal_.inputs_;
  // The entry is inserted rather than appended, so entries from a longer timeline stay after it in
  // order.
  inputs.insert(inputs.begin() + static_cast<std::ptrdiff_t>(next_input_), std::move(input));
  ++next_input_;
}

// Returns false only when the memory write fails, or for a kind the switch does not handle.
bool World::apply(const Journal::Input& input) {
  using Kind = Journal::Input::Kind;
  switch (input.kind) {
    case Kind::Console: console_.type(std::string(input.bytes.begin(), input.bytes.end())); return true;
    case Kind::Reset: board_.reset_system(); return true;
    case Kind::Register: {
      std::uint32_t value = 0;
      // Little-endian: bytes {0x78, 0x56, 0x34, 0x12} give 0x1234'5678. Missing bytes leave the
      // high bits at zero.
      for (std::size_t i = 0; i < 4 && i < input.bytes.size(); ++i) value |= std::uint32_t{input.bytes[i]} << (8 * i);
      board_.set_engine_register(static_cast<int>(input.target), value);
      return true;
    }
    case Kind::Memory: return board_.debug_write(input.target, input.bytes);
  }
  return false;
}

void World::type(const std::string& bytes) {
  // Inputs that are already due are applied first, so the new entry lands after them. `next_input_
  // - 1` then indexes the new entry.
  apply_recorded_inputs();
  record(Journal::Input::Kind::Console, 0, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  apply(journal_.inputs_[next_input_ - 1]);
}

void World::reset_system() {
  apply_recorded_inputs();
  record(Journal::Input::Kind::Reset, 0, {});
  apply(journal_.inputs_[next_input_ - 1]);
}

void World::write_register(int engine_id, std::uint32_t value) {
  apply_recorded_inputs();
  std::vector<std::uint8_t> bytes(4);
  for (unsigned i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  record(Journal::Input::Kind::Register, static_cast<std::uint32_t>(engine_id), std::move(bytes));
  apply(journal_.inputs_[next_input_ - 1]);
}

bool World::write_memory(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  // Only writes that can succeed are recorded.
  if (!Board::debug_writable(address, static_cast<std::uint32_t>(bytes.size()))) return false;
  apply_recorded_inputs();
  record(Journal::Input::Kind::Memory, address, bytes);
  return apply(journal_.inputs_[next_input_ - 1]);
}

void World::apply_recorded_inputs() {
  const auto& inputs = journal_.inputs_;
  const std::uint64_t position = board_.instruction_count();
  const auto now = board_.device().now();
  while (next_input_ < inputs.size()) {
    const auto& in = inputs[next_input_];
    // Inputs are ordered by instruction count, then by time. An entry at the current count but a
    // later time waits. The loop stops at the first entry that is not due.
    if (in.position > position || (in.position == position && in.time > now)) break;
    // The entry counts as applied before `apply` runs, even if the memory write then fails.
    ++next_input_;
    apply(in);
  }
}

}  // namespace sim
