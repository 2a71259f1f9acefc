// A model of the EM310 GPRS module as seen from its UART: it reads AT command
// lines at 9600 baud 8N1, echoes them until ATE0, answers in the V.250 style
// (`\r\n<text>\r\n`, final result codes OK / ERROR) and bridges AT%IPOPEN /
// AT%IPSEND to a real TCP connection on loopback. Its behaviour can be bent by
// a Profile (late, split, silent, ... replies) to exercise the firmware.
//
// Simplifications: one command per line (no ';' concatenation), no S-register
// or verbose/numeric result settings, nothing received from the TCP peer is
// reported, and %IPOPEN does not require the %ETCPIP login first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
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

// What the module says about itself.
inline constexpr std::string_view kManufacturer = "Quillmoor Radio";
inline constexpr std::string_view kModel = "EM310 (simulated)";
inline constexpr std::string_view kImei = "004401870521636";  // 14 digits and a Luhn check digit
inline constexpr std::string_view kImsi = "001010000012345";  // test network MCC 001, MNC 01
inline constexpr std::string_view kBanner = "\r\nMODEM READY\r\n";
inline constexpr std::size_t kMaxCommandLine = 256;  // longer lines answer ERROR

struct Em310Options {
  Profile profile;
  // Where AT%IPOPEN connects when the requested destination is not on loopback.
  // Must itself be on loopback.
  Endpoint server = kDefaultServer;
  // Also send loopback destinations to `server` (for tests and runs that use
  // another port than the one built into the firmware).
  bool redirect_loopback = false;
  // Wall-clock limit of a connect and of each write on the connection.
  std::chrono::milliseconds network_timeout{2000};
  // Record and replay of the TCP bridge's outcomes (see TcpJournal); null: a plain connection.
  TcpJournal* journal = nullptr;
  // Receives mapping and connection events, one line each without newline.
  // Null: the events are dropped.
  std::function<void(std::string_view)> log;
};

class Em310Model final : public device::UartPeer {
 public:
  // Powers up now (the banner of a `banner:MS` profile is timed from here).
  // Throws std::invalid_argument if `options.server` is not on loopback.
  Em310Model(device::Scheduler& scheduler, LineOut& line, Em310Options options = {});
  ~Em310Model() override;
  Em310Model(const Em310Model&) = delete;
  Em310Model& operator=(const Em310Model&) = delete;

  void on_frame_from_device(const device::UartFrame& frame) override;

  // What the module is doing now, for a progress line: "idle", "echoing",
  // "replying to AT+CGMI", "connected to 127.0.0.1:52130", "silent", ...
  std::string state() const;
  // Command lines received (from their "AT" on, without the CR), in order.
  const std::vector<std::string>& commands() const { return commands_; }
  std::size_t command_count() const { return commands_.size(); }
  bool echo_on() const { return echo_; }
  bool connected() const { return connection_.is_open(); }
  // Payload bytes handed to TCP connections so far.
  std::size_t tcp_bytes_sent() const { return tcp_bytes_sent_; }
  const Profile& profile() const { return options_.profile; }

 private:
  struct Reply {
    std::vector<std::string> info;  // information lines
    std::string result = "OK";      // final result code
  };
  struct TxItem {
    std::uint8_t byte;
    device::Picoseconds idle_before;             // line left idle this long before the frame
    std::shared_ptr<const std::string> activity;  // what sending it means, for state()
  };

  bool muted() const;
  void complete_line();
  Reply execute(std::string_view command);
  void send_reply(const std::string& command, Reply reply);
  void enqueue(std::vector<TxItem> items);
  void transmit_next();

  // Command handlers; `args` is the text after the command name.
  Reply ok(std::string_view args);
  Reply echo_off(std::string_view args);
  Reply echo_on(std::string_view args);
  Reply manufacturer(std::string_view args);
  Reply model(std::string_view args);
  Reply serial_number(std::string_view args);
  Reply subscriber_identity(std::string_view args);
  Reply setting(std::string_view args);
  Reply tcpip_login(std::string_view args);
  Reply tcpip_status(std::string_view args);
  Reply ip_open(std::string_view args);
  Reply ip_send(std::string_view args);

  void log(const std::string& line) const;
  void schedule(device::Picoseconds delay, std::function<void()> action);

  device::Scheduler& scheduler_;
  LineOut& line_;
  Em310Options options_;

  bool echo_;
  std::string line_buffer_;
  bool line_overflow_ = false;
  std::vector<std::string> commands_;
  std::uint32_t answered_ = 0;
  bool tcpip_up_ = false;
  TcpClient connection_;
  std::size_t tcp_bytes_sent_ = 0;

  std::deque<TxItem> tx_queue_;
  bool tx_busy_ = false;      // a frame or an idle pause is in progress
  bool tx_pausing_ = false;   // ... an idle pause
  std::shared_ptr<const std::string> tx_activity_;
  std::deque<std::string> delayed_replies_;  // commands whose reply waits (late profile)

  std::set<device::Scheduler::EventId> pending_events_;
};

}  // namespace module
