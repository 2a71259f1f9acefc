/*
 * Builds and parses GDB remote-protocol frames and hex payloads. frame escapes and checksums an
 * outgoing payload. PacketReader::feed runs a four-state machine over incoming bytes, keeping the
 * escaped body and its running sum until both checksum digits arrive, then unescapes it and emits
 * one Event. to_hex and from_hex convert binary data to and from two-digit hex text.
 */
#include "sim/gdb/packet.h"

namespace sim::gdb {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '*' is escaped too, because the protocol uses it to start a run-length repeat.
bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

std::string frame(std::string_view payload) {
  std::string out = "$";
  std::uint8_t sum = 0;
  auto put = [&](char c) {
    out += c;
    sum = static_cast<std::uint8_t>(sum + static_cast<std::uint8_t>(c));
  };
  // The checksum covers the bytes as sent, escape prefixes included. "OK" sums to 0x4F + 0x4B =
  // 0x9A and frames as "$OK#9a".
  for (char c : payload) {
    if (needs_escape(c)) {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  out += '#';
  out += kDigits[sum >> 4];
  out += kDigits[sum & 0xF];
  return out;
}

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0xF];
  }
  return out;
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
  return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

bool from_hex(std::string_view text, std::vector<std::uint8_t>& bytes) {
  if (text.size() % 2) return false;
  // Clearing only after the length check leaves bytes untouched for odd-length input. A bad digit
  // returns false with bytes holding the pairs decoded so far.
  bytes.clear();
  bytes.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
  }
  return true;
}

void PacketReader::feed(std::string_view bytes, std::vector<Event>& out) {
  for (char c : bytes) {
    switch (state_) {
      case State::Idle:
        // A '$' starts a new packet only in Idle; inside a body it is kept as payload.
        if (c == '$') {
          state_ = State::Body;
          body_.clear();
          oversized_ = false;
          sum_ = 0;
        } else if (c == '+') {
          out.push_back({Event::Kind::Ack, {}});
        } else if (c == '-') {
          out.push_back({Event::Kind::Nak, {}});
        } else if (c == kInterrupt) {
          out.push_back({Event::Kind::Interrupt, {}});
        }
        break;
      case State::Body:
        if (c == '#') {
          state_ = State::Sum1;
        } else {
          sum_ = static_cast<std::uint8_t>(sum_ + static_cast<std::uint8_t>(c));
          // Bounded: the rest of an oversized packet is counted, not kept.
          if (body_.size() < 2 * kMaxPacket) body_ += c;
          else oversized_ = true;
        }
        break;
      case State::Sum1:
        // hex_value gives -1 for a non-hex digit, so the comparison in Sum2 fails and the packet
        // is reported as a bad checksum.
        sum_high_ = hex_value(c);
        state_ = State::Sum2;
        break;
      case State::Sum2: {
        // Back to Idle first, so whatever the outcome, the next byte is read outside a packet.
        state_ = State::Idle;
        const int low = hex_value(c);
        // An escape counts as one payload byte: compare the unescaped length.
        std::string payload;
        payload.reserve(body_.size());
        for (std::size_t i = 0; i < body_.size(); ++i) {
          // A '}' at the very end with nothing after it is kept as a literal byte. The raw limit
          // of twice kMaxPacket leaves room for a payload escaped throughout.
          if (body_[i] == '}' && i + 1 < body_.size()) payload += static_cast<char>(body_[++i] ^ 0x20);
          else payload += body_[i];
        }
        // Oversized first: asking for it again would only bring it back.
        if (oversized_ || payload.size() > kMaxPacket)
          out.push_back({Event::Kind::Oversized, {}});
        else if (sum_high_ < 0 || low < 0 || (sum_high_ << 4 | low) != sum_)
          out.push_back({Event::Kind::BadChecksum, {}});
        else
          out.push_back({Event::Kind::Packet, std::move(payload)});
        body_.clear();
        break;
      }
    }
  }
}

}  // namespace sim::gdb
