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

// The extra line of the `long` profile: with it every reply exceeds 64 bytes.
constexpr std::string_view kLongLine =
    "%DIAG: padding 0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcdefghijklmnop";

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// V.250: a command line starts at "AT" (or "at"); whatever precedes it is ignored.
std::size_t find_prefix(std::string_view line) {
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(line[i])) == 'A' &&
        std::toupper(static_cast<unsigned char>(line[i + 1])) == 'T') {
      return i;
    }
  }
  return std::string_view::npos;
}

// Reads a double-quoted string at the front of `text`, consuming it.
std::optional<std::string_view> take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  const auto close = text.find('"', 1);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view value = text.substr(1, close - 1);
  text.remove_prefix(close + 1);
  return value;
}

bool take_comma(std::string_view& text) {
  if (text.empty() || text.front() != ',') return false;
  text.remove_prefix(1);
  return true;
}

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

}  // namespace

Em310Model::Em310Model(device::Scheduler& scheduler, LineOut& line, Em310Options options)
    : scheduler_(scheduler), line_(line), options_(std::move(options)), echo_(options_.profile.echo_at_power_up) {
  if (!options_.server.is_loopback()) {
    throw std::invalid_argument("module server " + options_.server.to_string() +
                                " is not on loopback (127.0.0.0/8)");
  }
  connection_.use_journal(options_.journal);
  if (options_.profile.banner_at) {
    schedule(*options_.profile.banner_at, [this] {
      if (muted()) return;
      auto activity = std::make_shared<const std::string>("sending its start-up banner");
      std::vector<TxItem> items;
      for (char c : kBanner) items.push_back({static_cast<std::uint8_t>(c), 0, activity});
      enqueue(std::move(items));
    });
  }
}

Em310Model::~Em310Model() {
  for (const auto id : pending_events_) scheduler_.cancel(id);
}

void Em310Model::schedule(device::Picoseconds delay, std::function<void()> action) {
  auto id = std::make_shared<device::Scheduler::EventId>();
  *id = scheduler_.after(delay, [this, id, action = std::move(action)] {
    pending_events_.erase(*id);
    action();
  });
  pending_events_.insert(*id);
}

void Em310Model::log(const std::string& line) const {
  if (options_.log) options_.log(line);
}

bool Em310Model::muted() const {
  return options_.profile.answered_commands && answered_ >= *options_.profile.answered_commands;
}

// ---- receiving --------------------------------------------------------------

void Em310Model::on_frame_from_device(const device::UartFrame& frame) {
  // A framing error or a wrong baud rate gives just a wrong character.
  const std::uint8_t c = device::sample_frame(frame, kBitTime).data;

  // An LF at the start of a line (in practice the one a DTE sends after each
  // CR) is dropped without echo: it precedes the next "AT" and so is no part
  // of any command. This keeps an echoed command and its reply together.
  if (c == kLf && line_buffer_.empty()) return;

  // The echo goes out the moment the character is in, ahead of the reply to it.
  if (echo_ && !muted()) {
    static const auto kEchoing = std::make_shared<const std::string>("echoing");
    enqueue({TxItem{c, 0, kEchoing}});
  }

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
  const std::string line = std::exchange(line_buffer_, {});
  const bool overflow = std::exchange(line_overflow_, false);
  const auto prefix = find_prefix(line);
  if (prefix == std::string::npos) return;  // no command on this line: ignored, no reply

  const std::string command = line.substr(prefix);
  commands_.push_back(command);
  if (muted()) return;
  ++answered_;

  Reply reply;
  if (overflow) {
    reply.result = "ERROR";
  } else {
    reply = execute(command);
  }
  send_reply(command, std::move(reply));
}

// ---- commands ---------------------------------------------------------------

Em310Model::Reply Em310Model::execute(std::string_view command) {
  struct Entry {
    std::string_view name;  // after "AT"; a trailing '=' takes arguments
    bool identification;    // answered normally even by the `error` profile
    Reply (Em310Model::*handler)(std::string_view args);
  };
  static constexpr Entry kCommands[] = {
      {"", true, &Em310Model::ok},
      {"E", true, &Em310Model::echo_off},
      {"E0", true, &Em310Model::echo_off},
      {"E1", true, &Em310Model::echo_on},
      {"+CGMI", true, &Em310Model::manufacturer},
      {"+CGMM", true, &Em310Model::model},
      {"+CGSN", true, &Em310Model::serial_number},
      {"+CIMI", true, &Em310Model::subscriber_identity},
      {"%IOMODE=", false, &Em310Model::setting},
      {"+CGDCONT=", false, &Em310Model::setting},
      {"%ETCPIP", false, &Em310Model::tcpip_login},
      {"%ETCPIP=", false, &Em310Model::tcpip_login},
      {"%ETCPIP?", false, &Em310Model::tcpip_status},
      {"%IPOPEN=", false, &Em310Model::ip_open},
      {"%IPSEND=", false, &Em310Model::ip_send},
  };

  const std::string_view body = command.substr(2);
  const std::string key = upper(body);
  for (const Entry& entry : kCommands) {
    const bool takes_args = !entry.name.empty() && entry.name.back() == '=';
    const bool match = takes_args ? key.starts_with(entry.name) : key == entry.name;
    if (!match) continue;
    if (options_.profile.refuse_after_identification && !entry.identification) break;
    return (this->*entry.handler)(body.substr(entry.name.size()));
  }
  Reply error;
  error.result = "ERROR";
  return error;
}

Em310Model::Reply Em310Model::ok(std::string_view) { return {}; }

Em310Model::Reply Em310Model::echo_off(std::string_view) {
  echo_ = false;
  return {};
}

Em310Model::Reply Em310Model::echo_on(std::string_view) {
  echo_ = true;
  return {};
}

Em310Model::Reply Em310Model::manufacturer(std::string_view) { return {{std::string(kManufacturer)}}; }
Em310Model::Reply Em310Model::model(std::string_view) { return {{std::string(kModel)}}; }
Em310Model::Reply Em310Model::serial_number(std::string_view) { return {{std::string(kImei)}}; }
Em310Model::Reply Em310Model::subscriber_identity(std::string_view) { return {{std::string(kImsi)}}; }

// Settings the model accepts without acting on them.
Em310Model::Reply Em310Model::setting(std::string_view args) {
  if (args.empty()) return {{}, "ERROR"};
  return {};
}

Em310Model::Reply Em310Model::tcpip_login(std::string_view) {
  tcpip_up_ = true;
  return {};
}

Em310Model::Reply Em310Model::tcpip_status(std::string_view) {
  return {{tcpip_up_ ? "%ETCPIP: 1,\"10.64.0.2\"" : "%ETCPIP: 0"}};
}

// "TCP","a.b.c.d",port
Em310Model::Reply Em310Model::ip_open(std::string_view args) {
  const Reply error{{}, "ERROR"};
  const auto protocol = take_quoted(args);
  if (!protocol || upper(*protocol) != "TCP" || !take_comma(args)) return error;
  const auto address_text = take_quoted(args);
  if (!address_text || !take_comma(args)) return error;
  const auto address = parse_ipv4(*address_text);
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(args.data(), args.data() + args.size(), port);
  if (!address || args.empty() || ec != std::errc{} || end != args.data() + args.size() || port == 0 ||
      port > 65535) {
    log("AT%IPOPEN: malformed destination");
    return error;
  }
  if (connection_.is_open()) {
    log("AT%IPOPEN: a connection to " + connection_.peer().to_string() + " is already open");
    return error;
  }

  const Endpoint requested{*address, static_cast<std::uint16_t>(port)};
  Endpoint target = requested;
  if (!requested.is_loopback() || options_.redirect_loopback) target = options_.server;
  if (target != requested) {
    log("AT%IPOPEN: " + requested.to_string() + " mapped to " + target.to_string() +
        (requested.is_loopback() ? " (redirected)" : " (the bridge connects to loopback only)"));
  }
  std::string why;
  if (!connection_.connect(target, options_.network_timeout, why)) {
    log("AT%IPOPEN: connection to " + target.to_string() + " failed: " + why);
    return error;
  }
  log("AT%IPOPEN: connected to " + target.to_string());
  return {{}, "CONNECT"};
}

// "hex digits"
Em310Model::Reply Em310Model::ip_send(std::string_view args) {
  const Reply error{{}, "ERROR"};
  const auto hex = take_quoted(args);
  const auto payload = hex && args.empty() ? decode_hex(*hex) : std::nullopt;
  if (!payload) {
    log("AT%IPSEND: the payload is not an even number of hex digits in quotes");
    return error;
  }
  if (!connection_.is_open()) {
    log("AT%IPSEND: no open connection");
    return error;
  }
  const std::string peer = connection_.peer().to_string();
  std::string why;
  if (!connection_.send_all(*payload, why)) {
    log("AT%IPSEND: sending to " + peer + " failed (" + why + "); connection closed");
    return error;
  }
  tcp_bytes_sent_ += payload->size();
  log("AT%IPSEND: sent " + std::to_string(payload->size()) + " bytes to " + peer);
  return {{"%IPSEND: " + std::to_string(payload->size())}};
}

// ---- sending ----------------------------------------------------------------

// Every profile knob that shapes a reply is applied here.
void Em310Model::send_reply(const std::string& command, Reply reply) {
  const Profile& profile = options_.profile;
  if (profile.long_replies) reply.info.emplace_back(kLongLine);

  std::string text;
  for (const std::string& line : reply.info) text += "\r\n" + line + "\r\n";
  text += "\r\n" + reply.result + "\r\n";
  const std::size_t middle = text.size() / 2;
  if (profile.nul_in_replies) text.insert(middle, 1, '\0');

  auto activity = std::make_shared<const std::string>("replying to " + command);
  std::vector<TxItem> items;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const device::Picoseconds idle = i == middle ? profile.pause_inside_reply : 0;
    items.push_back({static_cast<std::uint8_t>(text[i]), idle, activity});
  }

  if (profile.reply_delay == 0) {
    enqueue(std::move(items));
    return;
  }
  delayed_replies_.push_back(command);
  schedule(profile.reply_delay, [this, items = std::move(items)]() mutable {
    delayed_replies_.pop_front();
    enqueue(std::move(items));
  });
}

void Em310Model::enqueue(std::vector<TxItem> items) {
  tx_queue_.insert(tx_queue_.end(), std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
  if (!tx_busy_) transmit_next();
}

// Frames go out one at a time, back to back: the next starts the instant the
// previous one's stop bit ends, unless an item asks for idle line first.
void Em310Model::transmit_next() {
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
    const device::Picoseconds idle = std::exchange(next.idle_before, 0);
    schedule(idle, [this] { transmit_next(); });
    return;
  }
  const device::UartFrame frame{next.byte, kBitTime};
  tx_queue_.pop_front();
  line_.start_frame(frame);
  schedule(device::frame_duration(frame), [this] { transmit_next(); });
}

std::string Em310Model::state() const {
  if (tx_busy_ && tx_activity_) return (tx_pausing_ ? "pausing while " : "") + *tx_activity_;
  if (!delayed_replies_.empty()) return "about to reply to " + delayed_replies_.front();
  if (muted()) return "silent";
  if (!line_buffer_.empty()) return "receiving a command";
  if (connection_.is_open()) return "connected to " + connection_.peer().to_string();
  return "idle";
}

}  // namespace module
