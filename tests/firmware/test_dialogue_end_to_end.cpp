// The whole dialogue on the host against the module model, whose TCP bridge
// delivers the payload to a real socket on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "GPRS/GPRS.h"
#include "board_fixture.h"
#include "module/em310.h"
#include "module/tcp_sink.h"
#include "module/usart_line_out.h"
#include "system/usart/usart.h"

namespace fwtest {
namespace {

using port::host::RunEnd;

// Everything the module put on the modem line.
class ModuleOutput : public device::LineObserver {
 public:
  void on_frame_started(device::LineDirection direction, Picoseconds, const device::UartFrame& frame) override {
    if (direction == device::LineDirection::PeerToDevice) bytes.push_back(static_cast<char>(frame.data));
  }
  std::string bytes;
};

TEST_F(BoardTest, DialogueAgainstTheDefaultModuleDeliversThePayload) {
  module::TcpSink sink;
  module::Em310Options options;
  options.server = sink.endpoint();
  options.redirect_loopback = true;
  module::UsartLineOut line(dev().usart2());
  module::Em310Model em310(dev().scheduler(), line, options);
  dev().usart2().attach_peer(&em310);
  ModuleOutput from_module;
  dev().usart2().add_observer(&from_module);

  start_clocks();
  ASSERT_EQ(run([] {
    uart_init(72, 9600);
    em310_init();
    GPRS_init();
    GPRS_TRANSFER();
  }, device::seconds(30)), RunEnd::Returned);
  dev().usart2().remove_observer(&from_module);

  ASSERT_TRUE(sink.wait_for_bytes(3, std::chrono::seconds(5)));
  EXPECT_EQ(sink.received_text(), "123");
  EXPECT_EQ(em310.command_count(), 12u);  // every command of the dialogue exactly once

  // The console shows every byte the module sent, in order, with the notice
  // just before the payload's reply.
  const std::string notice = "\xD6\xB4\xD0\xD0\xC3\xFC\xC1\xEE";
  std::string shown = console.received().bytes;
  const auto at = shown.find(notice);
  ASSERT_NE(at, std::string::npos);
  shown.erase(at, notice.size());
  EXPECT_EQ(shown, from_module.bytes);
  EXPECT_NE(shown.find(std::string(module::kManufacturer)), std::string::npos);
  EXPECT_NE(shown.find(std::string(module::kImsi)), std::string::npos);
  dev().usart2().attach_peer(&modem);
  expect_no_fault();
}

}  // namespace
}  // namespace fwtest
