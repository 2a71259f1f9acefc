/*
 * Models the module's UART side. on_frame_from_device samples each incoming frame, echoes it and
 * builds a line; a CR hands the line to complete_line, which records it, picks the first eligible
 * script rule, performs its action (a loopback TCP open, send or close) and builds the reply.
 * send_reply and send_unsolicited turn lines into TxItems, enqueue appends them to tx_queue_, and
 * transmit_next sends them one frame at a time through the scheduler. Each delayed action goes
 * through schedule, which tracks its id in pending_events_ so the destructor can cancel it.
 * Muting, flags and per-rule use counts are shared by receiving and replying.
 */
#include "module/em310.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>
#include <utility>

namespace module {
namespace {

constexpr std::uint8_t kCr = '\r';
constexpr std::uint8_t kLf = '\n';
constexpr std::uint8_t kBackspace = 0x08;

// Copy with each byte uppercased; the cast to unsigned char keeps bytes above 127 within
// std::toupper's valid range.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// V.250: a command line starts at "AT" (or "at"); whatever precedes it is ignored.
std::size_t find_prefix(std::string_view line) {
  // Case-insensitive scan for the first "AT" pair, so "xxat+CGMI" gives 2; a line shorter than two
  // characters, or with no such pair, gives npos.
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(line[i + 1])) == 'T') {
      return i;
    }
  }
  return std::string_view::npos;
}

// The command's name for log lines: up to its arguments ("AT%IPOPEN").
std::string command_name(const std::string& command) { return command.substr(0, command.find_first_of("=?")); }

// Two hex digits per byte, either case: "0A1f" gives {0x0A, 0x1F}. Empty or odd-length text, and
// any pair that from_chars does not consume whole, give nullopt.
std::optional<std::vector<std::uint8_t>> decode_hex(std::string_view hex) {
  if (hex.empty() || hex.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    std::uint8_t value = 0;
    const auto [end, ec] = std::from_chars(hex.data() + i, hex.data() + i + 2, value, 16);
    if (ec != std::errc{} || end != hex.data() + i + 2) return std::nullopt;
    bytes.push_back(value);
  }
  return bytes;
}

// Runs in the initialiser of options_, which is declared ahead of echo_ and rule_uses_, so the
// profile is filled in before they read profile().
Em310Options with_default_profile(Em310Options options) {
  if (!options.profile) options.profile = default_profile();
  return options;
}

}  // namespace

// Members initialise in declaration order; bit_time_ is computed only for a nonzero rate, the zero
// case being rejected just below.
Em310Model::Em310Model(device::Scheduler& scheduler, LineOut& line, Em310Options options)
    : scheduler_(scheduler),
      line_(line),
      options_(with_default_profile(std::move(options))),
      echo_(profile().echo.value_or(true)),
      rule_uses_(profile().commands.size(), 0),
      bit_time_(options_.baud ? device::bit_time_for_baud(options_.baud) : 0) {
  // Both checks come before any event is scheduled, so a throwing constructor leaves nothing in
  // the scheduler.
  if (options_.baud == 0) throw std::invalid_argument("module baud rate 0");
  if (!options_.server.is_loopback()) {
    throw std::invalid_argument("module server " + options_.server.to_string() +
                                " is not on loopback (127.0.0.0/8)");
  }
  connection_.use_journal(options_.journal);
  // What the module sends of its own accord at a time: the banner first.
  auto timed = [this](const Unsolicited& u, const char* what) {
    // Unsolicited lines without a time are skipped here; complete_line sends them once answered_
    // reaches their command count.
    if (!u.at) return;
    auto activity = std::make_shared<const std::string>(what);
    // u refers into options_.profile, which lives as long as the model, and the destructor cancels
    // the event, so the reference is valid whenever it fires.
    schedule(*u.at, [this, &u, activity] { send_unsolicited(u, activity); });
  };
  if (profile().banner) timed(*profile().banner, "sending its start-up banner");
  for (const Unsolicited& u : profile().unsolicited) timed(u, "sending an unsolicited line");
}

Em310Model::~Em310Model() {
  // Cancels each event still pending, so that no callback runs on a destroyed model.
  for (const auto id : pending_events_) scheduler_.cancel(id);
}

void Em310Model::schedule(device::Picoseconds delay, std::function<void()> action) {
  // The callback must erase its own id, which is known only once after() returns, so the id lives
  // in a shared_ptr filled in afterwards.
  auto id = std::make_shared<device::Scheduler::EventId>();
  *id = scheduler_.after(delay, [this, id, action = std::move(action)] {
    // Erased before the action runs, so the action may schedule further events.
    pending_events_.erase(*id);
    action();
  });
  pending_events_.insert(*id);
}

void Em310Model::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

void Em310Model::tcp_failed(const std::string& line) {
  ++tcp_failures_;
  last_tcp_failure_ = line;
  log(line);
}

bool Em310Model::muted() const {
  // With silence_after 3, answered_ is 3 after the third answered line, so the fourth and later
  // lines get neither echo nor reply.
  return silenced_ || (profile().silence_after && answered_ >= *profile().silence_after);
}

// ---- receiving --------------------------------------------------------------

void Em310Model::on_frame_from_device(const device::UartFrame& frame) {
  // A framing error or a wrong baud rate gives just a wrong character.
  const std::uint8_t c = device::sample_frame(frame, bit_time_).data;

  // An LF at the start of a line (in practice the one a DTE sends after each
  // CR) is dropped without echo: it precedes the next "AT" and so is no part
  // of any command. This keeps an echoed command and its reply together.
  if (c == kLf && line_buffer_.empty()) return;

  // The echo goes out the moment the character is in, ahead of the reply to it.
  if (echo_ && !muted()) {
    static const auto kEchoing = std::make_shared<const std::string>("echoing");
    enqueue({TxItem{c, 0, kEchoing}});
  }

  // The CR is echoed too, then ends the line; a backspace removes the last stored character, and
  // characters past kMaxCommandLine are dropped but mark the line so that it gets the default
  // reply.
  if (c == kCr) {
    complete_line();
  } else if (c == kBackspace) {
    if (!line_buffer_.empty()) line_buffer_.pop_back();
  } else if (line_buffer_.size() < kMaxCommandLine) {
    line_buffer_.push_back(static_cast<char>(c));
  } else {
    line_overflow_ = true;
  }
}

void Em310Model::complete_line() {
  // Buffer and overflow mark are reset at once, so the next line starts clean whichever way this
  // one ends.
  const std::string line = std::exchange(line_buffer_, {});
  const bool overflow = std::exchange(line_overflow_, false);
  const auto prefix = find_prefix(line);
  if (prefix == std::string::npos) return;  // no command on this line: ignored, no reply

  const std::string command = line.substr(prefix);
  // commands_ grows to 512 and then drops its oldest 256, so once 512 lines have arrived it holds
  // between 257 and 512 of the latest.
  if (commands_.size() == 2 * kKeptCommands)
    commands_.erase(commands_.begin(), commands_.begin() + static_cast<std::ptrdiff_t>(kKeptCommands));
  commands_.push_back(command);
  ++command_count_;
  // Muted and busy lines are recorded above but neither answered nor counted in answered_.
  if (muted()) return;
  // busy_reported_ limits the log to one line per busy spell; a delayed reply going out clears it.
  if (delayed_replies_.size() >= kMaxDelayedReplies) {
    if (!std::exchange(busy_reported_, true))
      log(command_name(command) + ": not answered: " + std::to_string(kMaxDelayedReplies) +
          " replies are waiting for their delay (commands go unanswered until one has gone out)");
    return;
  }
  ++answered_;

  // Echo on and off as V.250 has it, whatever the script answers.
  const std::string key = upper(command);
  // Compared uppercased, so "ate0" also turns the echo off; this line's own echo has already gone
  // out, and the change applies from the next character.
  if (key == "ATE" || key == "ATE0") echo_ = false;
  if (key == "ATE1") echo_ = true;

  // A line too long for the module is a command no rule takes.
  const std::optional<RuleMatch> match = overflow ? std::nullopt : choose_rule(command);
  if (!match) {
    // No rule takes the line: the script's default reply, or ERROR without one, paced by the
    // script alone.
    send_reply(command, profile().default_reply.value_or(Lines{"ERROR"}), {});
  } else {
    const Rule& rule = *match->rule;
    std::size_t sent = 0;
    // Success picks reply over failure_reply and is the only case in which the rule's flag is set;
    // sent feeds the expansion of the reply lines.
    const bool done = perform(rule.action, command, &*match, sent);
    if (done && !rule.set.empty()) flags_.insert(rule.set);
    Lines lines;
    for (const std::string& l : done ? rule.reply : rule.failure_reply) lines.push_back(expand(l, match->captures, sent));
    send_reply(command, std::move(lines), rule.pacing);
    // Set after send_reply has queued the reply, and send_reply does not check muted(), so this
    // last reply still goes out.
    if (done && rule.action == Action::Silence) silenced_ = true;
  }

  static const auto kUnsolicited = std::make_shared<const std::string>("sending an unsolicited line");
  // Unsolicited lines keyed to a command count follow the reply that brought answered_ to it.
  for (const Unsolicited& u : profile().unsolicited) {
    if (u.after_commands == answered_) send_unsolicited(u, kUnsolicited);
  }
}

// ---- the script -------------------------------------------------------------

std::optional<RuleMatch> Em310Model::choose_rule(const std::string& command) {
  // Rules are tried in script order; the first with uses left, whose when flag is set and unless
  // flag is not, and that match_rule accepts, wins, and only its use count grows.
  const auto& rules = profile().commands;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    const Rule& rule = rules[i];
    if (rule.times && rule_uses_[i] >= *rule.times) continue;
    if (!rule.when.empty() && !flags_.contains(rule.when)) continue;
    if (!rule.unless.empty() && flags_.contains(rule.unless)) continue;
    auto match = match_rule(rule, command);
    if (!match) continue;
    ++rule_uses_[i];
    return match;
  }
  return std::nullopt;
}

bool Em310Model::perform(Action action, const std::string& command, const RuleMatch* match, std::size_t& sent) {
  // rule is null only when no match is passed, as on the unsolicited close path; TcpOpen and
  // TcpSend require a match.
  const Rule* rule = match != nullptr ? match->rule : nullptr;
  switch (action) {
    case Action::None: return true;
    case Action::Silence: return true;  // takes effect once the reply is on its way
    case Action::TcpOpen:
      return tcp_open(command, expand(rule->address, match->captures), expand(rule->port, match->captures));
    case Action::TcpSend: return tcp_send(command, expand(rule->payload, match->captures), sent);
    case Action::TcpClose:
      if (!connection_.is_open()) {
        log(command_name(command) + ": no open connection to close");
        return false;
      }
      log(command_name(command) + ": connection to " + connection_.peer().to_string() + " closed");
      connection_.close();
      return true;
  }
  // Reached only for a value outside the enumerators.
  return false;
}

bool Em310Model::tcp_open(const std::string& command, const std::string& address_text, const std::string& port_text) {
  const std::string name = command_name(command);
  const auto address = parse_ipv4(address_text);
  unsigned port = 0;
  // The port must be all digits within 1..65535 and the address a strict dotted quad; otherwise
  // the open fails before any connection is tried.
  const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (!address || port_text.empty() || ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 ||
      port > 65535) {
    log(name + ": malformed destination");
    return false;
  }
  // One connection at a time: a second open fails and leaves the first open.
  if (connection_.is_open()) {
    log(name + ": a connection to " + connection_.peer().to_string() + " is already open");
    return false;
  }

  const Endpoint requested{*address, static_cast<std::uint16_t>(port)};
  Endpoint target = requested;
  if (!requested.is_loopback() || options_.redirect_loopback) target = options_.server;
  if (target != requested) {
    log(name + ": " + requested.to_string() + " mapped to " + target.to_string() +
        (requested.is_loopback() ? " (redirected)" : " (the bridge connects to loopback only)"));
  }
  std::string why;
  if (!connection_.connect(target, options_.network_timeout, why)) {
    tcp_failed(name + ": connection to " + target.to_string() + " failed: " + why);
    return false;
  }
  log(name + ": connected to " + target.to_string());
  return true;
}

bool Em310Model::tcp_send(const std::string& command, const std::string& hex, std::size_t& sent) {
  const std::string name = command_name(command);
  const auto payload = decode_hex(hex);
  if (!payload) {
    log(name + ": the payload is not an even number of hex digits");
    return false;
  }
  if (!connection_.is_open()) {
    log(name + ": no open connection");
    return false;
  }
  // Taken before send_all so that the failure line can still name the peer.
  const std::string peer = connection_.peer().to_string();
  std::string why;
  if (!connection_.send_all(*payload, why)) {
    tcp_failed(name + ": sending to " + peer + " failed (" + why + "); connection closed");
    return false;
  }
  // Only a complete send is counted, by the whole payload size.
  tcp_bytes_sent_ += payload->size();
  sent = payload->size();
  log(name + ": sent " + std::to_string(payload->size()) + " bytes to " + peer);
  return true;
}

// ---- sending ----------------------------------------------------------------

namespace {

// Idle line before the frame that starts at `index` of a reply of `size` bytes.
device::Picoseconds idle_before(std::size_t index, std::size_t size, const Pacing& pacing,
                                device::Picoseconds frame_time) {
  device::Picoseconds idle = 0;
  // With a byte rate, each frame but the first waits out the rest of its period: at 100 bytes per
  // second (10 ms) and a 1 ms frame, 9 ms of idle precede each later byte; a rate the line cannot
  // reach adds nothing.
  if (pacing.bytes_per_second && index > 0) {
    const device::Picoseconds period = device::kPicosecondsPerSecond / *pacing.bytes_per_second;
    if (period > frame_time) idle += period - frame_time;
  }
  if (pacing.pause_after_bytes && pacing.pause) {
    // The pause comes before the byte at index at, that is after at bytes; the middle marker means
    // half the reply's size.
    const std::size_t at = *pacing.pause_after_bytes == kPauseInTheMiddle ? size / 2 : *pacing.pause_after_bytes;
    if (index == at) idle += *pacing.pause;
  }
  return idle;
}

}  // namespace

// Every script setting that shapes a reply is applied here: the rule's pacing
// where it has one, the script's `replies` otherwise.
void Em310Model::send_reply(const std::string& command, Lines lines, const Pacing& rule_pacing) {
  const Profile& script = profile();
  // Starts from the script's reply pacing; each setting the rule gives overrides it, pause and
  // pause_after_bytes together.
  Pacing pacing = script.replies;
  if (rule_pacing.delay) pacing.delay = rule_pacing.delay;
  if (rule_pacing.pause_after_bytes) {
    pacing.pause_after_bytes = rule_pacing.pause_after_bytes;
    pacing.pause = rule_pacing.pause;
  }
  if (rule_pacing.bytes_per_second) pacing.bytes_per_second = rule_pacing.bytes_per_second;

  // Extra lines go before the last line: {"+CGMI: X", "OK"} with extra {"A"} gives +CGMI: X, A,
  // then OK.
  if (script.extra_lines && !lines.empty()) lines.insert(lines.end() - 1, script.extra_lines->begin(), script.extra_lines->end());
  std::string text;
  // Each line is framed as CR LF text CR LF; no lines means nothing is sent and nothing waits.
  for (const std::string& line : lines) text += "\r\n" + line + "\r\n";
  if (text.empty()) return;
  // A pause "in the middle" falls where inserted bytes go, ahead of them.
  const std::size_t middle = text.size() / 2;
  if (script.insert_in_middle) text.insert(middle, *script.insert_in_middle);
  // The marker becomes a byte index here, so idle_before does not halve the text lengthened by the
  // insertion.
  if (pacing.pause_after_bytes == kPauseInTheMiddle) pacing.pause_after_bytes = middle;

  auto activity = std::make_shared<const std::string>("replying to " + command);
  std::vector<TxItem> items;
  const device::Picoseconds frame_time = bit_time_ * device::kFrameBits;
  for (std::size_t i = 0; i < text.size(); ++i) {
    items.push_back({static_cast<std::uint8_t>(text[i]), idle_before(i, text.size(), pacing, frame_time), activity});
  }

  const device::Picoseconds delay = pacing.delay.value_or(0);
  if (delay == 0) {
    enqueue(std::move(items));
    return;
  }
  // std::list keeps this iterator valid while other waiting entries are erased, so the callback
  // removes exactly its own.
  const auto waiting = delayed_replies_.insert(delayed_replies_.end(), command);
  schedule(delay, [this, waiting, items = std::move(items)]() mutable {
    delayed_replies_.erase(waiting);
    busy_reported_ = false;
    enqueue(std::move(items));
  });
}

void Em310Model::send_unsolicited(const Unsolicited& u, const std::shared_ptr<const std::string>& activity) {
  if (muted()) return;
  std::vector<TxItem> items;
  for (const std::string& line : u.lines) {
    // Same CR LF framing as replies, but with no pacing or delay.
    for (const char c : "\r\n" + line + "\r\n") items.push_back({static_cast<std::uint8_t>(c), 0, activity});
  }
  enqueue(std::move(items));
  // Both actions follow the enqueue, so the line itself still goes out before the module falls
  // silent or closes.
  if (u.action == Action::Silence) silenced_ = true;
  if (u.action == Action::TcpClose) {
    std::size_t unused = 0;
    // A null match is accepted here because TcpClose does not read the rule.
    perform(Action::TcpClose, "unsolicited", nullptr, unused);
  }
}

void Em310Model::enqueue(std::vector<TxItem> items) {
  tx_queue_.insert(tx_queue_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  // While a frame or pause is in progress, the running transmit_next chain picks the new items up;
  // starting another would overlap frames.
  if (!tx_busy_) transmit_next();
}

// Frames go out one at a time, back to back: the next starts the instant the
// previous one's stop bit ends, unless an item asks for idle line first.
void Em310Model::transmit_next() {
  // Cleared first so that the flags describe only what this call starts; an empty queue ends the
  // chain until enqueue restarts it.
  tx_busy_ = false;
  tx_pausing_ = false;
  if (tx_queue_.empty()) {
    tx_activity_.reset();
    return;
  }
  TxItem& next = tx_queue_.front();
  tx_busy_ = true;
  tx_activity_ = next.activity;
  if (next.idle_before > 0) {
    tx_pausing_ = true;
    // Zeroed so that, when the pause ends, the same item goes out as a frame instead of pausing
    // again.
    const device::Picoseconds idle = std::exchange(next.idle_before, 0);
    schedule(idle, [this] { transmit_next(); });
    return;
  }
  const device::UartFrame frame{next.byte, bit_time_};
  tx_queue_.pop_front();
  line_.start_frame(frame);
  // The next call comes exactly when this frame ends, keeping frames back to back.
  schedule(device::frame_duration(frame), [this] { transmit_next(); });
}

std::string Em310Model::state() const {
  // Checked in priority order: transmitting, a delayed reply waiting, muted, a line part-received,
  // an open connection. During a reply's idle pause it gives "pausing while replying to AT+CGMI".
  if (tx_busy_ && tx_activity_) return (tx_pausing_ ? "pausing while " : "") + *tx_activity_;
  if (!delayed_replies_.empty()) return "about to reply to " + delayed_replies_.front();
  if (muted()) return "silent";
  if (!line_buffer_.empty()) return "receiving a command";
  if (connection_.is_open()) return "connected to " + connection_.peer().to_string();
  return "idle";
}

}  // namespace module
