/*
 * Turns the module's running count of bytes handed to TCP into the bytes the server received.
 * take() compares that count with what earlier calls accounted for. With a sink, it waits up to
 * the grace for the sink to catch up and returns the sink's new bytes. Without one, it decodes the
 * module's last AT%IPSEND command line through ipsend_payload.
 */
#include "sim/observe/server_stream.h"

#include <cctype>

namespace sim {

ServerStream::ServerStream(const module::Em310Model& modem, const module::TcpSink* sink,
                           std::chrono::milliseconds grace)
    : modem_(modem), sink_(sink), grace_(grace) {}

std::vector<std::uint8_t> ServerStream::take(bool final) {
  const std::size_t sent = modem_.tcp_bytes_sent();
  const bool grown = sent > handed_;
  std::vector<std::uint8_t> out;
  if (sink_) {
    if (grown) sink_->wait_for_bytes(sent, grace_);
    if (grown || final) {
      const auto all = sink_->received();
      if (all.size() > taken_) out.assign(all.begin() + static_cast<std::ptrdiff_t>(taken_), all.end());
      taken_ = all.size();
    }
  } else if (grown && !modem_.commands().empty()) {
    // The module counts what it sent after each AT%IPSEND it accepted: the last command.
    auto payload = ipsend_payload(modem_.commands().back());
    // Bytes are returned only when the decoded payload is exactly the growth; if 5 bytes were
    // counted but 4 decode, this call returns nothing.
    if (payload.size() == sent - handed_) out = std::move(payload);
  }
  // Advanced even when nothing was returned, so the next call looks only at later growth.
  handed_ = sent;
  return out;
}

std::vector<std::uint8_t> ipsend_payload(const std::string& command) {
  static const std::string prefix = "AT%IPSEND=\"";
  // Needs the prefix and a closing quote, so AT%IPSEND="4F4B" gives the two bytes 0x4F and 0x4B,
  // while an odd digit count or a non-hex digit gives an empty result.
  if (command.size() < prefix.size() + 1 || command.compare(0, prefix.size(), prefix) != 0 || command.back() != '"')
    return {};
  const std::string hex = command.substr(prefix.size(), command.size() - prefix.size() - 1);
  if (hex.size() % 2 != 0) return {};
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1])))
      return {};
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

}  // namespace sim
