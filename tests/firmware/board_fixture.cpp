/*
 * Connects the firmware tests to the device model. ScriptedPeer attaches itself to a USART when
 * built and detaches when destroyed. It decodes each frame from the device at 9600 baud, logs it
 * and hands it to the optional script. It also feeds queued bytes to the port one frame at a time,
 * driven by scheduler callbacks. BoardTest builds the two peers on the board's USART1 and USART2,
 * resets the firmware's RAM and installs both interrupt handlers before any test runs.
 */
#include "board_fixture.h"

#include "GPRS/GPRS.h"
#include "device/stm32f103.h"
#include "support/firmware_ram.h"
#include "system/delay/delay.h"
#include "system/sys/sys.h"
#include "system/usart/usart.h"

namespace fwtest {

ScriptedPeer::ScriptedPeer(device::Scheduler& scheduler, device::Usart& usart)
    : scheduler_(scheduler), usart_(usart) {
  usart_.attach_peer(this);
}

ScriptedPeer::~ScriptedPeer() { usart_.attach_peer(nullptr); }

void ScriptedPeer::on_frame_from_device(const device::UartFrame& frame) {
  // Decoded at 9600 whatever rate the port runs, as a real peer would, so a misconfigured port
  // logs garbage.
  const auto byte = device::sample_frame(frame, device::bit_time_for_baud(9600)).data;
  received_.add(byte, scheduler_.now());
  if (script_) script_(*this, byte);
}

void ScriptedPeer::send(const std::string& bytes, Picoseconds delay) {
  if (delay > 0) {
    // A delayed send reruns undelayed later, so its bytes join the queue then, behind whatever is
    // queued at that time.
    scheduler_.after(delay, [this, bytes] { send(bytes); });
    return;
  }
  for (const char c : bytes) queue_.push_back(static_cast<std::uint8_t>(c));
  if (!sending_) start_next();
}

void ScriptedPeer::start_next() {
  if (queue_.empty()) {
    sending_ = false;
    return;
  }
  sending_ = true;
  const device::UartFrame frame{queue_.front(), device::bit_time_for_baud(9600)};
  queue_.pop_front();
  usart_.start_receive(frame);
  // The next byte starts when this frame ends, so queued bytes go back to back.
  scheduler_.after(device::frame_duration(frame), [this, frame] {
    sent_.add(frame.data, scheduler_.now());
    start_next();
  });
}

std::size_t ScriptedPeer::count(const std::string& text) const {
  std::size_t n = 0;
  // Searching again from pos + 1 counts overlapping matches: "aa" occurs twice in "aaa".
  for (auto pos = received_.bytes.find(text); pos != std::string::npos; pos = received_.bytes.find(text, pos + 1)) ++n;
  return n;
}

BoardTest::BoardTest()
    : console(board.device().scheduler(), board.device().usart1()),
      modem(board.device().scheduler(), board.device().usart2()) {
  reset_firmware_ram();
  board.set_handler(device::kIrqUsart1, USART1_IRQHandler);
  board.set_handler(device::kIrqUsart2, USART2_IRQHandler);
}

port::host::RunEnd BoardTest::run(const std::function<void()>& entry, Picoseconds budget) {
  return board.run(entry, now() + budget);
}

void BoardTest::expect_no_fault() { EXPECT_EQ(board.fault(), ""); }

void BoardTest::start_clocks() {
  // Budget is relative to now(), as run() adds it.
  ASSERT_EQ(run([] { Stm32_Clock_Init(9); }, device::milliseconds(10)), port::host::RunEnd::Returned);
}

}  // namespace fwtest
