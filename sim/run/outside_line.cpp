/*
 * Connects USARTs to outside lines. nearest_standard_rate maps a programmed baud onto a fixed
 * table. LineInput checks a line every interval, replaying logged checks first and logging new
 * reads. LinePort stands in for a peer on a USART: it follows the firmware's rate and sends queued
 * bytes one frame at a time.
 */
#include "sim/run/outside_line.h"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace sim {

StandardRate nearest_standard_rate(std::uint64_t baud) {
  static constexpr std::uint64_t kRates[] = {
      50,     75,     110,    134,    150,    200,     300,     600,     1200,    1800,
      2400,   4800,   9600,   19200,  38400,  57600,   115200,  230400,  460800,  500000,
      576000, 921600, 1000000, 1152000, 1500000, 2000000, 2500000, 3000000, 3500000, 4000000};
  // Error is relative to the candidate rate. Only a strictly smaller error replaces the best, so
  // on a tie the lower rate wins.
  StandardRate best{kRates[0], false};
  double best_error = HUGE_VAL;
  for (const std::uint64_t rate : kRates) {
    const double error = std::fabs(static_cast<double>(baud) - static_cast<double>(rate)) / static_cast<double>(rate);
    if (error < best_error) best_error = error, best.rate = rate;
  }
  // Example: a programmed 111111 baud is nearest 115200, at 4089/115200 ≈ 3.5%, so the rate is
  // 115200 but standard is false.
  best.standard = best_error <= 0.02;
  return best;
}

// ---- reading a line, paced to the wall clock ----------------------------------

LineInput::LineInput(device::Scheduler& scheduler, lines::Line& line, Hooks hooks, Log* log)
    : scheduler_(scheduler),
      line_(line),
      hooks_(std::move(hooks)),
      log_(log),
      pace_(scheduler.now()) {
  check();
}

void LineInput::check() {
  // A check the log already holds skips the line entirely, so a re-execution delivers the same
  // bytes at the same virtual times.
  if (log_ && checks_ < log_->checks.size()) {
    const Log::Check& recorded = log_->checks[checks_++];
    if (!recorded.bytes.empty()) hooks_.deliver(recorded.bytes);
    open_ = recorded.open;
  } else {
    // Returning here also skips rescheduling, which ends the checks.
    if (hooks_.keep_reading && !hooks_.keep_reading()) return;
    std::string arrived;
    // Without a waiting hook reading never pauses. Otherwise it pauses while kQueueLimit bytes are
    // undelivered.
    if (!hooks_.waiting || hooks_.waiting() < kQueueLimit) arrived = read();
    if (!arrived.empty()) hooks_.deliver(arrived);
    if (log_) {
      log_->checks.push_back({std::move(arrived), open_});
      ++checks_;
    }
  }
  // A closed line is not rescheduled, so the run can end as idle.
  if (open_) scheduler_.after(kCheckInterval, [this] { check(); });
}

std::string LineInput::read() {
  // Wait up to the lead of virtual time over the wall clock (50 ms at most, so
  // that stop requests and the progress line are seen) for something to come.
  const double ahead = pace_.seconds_ahead(scheduler_.now());
  // The lead is clamped to 0–50 ms. For example, 0.12 s ahead waits 50 ms, and being behind the
  // wall clock waits 0.
  const auto wait_ns = static_cast<long>(std::clamp(ahead, 0.0, 0.05) * 1e9);
  const timespec timeout{0, wait_ns};
  pollfd pfd{line_.wait_fd(), POLLIN, 0};
  if (::ppoll(&pfd, 1, &timeout, nullptr) <= 0) return {};  // nothing, or a signal: the next check looks again
  std::vector<std::uint8_t> bytes;
  try {
    line_.receive(bytes);
  } catch (const lines::LineError& e) {
    // A failure closes the line for good; whatever `bytes` holds is still returned and delivered.
    open_ = false;
    if (hooks_.failed) hooks_.failed(e.what());
  }
  return std::string(bytes.begin(), bytes.end());
}

// ---- a line on a USART ---------------------------------------------------------

LinePort::LinePort(device::Scheduler& scheduler, device::Usart& usart, std::function<void(std::uint8_t)> output,
                   std::function<void(std::uint64_t, StandardRate)> on_rate)
    : scheduler_(scheduler), usart_(usart), output_(std::move(output)), on_rate_(std::move(on_rate)) {}

LinePort::~LinePort() {
  // A pending send_next event captures this, so it is cancelled before the port goes away.
  if (sending_) scheduler_.cancel(send_event_);
}

void LinePort::on_frame_from_device(const device::UartFrame& frame) {
  const auto sampled = device::sample_frame(frame, device::bit_time_for_baud(rate_));
  if (output_) output_(sampled.data);
}

void LinePort::on_register_written() {
  // A bit time of 0 means the USART is not yet programmed, and the rate is left unchanged.
  // Otherwise, a bit of 104166667 ps gives 1e12/104166667 ≈ 9600.
  if (const device::Picoseconds bit = usart_.bit_time(); bit != 0) {
    const auto programmed = static_cast<std::uint64_t>(
        std::llround(static_cast<double>(device::kPicosecondsPerSecond) / static_cast<double>(bit)));
    // on_rate fires only when the programmed rate changes, not on every register write.
    if (programmed != programmed_) {
      programmed_ = programmed;
      const StandardRate line = nearest_standard_rate(programmed);
      rate_ = line.rate;
      if (on_rate_) on_rate_(programmed, line);
    }
  }
  // Any register write may have opened the port.
  poll();
}

void LinePort::type(const std::string& bytes) {
  queue_.insert(queue_.end(), bytes.begin(), bytes.end());
  poll();
}

void LinePort::poll() {
  if (sending_ || queue_.empty()) return;
  const auto cr1 = usart_.peek(device::Usart::kCR1);
  const bool open = (cr1 & device::Usart::CR1_UE) && (cr1 & device::Usart::CR1_RE) && usart_.bit_time() != 0;
  if (open) send_next();
}

void LinePort::send_next() {
  if (queue_.empty()) {
    sending_ = false;
    return;
  }
  sending_ = true;
  // Frames use rate_, the standard rate, rather than the programmed one.
  const device::UartFrame frame{queue_.front(), device::bit_time_for_baud(rate_)};
  queue_.pop_front();
  usart_.start_receive(frame);
  // The event id is kept so the destructor can cancel it.
  send_event_ = scheduler_.after(device::frame_duration(frame), [this] { send_next(); });
}

}  // namespace sim
