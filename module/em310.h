// A model of the EM310 GPRS module as seen from its UART: it reads AT command
// lines at 9600 baud 8N1, echoes them until ATE0 (ATE1 turns the echo on
// again), and answers each line as its script says (module/script.h): the
// default profile answers in the V.250 style (`\r\n<text>\r\n`, final result
// codes OK / ERROR) and bridges AT%IPOPEN / AT%IPSEND to a real TCP connection
// on loopback; other profiles and scripts bend that to exercise the firmware.
//
// Simplifications: one command per line (no ';' concatenation), no S-register
// or verbose/numeric result settings, nothing received from the TCP peer is
// reported, and the default profile's %IPOPEN does not require the %ETCPIP
// login first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "device/scheduler.h"
#include "device/uart_line.h"
#include "module/endpoint.h"
#include "module/line_out.h"
#include "module/profile.h"
#include "module/tcp_client.h"
#include "module/tcp_journal.h"

namespace module {

inline constexpr std::uint64_t kBaud = 9600;
inline constexpr device::Picoseconds kBitTime = device::bit_time_for_baud(kBaud);
inline constexpr device::Picoseconds kFrameTime = kBitTime * device::kFrameBits;

// What the default profile (module/profiles/default.yaml) says about the module.
inline constexpr std::string_view kManufacturer = "Quillmoor Radio";
inline constexpr std::string_view kModel = "EM310 (simulated)";
inline constexpr std::string_view kImei = "004401870521636";  // 14 digits and a Luhn check digit
inline constexpr std::string_view kImsi = "001010000012345";  // test network MCC 001, MNC 01
inline constexpr std::size_t kMaxCommandLine = 256;  // longer lines answer ERROR

struct Em310Options {
  // The behaviour; empty: the default profile (read when the model is made).
  std::optional<Profile> profile;
  // Where AT%IPOPEN connects when the requested destination is not on loopback.
  // Must itself be on loopback.
  Endpoint server = kDefaultServer;
  // Also send loopback destinations to `server` (for tests and runs that use
  // another port than the one built into the firmware).
  bool redirect_loopback = false;
  // Wall-clock limit of a connect and of each write on the connection.
  std::chrono::milliseconds network_timeout{2000};
  // The line's rate (8N1): what the module sends at and samples with.
  std::uint64_t baud = kBaud;
  // Record and replay of the TCP bridge's outcomes (see TcpJournal); null: a plain connection.
  TcpJournal* journal = nullptr;
  // Receives mapping and connection events, one line each without newline.
  // Null: the events are dropped.
  std::function<void(std::string_view)> log;
};

class Em310Model final : public device::UartPeer {
 public:
  // Powers up now (a banner and unsolicited lines are timed from here).
  // Throws std::invalid_argument if `options.server` is not on loopback, and
  // ScriptError if it needs the default profile and cannot read it.
  Em310Model(device::Scheduler& scheduler, LineOut& line, Em310Options options = {});
  ~Em310Model() override;
  Em310Model(const Em310Model&) = delete;
  Em310Model& operator=(const Em310Model&) = delete;

  void on_frame_from_device(const device::UartFrame& frame) override;

  // What the module is doing now, for a progress line: "idle", "echoing",
  // "replying to AT+CGMI", "connected to 127.0.0.1:52130", "silent", ...
  std::string state() const;
  // The command lines received most recently (from their "AT" on, without
  // the CR), in order: at least the last kKeptCommands, so that a firmware
  // resending for hours does not grow the model's memory.
  static constexpr std::size_t kKeptCommands = 256;
  // Replies that may wait for their delay at once, like a module's command
  // queue: a command line that arrives while this many wait is recorded but
  // not answered (nor acted on), so that a firmware resending into a late
  // module does not grow the model's memory and time with the run.
  static constexpr std::size_t kMaxDelayedReplies = 64;
  const std::vector<std::string>& commands() const { return commands_; }
  std::size_t command_count() const { return command_count_; }  // all of them
  bool echo_on() const { return echo_; }
  bool connected() const { return connection_.is_open(); }
  // Payload bytes handed to TCP connections so far.
  std::size_t tcp_bytes_sent() const { return tcp_bytes_sent_; }
  // TCP actions that failed (a connection refused, a send that broke), and
  // what the last one said: "AT%IPOPEN: connection to 127.0.0.1:52130 failed: ...".
  std::size_t tcp_failures() const { return tcp_failures_; }
  const std::string& last_tcp_failure() const { return last_tcp_failure_; }
  const Profile& profile() const { return *options_.profile; }
  // How often each rule of profile().commands has answered a command.
  const std::vector<std::uint32_t>& rule_uses() const { return rule_uses_; }

 private:
  struct TxItem {
    std::uint8_t byte;
    device::Picoseconds idle_before;             // line left idle this long before the frame
    std::shared_ptr<const std::string> activity;  // what sending it means, for state()
  };

  bool muted() const;
  void complete_line();
  // The rule that answers `command` (null: the default reply), its captures.
  std::optional<RuleMatch> choose_rule(const std::string& command);
  // Carries out a rule's action; false if it failed. `sent`: bytes of a tcp-send.
  bool perform(Action action, const std::string& command, const RuleMatch* match, std::size_t& sent);
  bool tcp_open(const std::string& command, const std::string& address, const std::string& port);
  bool tcp_send(const std::string& command, const std::string& hex, std::size_t& sent);
  void send_reply(const std::string& command, Lines lines, const Pacing& pacing);
  void send_unsolicited(const Unsolicited& u, const std::shared_ptr<const std::string>& activity);
  void enqueue(std::vector<TxItem> items);
  void transmit_next();

  void log(const std::string& line) const;
  void tcp_failed(const std::string& line);  // logs and counts it
  void schedule(device::Picoseconds delay, std::function<void()> action);

  device::Scheduler& scheduler_;
  LineOut& line_;
  Em310Options options_;

  bool echo_;
  std::string line_buffer_;
  bool line_overflow_ = false;
  std::vector<std::string> commands_;
  std::size_t command_count_ = 0;
  std::uint32_t answered_ = 0;
  bool silenced_ = false;                 // by a `silence` action
  std::vector<std::uint32_t> rule_uses_;  // per rule of the script
  std::set<std::string> flags_;
  TcpClient connection_;
  std::size_t tcp_bytes_sent_ = 0;
  std::size_t tcp_failures_ = 0;
  std::string last_tcp_failure_;

  std::deque<TxItem> tx_queue_;
  bool tx_busy_ = false;      // a frame or an idle pause is in progress
  bool tx_pausing_ = false;   // ... an idle pause
  std::shared_ptr<const std::string> tx_activity_;
  std::list<std::string> delayed_replies_;  // commands whose reply waits for its delay
  bool busy_reported_ = false;              // the log said that commands go unanswered

  std::set<device::Scheduler::EventId> pending_events_;
  device::Picoseconds bit_time_;
};

}  // namespace module
