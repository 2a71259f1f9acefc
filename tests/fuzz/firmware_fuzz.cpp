// Fuzz target: the firmware on the host, driven through the device model.
//
// The input is a schedule of bytes and idle gaps on the two serial lines
// (console into USART1, module into USART2), an optional module answer sent
// after every line the firmware ends with LF, and a list of firmware pieces to
// run one after the other, each under a short virtual-time deadline. Input
// format: a sequence of operations, each a byte `op` (kind = op >> 5,
// arg = op & 31) with its operands:
//   0, 7  module bytes: arg + 1 bytes follow, sent back to back
//   1     module line idle for gap(arg)
//   2     console bytes: arg + 1 bytes follow
//   3     console line idle for gap(arg)
//   4     run piece arg % kPieceCount for (next byte + 1) x 0.5 ms
//   5     module answer: arg bytes follow (0: no answer)
//   6     the core idles for (arg + 1) x 0.5 ms, serving interrupts
// gap(arg) = (arg + 1)^2 x 50 us, up to about 51 ms.
//
// Checked at every run of either receive handler, after every piece and at the end:
// - no sanitizer report and no fault of the host board;
// - USART_RX_STA and USART2_RX_STA hold only values the design allows, and each
//   handler run moves them (and stores into the buffers) exactly as the line
//   receiver and the modem receiver are specified to;
// - nothing outside the four buffers and their status bytes changes;
// - the bytes the modem handler takes are a subsequence of what the module sent;
//   what the console shows, without the firmware's own send notice, is a
//   subsequence of those taken since the last clear, each written after it was
//   taken. The harness itself loosens this in two places (see
//   check_console_echoes_module): a piece cut short by its deadline leaves its
//   reply in the buffer for the next piece to echo again, and an idle piece can
//   let more than 64 bytes in, so that the buffer wraps before it is echoed.
//   The firmware's own flow does neither.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "GPRS/GPRS.h"
#include "device/nvic.h"
#include "device/stm32f103.h"
#include "device/uart_line.h"
#include "device/usart.h"
#include "fuzz_support.h"
#include "port/host/board.h"
#include "support/firmware_ram.h"
#include "system/delay/delay.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

int firmware_main();  // the firmware's main, renamed in the host build

namespace {

using device::Picoseconds;
using port::host::RunEnd;

constexpr Picoseconds kBitTime = device::bit_time_for_baud(9600);
constexpr Picoseconds kFrameTime = kBitTime * device::kFrameBits;
constexpr Picoseconds kPieceUnit = device::microseconds(500);
// Virtual time all pieces of one input may take together: keeps one execution
// in the milliseconds of host time (a reply wait without reply polls ~18 million
// times a second of virtual time).
constexpr Picoseconds kTotalBudget = device::milliseconds(300);
constexpr std::uint32_t kUsart1Dr = 0x40013804;
constexpr std::uint32_t kUsart2Dr = 0x40004404;
const std::string kNotice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";
const std::string kSendCommand = "AT%IPSEND=\"313233\"\r\n";

// ---- the firmware's RAM ------------------------------------------------------

// The firmware's globals other than the two receive buffers and their status bytes.
struct OtherGlobals {
  std::array<u8, sizeof buffer> buffer_bytes{};
  std::array<u8, sizeof GPRS_BUF> gprs_buf{};
  u8 us = 0;
  u16 ms = 0;
  int handle = 0;

  static OtherGlobals now() {
    OtherGlobals g;
    std::memcpy(g.buffer_bytes.data(), buffer, sizeof buffer);
    std::memcpy(g.gprs_buf.data(), GPRS_BUF, sizeof GPRS_BUF);
    g.us = fac_us;
    g.ms = fac_ms;
    g.handle = __stdout.handle;
    return g;
  }
  bool operator==(const OtherGlobals&) const = default;
};

bool console_status_allowed(u8 status) {
  // Bit 7 (line complete) only ever comes with bit 6 (CR seen).
  return (status & 0xC0) != 0x80;
}

void check_status_bytes(const char* when) {
  FUZZ_CHECK(console_status_allowed(USART_RX_STA.raw),
             std::string("USART_RX_STA = ") + std::to_string(USART_RX_STA.raw) + " " + when);
  FUZZ_CHECK(USART2_RX_STA.raw < 64, std::string("USART2_RX_STA = ") + std::to_string(USART2_RX_STA.raw) + " " + when);
}

// ---- the two peers -----------------------------------------------------------

struct TimedByte {
  Picoseconds time;  // when its frame starts (earliest start) or ended
  std::uint8_t byte;
};

// A 9600-baud 8N1 peer on one USART: sends its scheduled bytes (each no earlier
// than its time, never two at once), optionally answers every LF it receives,
// and records both directions.
class LinePeer final : public device::UartPeer {
 public:
  LinePeer(device::Scheduler& scheduler, device::Usart& usart) : scheduler_(scheduler), usart_(usart) {
    usart_.attach_peer(this);
  }
  ~LinePeer() override {
    usart_.attach_peer(nullptr);
    if (wake_event_ != 0) scheduler_.cancel(wake_event_);
    if (done_event_ != 0) scheduler_.cancel(done_event_);
  }
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  void schedule(std::vector<TimedByte> bytes) {
    scheduled_.assign(bytes.begin(), bytes.end());
    start_next();
  }
  void set_answer(std::string answer) { answer_ = std::move(answer); }

  void on_frame_from_device(const device::UartFrame& frame) override {
    const auto byte = device::sample_frame(frame, kBitTime).data;
    from_device_.push_back({scheduler_.now() - device::frame_duration(frame), byte});
    if (byte == '\n' && !answer_.empty()) {
      answers_.insert(answers_.end(), answer_.begin(), answer_.end());
      start_next();
    }
  }

  // Frames the device sent, with the time each started.
  const std::vector<TimedByte>& from_device() const { return from_device_; }
  // Frames this peer sent, with the time each had been taken by the device.
  const std::vector<TimedByte>& to_device() const { return to_device_; }

 private:
  void start_next() {
    if (sending_) return;
    std::uint8_t byte = 0;
    if (!answers_.empty()) {
      byte = answers_.front();
      answers_.pop_front();
    } else if (!scheduled_.empty()) {
      const Picoseconds due = scheduled_.front().time;
      if (due > scheduler_.now()) {
        if (wake_event_ == 0) {
          wake_event_ = scheduler_.at(due, [this] {
            wake_event_ = 0;
            start_next();
          });
        }
        return;
      }
      byte = scheduled_.front().byte;
      scheduled_.pop_front();
    } else {
      return;
    }
    sending_ = true;
    const device::UartFrame frame{byte, kBitTime};
    usart_.start_receive(frame);
    done_event_ = scheduler_.after(device::frame_duration(frame), [this, byte] {
      done_event_ = 0;
      sending_ = false;
      to_device_.push_back({scheduler_.now(), byte});
      start_next();
    });
  }

  device::Scheduler& scheduler_;
  device::Usart& usart_;
  std::deque<TimedByte> scheduled_;
  std::deque<std::uint8_t> answers_;
  std::string answer_;
  bool sending_ = false;
  device::Scheduler::EventId wake_event_ = 0;
  device::Scheduler::EventId done_event_ = 0;
  std::vector<TimedByte> from_device_;
  std::vector<TimedByte> to_device_;
};

// ---- receive handlers under watch ---------------------------------------------

// Set while one of the receive handlers runs; the bus observer records whether
// it read its port's data register, and what.
struct HandlerWatch {
  port::host::Board* board = nullptr;
  std::uint32_t data_register = 0;  // 0: no handler running
  bool data_read = false;
  std::uint8_t data = 0;
};
HandlerWatch watch;
// What the modem receive handler did, for the console check.
struct ModemLog {
  enum class Kind { Clear, Overwrite };
  struct Event {
    Picoseconds time;
    Kind kind;
    std::size_t position;  // in `taken`: the first byte after the clear, or the byte that overwrote
  };
  std::vector<TimedByte> taken;  // every byte the handler took from the port, in order
  std::vector<Event> events;     // in time order
  u8 count_at_exit = 0;
  std::size_t since_clear = 0;

  // Only the main flow's clear writes the count outside the handler: a count
  // other than the one the handler left means the buffer was cleared since.
  // (A clear that finds the count at 0 after a wrap goes unseen; that only
  // makes the check below more lenient.)
  void entered(Picoseconds now, u8 count) {
    if (count == count_at_exit) return;
    events.push_back({now, Kind::Clear, taken.size()});
    since_clear = 0;
  }
  void took(Picoseconds now, std::uint8_t byte) {
    // The 65th byte since the clear lands on a slot the echo may not have read.
    if (since_clear >= 64) events.push_back({now, Kind::Overwrite, taken.size()});
    ++since_clear;
    taken.push_back({now, byte});
  }
  void left(u8 count) { count_at_exit = count; }
};
ModemLog* modem_log = nullptr;  // owned by the execution in progress

// Every write of the console's data register, with its time: a frame on the
// console line carries the byte last written before it started.
std::vector<Picoseconds>* console_writes = nullptr;  // owned by the execution in progress

void on_bus_access(const device::BusAccess& access) {
  if (access.write && access.ok && access.address == kUsart1Dr) console_writes->push_back(access.time);
  if (watch.data_register == 0 || access.write || !access.ok || access.address != watch.data_register) return;
  watch.data_read = true;
  watch.data = static_cast<std::uint8_t>(access.value);
}

template <std::size_t N>
std::array<u8, N> raw_copy(const vu8 (&bytes)[N]) {
  std::array<u8, N> out{};
  for (std::size_t i = 0; i < N; ++i) out[i] = bytes[i].raw;
  return out;
}

// The console line receiver: status and buffer after one byte.
void expect_console_step(u8 before, const std::array<u8, 64>& buf_before, std::uint8_t byte) {
  u8 status = before;
  std::array<u8, 64> buf = buf_before;
  if (before & 0x80) {
    // a complete line is final: the byte is dropped
  } else if (before & 0x40) {
    status = byte == '\n' ? static_cast<u8>(before | 0x80) : u8{0};
  } else if (byte == '\r') {
    status = static_cast<u8>(before | 0x40);
  } else {
    buf[before & 0x3F] = byte;
    status = (before & 0x3F) + 1 > 63 ? u8{0} : static_cast<u8>((before & 0x3F) + 1);
  }
  FUZZ_CHECK(USART_RX_STA.raw == status, "USART1_IRQHandler: status " + std::to_string(before) + " and byte " +
                                             std::to_string(byte) + " gave " + std::to_string(USART_RX_STA.raw) +
                                             ", expected " + std::to_string(status));
  FUZZ_CHECK(raw_copy(USART_RX_BUF) == buf, "USART1_IRQHandler stored into USART_RX_BUF other than expected");
}

void watched_usart1_handler() {
  check_status_bytes("on entry to USART1_IRQHandler");
  const u8 before = USART_RX_STA.raw;
  const auto buf_before = raw_copy(USART_RX_BUF);
  const auto modem_before = raw_copy(USART2_RX_BUF);
  const u8 modem_status = USART2_RX_STA.raw;
  watch = {watch.board, kUsart1Dr, false, 0};
  USART1_IRQHandler();
  const HandlerWatch seen = watch;
  watch.data_register = 0;
  check_status_bytes("after USART1_IRQHandler");
  if (seen.data_read) {
    expect_console_step(before, buf_before, seen.data);
  } else {
    FUZZ_CHECK(USART_RX_STA.raw == before && raw_copy(USART_RX_BUF) == buf_before,
               "USART1_IRQHandler changed its line without reading a byte");
  }
  FUZZ_CHECK(USART2_RX_STA.raw == modem_status && raw_copy(USART2_RX_BUF) == modem_before,
             "USART1_IRQHandler changed the modem buffer");
}

void watched_usart2_handler() {
  check_status_bytes("on entry to USART2_IRQHandler");
  const u8 before = USART2_RX_STA.raw;
  modem_log->entered(watch.board->now(), before);
  const auto buf_before = raw_copy(USART2_RX_BUF);
  const auto console_before = raw_copy(USART_RX_BUF);
  const u8 console_status = USART_RX_STA.raw;
  watch = {watch.board, kUsart2Dr, false, 0};
  USART2_IRQHandler();
  const HandlerWatch seen = watch;
  watch.data_register = 0;
  check_status_bytes("after USART2_IRQHandler");
  auto expected = buf_before;
  u8 expected_status = before;
  if (seen.data_read) {
    modem_log->took(seen.board->now(), seen.data);
    expected[before] = seen.data;
    expected_status = static_cast<u8>((before + 1) % 64);
  }
  FUZZ_CHECK(USART2_RX_STA.raw == expected_status, "USART2_IRQHandler: count " + std::to_string(before) + " became " +
                                                       std::to_string(USART2_RX_STA.raw) + ", expected " +
                                                       std::to_string(expected_status));
  FUZZ_CHECK(raw_copy(USART2_RX_BUF) == expected, "USART2_IRQHandler stored into USART2_RX_BUF other than expected");
  FUZZ_CHECK(USART_RX_STA.raw == console_status && raw_copy(USART_RX_BUF) == console_before,
             "USART2_IRQHandler changed the console buffer");
  modem_log->left(USART2_RX_STA.raw);
}

// A deadline can end a run inside a handler; account for what it had done.
void handler_cut_short() {
  if (watch.data_register == kUsart2Dr) {
    if (watch.data_read) modem_log->took(watch.board->now(), watch.data);
    modem_log->left(USART2_RX_STA.raw);
  }
  watch.data_register = 0;
}

// ---- the pieces ----------------------------------------------------------------

enum Piece : unsigned {
  kIdle,
  kTestUsart2,
  kWaitUsart2,
  kEm310Init,
  kGprsInit,
  kTcpipConnect,
  kTcpipSend,
  kGprsTransfer,
  kUart2Init,
  kEm310InitIo,
  kMain,  // only as the first piece: main starts from reset
  kPieceCount,
};

void (*const kPieceEntry[kPieceCount])() = {
    nullptr,        test_usart2,  wait_usart2,  em310_init,
    GPRS_init,      TCPIP_connect, TCPIP_send,  GPRS_TRANSFER,
    [] { uart2_init(36, 9600); }, em310_initIO, [] { firmware_main(); },
};

struct Step {
  Piece piece;
  Picoseconds budget;
};

struct Program {
  std::vector<TimedByte> console;  // offsets from the start of the first piece
  std::vector<TimedByte> modem;
  std::string answer;
  std::vector<Step> steps;
};

Picoseconds gap(unsigned arg) { return static_cast<Picoseconds>(arg + 1) * (arg + 1) * device::microseconds(50); }

Program decode(fuzz::InputReader& in) {
  Program p;
  Picoseconds console_at = 0;
  Picoseconds modem_at = 0;
  auto add_bytes = [&](std::vector<TimedByte>& line, Picoseconds& at, std::size_t count) {
    for (const char c : in.bytes(count)) {
      line.push_back({at, static_cast<std::uint8_t>(c)});
      at += kFrameTime;
    }
  };
  while (!in.empty()) {
    const std::uint8_t op = in.byte();
    const unsigned arg = op & 31u;
    switch (op >> 5) {
      case 0:
      case 7: add_bytes(p.modem, modem_at, arg + 1); break;
      case 1: modem_at += gap(arg); break;
      case 2: add_bytes(p.console, console_at, arg + 1); break;
      case 3: console_at += gap(arg); break;
      case 4: {
        auto piece = static_cast<Piece>(arg % kPieceCount);
        if (piece == kMain && !p.steps.empty()) piece = kIdle;
        p.steps.push_back({piece, (in.byte() + Picoseconds{1}) * kPieceUnit});
        break;
      }
      case 5: p.answer = in.bytes(arg); break;
      case 6: p.steps.push_back({kIdle, (arg + Picoseconds{1}) * kPieceUnit}); break;
    }
  }
  return p;
}

// ---- the console check -----------------------------------------------------------

struct RunSpan {
  Picoseconds start, end;
  // A run cut short by its deadline leaves the reply collected so far in the
  // buffer, and the next piece echoes it again: from then on the echo may go
  // back to any of the last 64 bytes taken.
  bool cut = false;
  std::size_t taken_at_end = 0;
};

// The console bytes that are the firmware's send notice: those written after
// the last byte of a complete send command, within the same run, matching the
// notice from its first byte on (a deadline may have cut it short).
std::vector<bool> notice_bytes(const std::vector<TimedByte>& console, const std::vector<Picoseconds>& written,
                               const std::vector<TimedByte>& modem_out, const std::vector<RunSpan>& runs) {
  std::vector<bool> is_notice(console.size(), false);
  std::string sent;
  for (const auto& b : modem_out) sent.push_back(static_cast<char>(b.byte));
  for (auto pos = sent.find(kSendCommand); pos != std::string::npos; pos = sent.find(kSendCommand, pos + 1)) {
    const std::size_t last = pos + kSendCommand.size() - 1;
    // The LF ended one frame after it started; the notice is written only then.
    const Picoseconds lf_end = modem_out[last].time + kFrameTime;
    Picoseconds run_end = 0;
    for (const auto& r : runs)
      if (lf_end >= r.start && lf_end <= r.end) run_end = r.end;
    std::size_t matched = 0;
    for (std::size_t i = 0; i < console.size() && matched < kNotice.size(); ++i) {
      if (written[i] < lf_end) continue;
      if (written[i] > run_end || console[i].byte != static_cast<std::uint8_t>(kNotice[matched])) break;
      is_notice[i] = true;
      ++matched;
    }
  }
  return is_notice;
}

// Greedy earliest match of `wanted` in `source` from `next` on, taking only
// bytes of `source` no later than `time`; false if there is none.
bool match_next(const std::vector<TimedByte>& source, std::size_t& next, std::uint8_t wanted, Picoseconds time) {
  while (next < source.size() && source[next].time <= time && source[next].byte != wanted) ++next;
  if (next >= source.size() || source[next].time > time) return false;
  ++next;
  return true;
}

std::string text_of(const std::vector<TimedByte>& bytes) {
  std::string out;
  for (const auto& b : bytes) out.push_back(static_cast<char>(b.byte));
  return fuzz::printable(out);
}

void check_console_echoes_module(const LinePeer& console, const LinePeer& modem, const std::vector<RunSpan>& runs) {
  const ModemLog& log = *modem_log;
  const auto& taken = log.taken;
  const auto& sent = modem.to_device();
  // What the receive handler took is what the module sent, less what the port dropped.
  std::size_t next = 0;
  for (const auto& b : taken) {
    FUZZ_CHECK(match_next(sent, next, b.byte, b.time),
               "USART2_IRQHandler took a byte the module did not send\n  taken: " + text_of(taken) +
                   "\n  sent:  " + text_of(sent));
  }
  // The console shows taken bytes in the order they came, and the send notice.
  // Bytes taken before a clear are never shown after it. Two things loosen the
  // order: a run cut short by its deadline (the next piece echoes the buffer
  // again from its start, at most 64 bytes back) and a buffer that wrapped
  // before the echo read it (it then holds newer bytes below older ones).
  const auto& shown = console.from_device();
  // When each console byte was written: the last write before its frame started.
  std::vector<Picoseconds> written(shown.size());
  std::size_t w = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    while (w < console_writes->size() && (*console_writes)[w] <= shown[i].time) ++w;
    FUZZ_CHECK(w > 0, "a byte on the console line that the firmware never wrote");
    written[i] = (*console_writes)[w - 1];
  }
  const auto is_notice = notice_bytes(shown, written, modem.from_device(), runs);
  next = 0;
  std::size_t floor = 0;  // the first byte taken since the last clear
  bool wrapped = false;
  std::size_t run = 0, event = 0;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    const Picoseconds t = written[i];
    // Apply what happened before this byte was written, in time order.
    for (;;) {
      const bool run_due = run < runs.size() && runs[run].end < t;
      const bool event_due = event < log.events.size() && log.events[event].time <= t;
      if (!run_due && !event_due) break;
      if (event_due && (!run_due || log.events[event].time <= runs[run].end)) {
        const auto& e = log.events[event++];
        if (e.kind == ModemLog::Kind::Clear) {
          floor = e.position;
          next = std::max(next, floor);
          wrapped = false;
        } else {
          wrapped = true;
        }
      } else {
        const auto& r = runs[run++];
        if (r.cut) next = std::min(next, std::max(floor, r.taken_at_end - std::min<std::size_t>(r.taken_at_end, 64)));
      }
    }
    if (is_notice[i]) continue;
    bool ok = false;
    if (wrapped) {
      for (std::size_t j = floor; j < taken.size() && taken[j].time <= t && !ok; ++j) ok = taken[j].byte == shown[i].byte;
    } else {
      ok = match_next(taken, next, shown[i].byte, t);
    }
    FUZZ_CHECK(ok, "console byte " + std::to_string(i) + " (" + std::to_string(shown[i].byte) +
                       ") is not a byte the module sent, in order, since the last clear\n  console: " +
                       text_of(shown) + "\n  taken:   " + text_of(taken));
  }
}

// ---- one execution ---------------------------------------------------------------

void check_run_end(const port::host::Board& board, RunEnd end, const char* what) {
  FUZZ_CHECK(end != RunEnd::Fault, std::string(what) + ": fault: " + board.fault());
  FUZZ_CHECK(end != RunEnd::Standby, std::string(what) + " entered standby");
}

void run_program(const Program& program) {
  port::host::Board board;
  LinePeer console(board.device().scheduler(), board.device().usart1());
  LinePeer modem(board.device().scheduler(), board.device().usart2());
  modem.set_answer(program.answer);
  reset_firmware_ram();
  ModemLog log;
  modem_log = &log;
  std::vector<Picoseconds> writes;
  console_writes = &writes;
  watch = {&board, 0, false, 0};
  board.device().on_access(on_bus_access);
  board.set_handler(device::kIrqUsart1, watched_usart1_handler);
  board.set_handler(device::kIrqUsart2, watched_usart2_handler);

  // Without main, the pieces start from the state main reaches before it waits
  // for the operator: clocks, delays and the console port set up.
  const bool from_main = !program.steps.empty() && program.steps.front().piece == kMain;
  if (!from_main) {
    const RunEnd end = board.run(
        [] {
          Stm32_Clock_Init(9);
          delay_init(72);
          uart_init(72, 9600);
        },
        board.now() + device::milliseconds(10));
    FUZZ_CHECK(end == RunEnd::Returned, std::string("set-up ended: ") + port::host::to_string(end));
  }
  OtherGlobals expected = OtherGlobals::now();
  const Picoseconds t0 = board.now();
  auto shifted = [t0](std::vector<TimedByte> bytes) {
    for (auto& b : bytes) b.time += t0;
    return bytes;
  };
  console.schedule(shifted(program.console));
  modem.schedule(shifted(program.modem));

  std::vector<RunSpan> runs;
  // FIRMWARE_FUZZ_TRACE=1: what each piece did and what crossed the lines.
  static const bool trace = std::getenv("FIRMWARE_FUZZ_TRACE") != nullptr;
  const Picoseconds stop = t0 + kTotalBudget;
  for (const Step& step : program.steps) {
    if (board.now() >= stop) break;
    const Picoseconds deadline = std::min(board.now() + step.budget, stop);
    const Picoseconds start = board.now();
    RunEnd end;
    if (step.piece == kIdle) {
      end = board.idle_until(deadline);
    } else {
      end = board.run(kPieceEntry[step.piece], deadline);
    }
    handler_cut_short();
    runs.push_back({start, board.now(), end == RunEnd::Deadline, log.taken.size()});
    if (trace) std::fprintf(stderr, "piece %u: %s after %llu us\n", static_cast<unsigned>(step.piece),
                            port::host::to_string(end), static_cast<unsigned long long>((board.now() - start) / 1000000));
    check_run_end(board, end, "a piece");
    check_status_bytes("after a piece");
    if (step.piece == kMain) {
      // main sets the delay factors for 72 MHz once it is past its clock set-up.
      OtherGlobals with_delays = expected;
      with_delays.us = 9;
      with_delays.ms = 9000;
      const OtherGlobals actual = OtherGlobals::now();
      FUZZ_CHECK(actual == expected || actual == with_delays, "main changed a global outside the receive buffers");
      expected = actual;
    } else {
      FUZZ_CHECK(OtherGlobals::now() == expected, "a global outside the receive buffers changed");
    }
  }
  if (trace) {
    std::fprintf(stderr, "to the module:   %s\nfrom the module: %s\nconsole shows:   %s\n",
                 text_of(modem.from_device()).c_str(), text_of(modem.to_device()).c_str(),
                 text_of(console.from_device()).c_str());
  }
  if (trace) {
    for (const auto& e : log.events)
      std::fprintf(stderr, "%s at %llu us, byte %zu\n", e.kind == ModemLog::Kind::Clear ? "clear" : "overwrite",
                   static_cast<unsigned long long>(e.time / 1000000), e.position);
    for (const auto& r : runs)
      std::fprintf(stderr, "run %llu..%llu us%s, %zu taken\n", static_cast<unsigned long long>(r.start / 1000000),
                   static_cast<unsigned long long>(r.end / 1000000), r.cut ? " cut" : "", r.taken_at_end);
    for (std::size_t i = 0; i < log.taken.size(); ++i)
      std::fprintf(stderr, "taken %zu: %02X at %llu us\n", i, log.taken[i].byte,
                   static_cast<unsigned long long>(log.taken[i].time / 1000000));
    for (std::size_t i = 0; i < console.from_device().size(); ++i)
      std::fprintf(stderr, "shown %zu: %02X at %llu us\n", i, console.from_device()[i].byte,
                   static_cast<unsigned long long>(console.from_device()[i].time / 1000000));
  }
  check_console_echoes_module(console, modem, runs);
  board.device().on_access(nullptr);
  modem_log = nullptr;
  console_writes = nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::InputReader in(data, size);
  run_program(decode(in));
  return 0;
}
