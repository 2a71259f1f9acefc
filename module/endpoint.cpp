/*
 * Parses and prints IPv4 addresses and address:port endpoints: parse_decimal checks each number,
 * parse_ipv4 splits on dots, and parse_endpoint splits on the last colon.
 */
#include "module/endpoint.h"

#include <charconv>

namespace module {
namespace {

std::optional<unsigned> parse_decimal(std::string_view text, unsigned max) {
  // No leading zeros ("0" alone passes, "07" fails), no sign or other characters, and at most max.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{} || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace

std::string to_string(const Ipv4Address& a) {
  return std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." + std::to_string(a[3]);
}

std::string Endpoint::to_string() const { return module::to_string(address) + ":" + std::to_string(port); }

std::optional<Ipv4Address> parse_ipv4(std::string_view text) {
  Ipv4Address address{};
  for (std::size_t i = 0; i < 4; ++i) {
    const auto dot = text.find('.');
    // The first three octets must be followed by a dot and the fourth must not: "1.2.3" and
    // "1.2.3.4.5" both fail.
    if ((i < 3) == (dot == std::string_view::npos)) return std::nullopt;
    const auto octet = parse_decimal(text.substr(0, dot), 255);
    if (!octet) return std::nullopt;
    address[i] = static_cast<std::uint8_t>(*octet);
    text = i < 3 ? text.substr(dot + 1) : std::string_view{};
  }
  return address;
}

std::optional<Endpoint> parse_endpoint(std::string_view text, std::string* error) {
  const auto colon = text.rfind(':');
  const auto address = parse_ipv4(text.substr(0, colon));
  // Without a colon the port is missing, so the whole text fails.
  const auto port = colon == std::string_view::npos ? std::nullopt : parse_decimal(text.substr(colon + 1), 65535);
  if (!address || !port) {
    if (error != nullptr) {
      *error = "'" + std::string(text) + "' is not an endpoint of the form a.b.c.d:port (port 0 to 65535)";
    }
    return std::nullopt;
  }
  return Endpoint{*address, static_cast<std::uint16_t>(*port)};
}

}  // namespace module
