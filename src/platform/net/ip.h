// IPv4 addresses and UDP endpoints as plain values.
//
// IPv4 holds the four address bytes in network order; Endpoint adds a port. Both are small values,
// safe to copy and share between threads.
#pragma once

#include <netinet/in.h>

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vaxo::platform::net {

struct IPv4 {
  std::array<uint8_t, 4> bytes{};

  static constexpr IPv4 Of(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return IPv4{{a, b, c, d}}; }
  // Parses dotted decimal ("192.0.2.1": four parts of 0-255, no leading sign or blank); nullopt otherwise.
  static std::optional<IPv4> Parse(std::string_view text);
  // From/to the socket API's form (network byte order).
  static IPv4 FromInAddr(in_addr a);
  in_addr ToInAddr() const;
  // The IPv4 address held in an IPv6 address of the IPv4-mapped form ::ffff:a.b.c.d, or nullopt.
  static std::optional<IPv4> FromMapped(const in6_addr& a);

  // Dotted decimal.
  std::string String() const;
  bool IsUnspecified() const { return bytes == std::array<uint8_t, 4>{}; }
  bool IsLoopback() const { return bytes[0] == 127; }
  bool IsMulticast() const { return (bytes[0] & 0xF0) == 0xE0; }

  auto operator<=>(const IPv4&) const = default;
};

struct Endpoint {
  IPv4 ip;
  uint16_t port = 0;

  // "a.b.c.d:port".
  std::string String() const;
  sockaddr_in ToSockaddr() const;
  static Endpoint FromSockaddr(const sockaddr_in& sa);

  auto operator<=>(const Endpoint&) const = default;
};

}  // namespace vaxo::platform::net
