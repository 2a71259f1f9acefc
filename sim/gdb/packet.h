// The framing of the GDB Remote Serial Protocol: "$payload#cs" packets with a
// modulo-256 checksum, '}' escapes, '+'/'-' acknowledgements and the 0x03
// interrupt byte. Independent of any socket or target.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sim::gdb {

// The largest payload accepted (advertised to the client as PacketSize).
inline constexpr std::size_t kMaxPacket = 16384;
inline constexpr char kInterrupt = 0x03;

// "$payload#cs" with '$', '#', '}' and '*' escaped.
std::string frame(std::string_view payload);
std::string to_hex(std::string_view bytes);
std::string to_hex(const std::vector<std::uint8_t>& bytes);
// Hex text to bytes; false if any character is not a hex digit or the length is odd.
bool from_hex(std::string_view text, std::vector<std::uint8_t>& bytes);

struct Event {
  enum class Kind {
    Packet,       // a well-formed packet (payload unescaped)
    BadChecksum,  // answer with '-': the client sends it again
    Oversized,    // longer than kMaxPacket: discarded
    Interrupt,    // 0x03 outside a packet
    Ack,
    Nak,
  };
  Kind kind = Kind::Packet;
  std::string payload;
};

// Splits the byte stream from the client into events, byte by byte, so that a
// packet may arrive in any number of pieces. Bytes outside a packet other than
// '+', '-' and 0x03 are ignored (line noise).
class PacketReader {
 public:
  void feed(std::string_view bytes, std::vector<Event>& out);

 private:
  enum class State { Idle, Body, Sum1, Sum2 };
  State state_ = State::Idle;
  std::string body_;
  bool oversized_ = false;
  std::uint8_t sum_ = 0;
  int sum_high_ = 0;
};

}  // namespace sim::gdb
