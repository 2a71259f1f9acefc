/*
 * Checks the module's TCP bridge. AT%IPOPEN and AT%IPSEND commands, sent through a ModuleBench
 * with echo off, open a connection to a TcpSink on a loopback ephemeral port and forward the
 * decoded hex payloads to it. BridgeBench puts the sink's endpoint and a log-capturing callback
 * into Em310Options before it builds the bench. The tests check command replies, the bytes the
 * sink received, and log lines about mappings and failures. They also check that servers, clients
 * and bind addresses outside loopback are refused, that TcpSink keeps a bounded head and tail
 * record, and that parse_endpoint is strict.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "module/tcp_client.h"
#include "module/tcp_sink.h"
#include "module_bench.h"

namespace module_test {
namespace {

using namespace std::chrono_literals;

const std::string kOk = "\r\nOK\r\n";
const std::string kError = "\r\nERROR\r\n";
const std::string kConnect = "\r\nCONNECT\r\n";

std::string ip_open(const std::string& address, std::uint16_t port) {
  return "AT%IPOPEN=\"TCP\",\"" + address + "\"," + std::to_string(port) + "\r\n";
}

// The module with echo off, bridged to a sink on an ephemeral loopback port.
struct BridgeBench {
  explicit BridgeBench(bool redirect_loopback = false) {
    module::Em310Options options;
    options.server = sink.endpoint();
    options.redirect_loopback = redirect_loopback;
    // Every line the model logs is kept here, and logged() searches these lines for substrings.
    options.log = [this](std::string_view line) { log.emplace_back(line); };
    bench = std::make_unique<ModuleBench>("no-echo", std::move(options));
  }
  bool logged(std::string_view part) const {
    for (const auto& line : log) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  std::string exchange(const std::string& command) { return bench->exchange(command); }

  // The sink is declared first, so it is built before the constructor body reads its endpoint. The
  // bench is declared last, so it is destroyed first, while `log` still exists for its callback.
  module::TcpSink sink;
  std::vector<std::string> log;
  std::unique_ptr<ModuleBench> bench;
};

TEST(TcpBridge, PayloadArrivesAtTheServer) {
  BridgeBench b;
  EXPECT_EQ(b.exchange(ip_open("127.0.0.1", b.sink.port())), kConnect);
  EXPECT_EQ(b.bench->model.state(), "connected to " + b.sink.endpoint().to_string());
  // "313233" decodes to the three bytes '1', '2', '3', so the reply counts 3.
  EXPECT_EQ(b.exchange("AT%IPSEND=\"313233\"\r\n"), "\r\n%IPSEND: 3\r\n" + kOk);
  // Upper and lower case hex digits are both accepted: "00ff0A" gives 0x00, 0xff, 0x0a.
  EXPECT_EQ(b.exchange("AT%IPSEND=\"00ff0A\"\r\n"), "\r\n%IPSEND: 3\r\n" + kOk);
  ASSERT_TRUE(b.sink.wait_for_bytes(6, 2s));
  // The string is built with an explicit length because the payload contains a NUL byte.
  EXPECT_EQ(b.sink.received_text(), std::string("123\0\xff\n", 6));
  EXPECT_EQ(b.exchange(ip_open("127.0.0.1", b.sink.port())), kError);  // one connection at a time
  EXPECT_EQ(b.sink.connections_accepted(), 1u);
  // A loopback destination with redirect_loopback off goes straight to the sink, so no mapping is
  // logged.
  EXPECT_FALSE(b.logged("mapped"));
}

TEST(TcpBridge, DestinationsOutsideLoopbackAreMappedAndReported) {
  struct Case {
    std::string address;
    std::uint16_t port;
    bool redirect_loopback;
    std::string reported;  // empty: no mapping expected
  };
  // Addresses outside loopback are always mapped to the sink. Loopback is mapped only when
  // redirect_loopback is set. Each expected line is completed with the sink's actual port.
  const std::vector<Case> cases = {
      {"10.1.2.3", 80, false, "AT%IPOPEN: 10.1.2.3:80 mapped to 127.0.0.1:"},
      {"8.8.8.8", 52130, false, "AT%IPOPEN: 8.8.8.8:52130 mapped to 127.0.0.1:"},
      {"127.0.0.1", 52130, true, "AT%IPOPEN: 127.0.0.1:52130 mapped to 127.0.0.1:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    BridgeBench b(c.redirect_loopback);
    EXPECT_EQ(b.exchange(ip_open(c.address, c.port)), kConnect);
    // On failure the first logged line is printed, to show what was reported instead.
    EXPECT_TRUE(b.logged(c.reported + std::to_string(b.sink.port()))) << (b.log.empty() ? "" : b.log[0]);
    EXPECT_EQ(b.exchange("AT%IPSEND=\"41\"\r\n"), "\r\n%IPSEND: 1\r\n" + kOk);
    EXPECT_TRUE(b.sink.wait_for_bytes(1, 2s));
  }
}

TEST(TcpBridge, RefusedConnectionAnswersError) {
  // This sink goes out of scope before the open, so its port is expected to have no listener and
  // to refuse the connection.
  std::uint16_t closed_port = 0;
  {
    module::TcpSink gone;
    closed_port = gone.port();
  }
  BridgeBench b;
  EXPECT_EQ(b.exchange(ip_open("127.0.0.1", closed_port)), kError);
  EXPECT_TRUE(b.logged("failed: Connection refused"));
  EXPECT_FALSE(b.bench->model.connected());
  // After a refused open the model stays unconnected, so a send is answered with ERROR as well.
  EXPECT_EQ(b.exchange("AT%IPSEND=\"313233\"\r\n"), kError);
}

TEST(TcpBridge, MalformedCommandsAnswerErrorAndSendNothing) {
  BridgeBench b;
  EXPECT_EQ(b.exchange("AT%IPSEND=\"313233\"\r\n"), kError);  // no connection yet
  // Rejected opens: UDP, a three-part address, port 0, a port above 65535, a missing port, and
  // unquoted fields.
  for (const char* bad_open : {"AT%IPOPEN=\"UDP\",\"127.0.0.1\",52130\r\n", "AT%IPOPEN=\"TCP\",\"127.0.1\",52130\r\n",
                               "AT%IPOPEN=\"TCP\",\"127.0.0.1\",0\r\n", "AT%IPOPEN=\"TCP\",\"127.0.0.1\",70000\r\n",
                               "AT%IPOPEN=\"TCP\",\"127.0.0.1\"\r\n", "AT%IPOPEN=TCP,127.0.0.1,52130\r\n"}) {
    EXPECT_EQ(b.exchange(bad_open), kError) << bad_open;
  }
  ASSERT_EQ(b.exchange(ip_open("127.0.0.1", b.sink.port())), kConnect);
  // Rejected sends: an odd digit count, a non-hex digit, an empty payload, no quotes, text after
  // the closing quote, and a leading space.
  for (const char* bad_send : {"AT%IPSEND=\"31323\"\r\n", "AT%IPSEND=\"3g\"\r\n", "AT%IPSEND=\"\"\r\n",
                               "AT%IPSEND=313233\r\n", "AT%IPSEND=\"3132\"33\r\n", "AT%IPSEND=\" 31\"\r\n"}) {
    EXPECT_EQ(b.exchange(bad_send), kError) << bad_send;
  }
  // Only the good payload that follows reaches the server.
  EXPECT_EQ(b.exchange("AT%IPSEND=\"5a\"\r\n"), "\r\n%IPSEND: 1\r\n" + kOk);
  ASSERT_TRUE(b.sink.wait_for_bytes(1, 2s));
  // The pause gives any wrongly forwarded bytes time to arrive, so the exact comparison would
  // catch them. "5a" is 'Z'.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(b.sink.received_text(), "Z");
}

TEST(TcpBridge, ServerOutsideLoopbackIsRejected) {
  device::Scheduler scheduler;
  RecordingLine line(scheduler);
  module::Em310Options options;
  options.server = module::Endpoint{{192, 168, 1, 1}, 52130};
  EXPECT_THROW(module::Em310Model(scheduler, line, options), std::invalid_argument);

  module::TcpClient client;
  std::string error;
  EXPECT_FALSE(client.connect(module::Endpoint{{10, 0, 0, 1}, 80}, 100ms, error));
  EXPECT_NE(error.find("only loopback"), std::string::npos) << error;

  module::TcpSinkOptions anywhere;
  // Binding to all interfaces is refused, as well as connecting outside loopback.
  anywhere.address = {0, 0, 0, 0};
  EXPECT_THROW(module::TcpSink{anywhere}, std::invalid_argument);
}

TEST(TcpSink, CountsEveryByteFromEveryConnectionAndKeepsABoundedRecord) {
  std::vector<std::string> events;
  std::mutex events_mutex;
  module::TcpSinkOptions options;
  options.on_event = [&](std::string_view e) {
    const std::lock_guard lock(events_mutex);
    events.emplace_back(e);
  };
  module::TcpSink sink(std::move(options));

  // Many times the record's size, in chunks that do not line up with it.
  std::vector<std::uint8_t> big((16 << 20) + 12345);
  // Each byte depends on its offset, so a head or tail copied from the wrong position would not
  // compare equal.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  std::string error;
  {
    module::TcpClient first;
    ASSERT_TRUE(first.connect(sink.endpoint(), 2000ms, error)) << error;
    ASSERT_TRUE(first.send_all(big, error)) << error;
    ASSERT_TRUE(sink.wait_for_bytes(big.size(), 20s));
  }
  module::TcpClient second;
  ASSERT_TRUE(second.connect(sink.endpoint(), 2000ms, error)) << error;
  const std::uint8_t tail[] = {'e', 'n', 'd'};
  ASSERT_TRUE(second.send_all(tail, error)) << error;
  ASSERT_TRUE(sink.wait_for_bytes(big.size() + 3, 5s));
  // The short wait confirms that nothing arrived beyond the three tail bytes.
  EXPECT_FALSE(sink.wait_for_bytes(big.size() + 4, 20ms));

  auto expected = big;
  expected.insert(expected.end(), std::begin(tail), std::end(tail));
  const module::SinkRecord record = sink.record();
  EXPECT_EQ(record.bytes, expected.size());
  EXPECT_EQ(record.connections, 2u);
  const module::TcpSinkOptions defaults;
  // The record spans both connections as one stream: the first keep_head bytes, the last keep_tail
  // bytes, and the count of skipped bytes in between.
  EXPECT_EQ(record.head, std::vector<std::uint8_t>(expected.begin(), expected.begin() + defaults.keep_head));
  EXPECT_EQ(record.tail, std::vector<std::uint8_t>(expected.end() - defaults.keep_tail, expected.end()));
  EXPECT_EQ(record.skipped(), expected.size() - defaults.keep_head - defaults.keep_tail);
  EXPECT_EQ(sink.received().size(), defaults.keep_head + defaults.keep_tail);
  EXPECT_EQ(sink.connections_accepted(), 2u);
  // The callback appends under the same mutex, so the events are read with it held.
  const std::lock_guard lock(events_mutex);
  EXPECT_NE(std::find_if(events.begin(), events.end(),
                         [](const std::string& e) { return e.find("closed") != std::string::npos; }),
            events.end());
}

TEST(Endpoint, ParsesStrictDottedQuadAndPort) {
  EXPECT_EQ(module::parse_endpoint("127.0.0.1:52130"), (module::Endpoint{{127, 0, 0, 1}, 52130}));
  // Port 0 is accepted. Rejected: no port, an empty port, 65536, three or five octets, an octet of
  // 256, a leading zero, a hostname, and leading space. Each error names the a.b.c.d:port form.
  EXPECT_EQ(module::parse_endpoint("127.1.2.3:0"), (module::Endpoint{{127, 1, 2, 3}, 0}));
  for (const char* bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "127.0.0:80", "127.0.0.1.1:80",
                          "127.0.0.256:80", "127.0.0.01:80", "localhost:80", " 127.0.0.1:80"}) {
    std::string error;
    EXPECT_FALSE(module::parse_endpoint(bad, &error)) << bad;
    EXPECT_NE(error.find("a.b.c.d:port"), std::string::npos);
  }
}

}  // namespace
}  // namespace module_test
