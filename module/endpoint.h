// IPv4 endpoints for the module's TCP bridge and the TCP sink.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace module {

using Ipv4Address = std::array<std::uint8_t, 4>;

struct Endpoint {
  Ipv4Address address{127, 0, 0, 1};
  std::uint16_t port = 52130;

  // 127.0.0.0/8: the only network the project's sockets ever use.
  bool is_loopback() const { return address[0] == 127; }
  std::string to_string() const;  // "a.b.c.d:port"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

inline constexpr Endpoint kDefaultServer{};  // 127.0.0.1:52130

// Strict dotted quad: four decimal octets 0-255, no leading zeros, no spaces.
std::optional<Ipv4Address> parse_ipv4(std::string_view text);
std::string to_string(const Ipv4Address& address);
// "a.b.c.d:port", port 0 to 65535; on failure `error` (if given) says why.
std::optional<Endpoint> parse_endpoint(std::string_view text, std::string* error = nullptr);

}  // namespace module
