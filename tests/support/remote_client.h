// A client of board-sim's debug server that speaks just enough of gdb's
// remote protocol for tests to drive it packet by packet (gdb-multiarch
// itself cannot send a packet at a chosen moment or leave mid-command).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

class RemoteClient {
 public:
  // Connects to 127.0.0.1:`port`; connected() says whether it succeeded.
  explicit RemoteClient(int port);
  ~RemoteClient();
  RemoteClient(const RemoteClient&) = delete;
  RemoteClient& operator=(const RemoteClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send_raw(std::string_view bytes);
  void send_packet(std::string_view payload);  // "$payload#checksum"
  // Acknowledges the server's greeting and turns acknowledgements off, so
  // every request below is answered by exactly one packet.
  void start_no_ack();
  // The payload of the next packet received ("" if the connection ended or
  // `deadline` passed first); console output packets are not replies: their
  // text goes to output().
  std::string reply(std::chrono::seconds deadline = std::chrono::seconds(60));
  std::string request(std::string_view payload) {
    send_packet(payload);
    return reply();
  }
  // Everything received so far once a packet that starts with `start` is
  // complete; nullopt if the connection ended or `deadline` passed first.
  std::optional<std::string> wait_for(const std::string& start, std::chrono::seconds deadline);
  const std::string& received() const { return received_; }
  const std::string& output() const { return output_; }
  void disconnect();

 private:
  // Receives more bytes; false if the connection ended or `until` passed.
  bool receive_until(std::chrono::steady_clock::time_point until);

  int fd_ = -1;
  std::string received_;     // every byte the server sent
  std::size_t replied_ = 0;  // how far reply() has read
  std::string output_;       // the text of the console output packets reply() passed over
};

}  // namespace test_support
