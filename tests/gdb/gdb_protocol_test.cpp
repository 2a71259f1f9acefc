// The remote protocol's framing and the server's exchange with one client,
// independent of the board.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "sim/gdb/packet.h"
#include "sim/gdb/server.h"

namespace {

using sim::gdb::Event;
using Kind = sim::gdb::Event::Kind;

std::vector<Event> read_all(const std::vector<std::string>& pieces) {
  sim::gdb::PacketReader reader;
  std::vector<Event> events;
  for (const auto& p : pieces) reader.feed(p, events);
  return events;
}

TEST(GdbPacket, FrameEscapesAndChecksums) {
  EXPECT_EQ(sim::gdb::frame("OK"), "$OK#9a");
  EXPECT_EQ(sim::gdb::frame(""), "$#00");
  // '$', '#', '}' and '*' go out as '}' and the byte xor 0x20.
  EXPECT_EQ(sim::gdb::frame("a$#}*"), "$a}\x04}\x03}]}\x0a#c3");
  const auto round = read_all({sim::gdb::frame(std::string("x$#}*\x03y", 7))});
  ASSERT_EQ(round.size(), 1u);
  EXPECT_EQ(round[0].payload, std::string("x$#}*\x03y", 7));
}

TEST(GdbPacket, ReaderTable) {
  struct Case {
    const char* what;
    std::vector<std::string> pieces;
    std::vector<Kind> kinds;
    std::string last_payload;
  };
  const std::string oversized = sim::gdb::frame(std::string(sim::gdb::kMaxPacket + 1, 'a'));
  const std::vector<Case> cases = {
      {"whole packet", {"$g#67"}, {Kind::Packet}, "g"},
      {"packet in pieces", {"$m800", "0000,4#", "2", "5"}, {Kind::Packet}, "m8000000,4"},
      {"bad checksum", {"$g#68"}, {Kind::BadChecksum}, ""},
      {"checksum not hex", {"$g#zz"}, {Kind::BadChecksum}, ""},
      {"acks and interrupt around a packet", {"+-\x03$?#3f"}, {Kind::Ack, Kind::Nak, Kind::Interrupt, Kind::Packet}, "?"},
      {"noise before a packet ignored", {"xyz$c#63"}, {Kind::Packet}, "c"},
      {"0x03 inside a packet is data", {"$a\x03#64"}, {Kind::Packet}, "a\x03"},
      {"escaped binary", {"$X0,2:}]}\x03#7a"}, {Kind::Packet}, "X0,2:}#"},
      {"oversized", {oversized}, {Kind::Oversized}, ""},
      {"oversized with a bad checksum is still oversized", {oversized.substr(0, oversized.size() - 2) + "00"},
       {Kind::Oversized}, ""},
      {"next packet after an oversized one", {oversized, "$s#73"}, {Kind::Oversized, Kind::Packet}, "s"},
  };
  for (const auto& c : cases) {
    const auto events = read_all(c.pieces);
    std::vector<Kind> kinds;
    for (const auto& e : events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, c.kinds) << c.what;
    if (!events.empty() && events.back().kind == Kind::Packet) {
      EXPECT_EQ(events.back().payload, c.last_payload) << c.what;
    }
  }
}

TEST(GdbPacket, Hex) {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(sim::gdb::from_hex("00fF7a", bytes));
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0xFF, 0x7A}));
  EXPECT_EQ(sim::gdb::to_hex(bytes), "00ff7a");
  EXPECT_FALSE(sim::gdb::from_hex("abc", bytes));
  EXPECT_FALSE(sim::gdb::from_hex("zz", bytes));
}

// A raw client socket on the server's port.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& bytes) { ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size())); }
  // Reads until `n` bytes have come (or 5 s pass).
  std::string receive(std::size_t n) {
    std::string got;
    while (got.size() < n) {
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 5000) <= 0) break;
      char buf[256];
      const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return got;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

TEST(GdbServer, NakOnBadChecksumThenAcceptsTheRetransmission) {
  sim::gdb::Server server(0);
  ASSERT_NE(server.port(), 0);
  Client client(server.port());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(server.accept_client());

  client.send("$g#00");  // damaged
  EXPECT_FALSE(server.next(200).has_value());
  EXPECT_EQ(client.receive(1), "-");
  client.send("$g#67");  // sent again
  const auto e = server.next(2000);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->payload, "g");
  EXPECT_EQ(client.receive(1), "+");

  // A reply the client asks for again with '-' comes again.
  server.send("OK");
  EXPECT_EQ(client.receive(6), "$OK#9a");
  client.send("-");
  EXPECT_FALSE(server.next(200).has_value());
  EXPECT_EQ(client.receive(6), "$OK#9a");

  // An oversized packet: acknowledged, refused with an error, the link goes on.
  client.send(sim::gdb::frame(std::string(sim::gdb::kMaxPacket + 10, '0')));
  EXPECT_FALSE(server.next(500).has_value());
  EXPECT_EQ(client.receive(8), "+$E01#a6");

  // No-acknowledgement mode: packets come without '+'.
  server.stop_acknowledging();
  client.send("$c#63\x03");
  EXPECT_EQ(server.next(2000)->payload, "c");
  EXPECT_EQ(server.next(2000)->kind, Kind::Interrupt);
}

// A second client is answered at once, while the first is served, with an
// error that says why, and closed; the first one's session goes on.
TEST(GdbServer, SecondClientToldADebuggerIsAttachedAndDisconnectSeen) {
  sim::gdb::Server server(0);
  auto first = std::make_unique<Client>(server.port());
  ASSERT_TRUE(server.accept_client());
  Client second(server.port());
  ASSERT_TRUE(second.connected());
  second.send("+$qSupported:multiprocess+#c6");
  EXPECT_FALSE(server.next(300).has_value());  // served while the first client is waited for
  const std::string told = second.receive(200);
  EXPECT_EQ(told.rfind("+$E.a debugger is already attached", 0), 0u) << told;
  EXPECT_EQ(second.receive(1), "");  // then closed
  first->send("$?#3f");
  const auto e = server.next(2000);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->payload, "?");

  first.reset();  // the client goes away
  EXPECT_FALSE(server.next(2000).has_value());
  EXPECT_FALSE(server.connected());
  server.send("OK");  // no crash on a closed client
}

// While the target runs only the interrupt is taken; packets sent with it are
// neither acknowledged nor lost: they come, in order, once the target stops.
TEST(GdbServer, PacketsSentWhileRunningWaitForTheStop) {
  sim::gdb::Server server(0);
  Client client(server.port());
  ASSERT_TRUE(server.accept_client());
  client.send("$m0,4#fd\x03$g#67");
  bool interrupted = false;
  for (int i = 0; i < 100 && !interrupted; ++i) {
    interrupted = server.interrupt_requested();
    if (!interrupted) ::usleep(10000);
  }
  EXPECT_TRUE(interrupted);
  EXPECT_FALSE(server.interrupt_requested());
  EXPECT_EQ(server.next(2000)->payload, "m0,4");
  EXPECT_EQ(server.next(2000)->payload, "g");
  EXPECT_EQ(client.receive(2), "++");
}

// A stop request ends every wait: for a client and for its packets.
TEST(GdbServer, StopRequestEndsTheWaits) {
  bool stop = false;
  sim::gdb::Server server(0);
  server.set_stop_check([&] { return stop; });
  stop = true;
  EXPECT_FALSE(server.accept_client());
  stop = false;
  Client client(server.port());
  ASSERT_TRUE(server.accept_client());
  stop = true;
  EXPECT_FALSE(server.next(-1).has_value());
  EXPECT_TRUE(server.connected());
}

TEST(GdbServer, PortInUseIsAnError) {
  sim::gdb::Server first(0);
  EXPECT_THROW(sim::gdb::Server second(first.port()), std::runtime_error);
}

}  // namespace
