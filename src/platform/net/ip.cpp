/*
 * Converts IPv4 addresses and endpoints between text, the socket API's structures and plain
 * values. Address bytes stay in network order throughout, so they are copied without swapping;
 * only the port changes between host and network order.
 */
#include "platform/net/ip.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

namespace vaxo::platform::net {

std::optional<IPv4> IPv4::Parse(std::string_view text) {
  IPv4 ip;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    size_t start = pos;
    unsigned value = 0;
    // Stops after three digits, which also keeps value from overflowing. In "1234.1.1.1" it reads
    // 123, and the next part then finds '4' where a dot must be.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    // Refuses an empty part, as in "1..3.4", and three digits that exceed a byte, as in "256".
    if (pos == start || value > 255) return std::nullopt;
    if (pos - start > 1 && text[start] == '0') return std::nullopt;  // no leading zeros: not octal either
    ip.bytes[static_cast<size_t>(part)] = static_cast<uint8_t>(value);
  }
  // Catches what follows a complete address, such as the last dot of "1.2.3.4.".
  if (pos != text.size()) return std::nullopt;
  return ip;
}

IPv4 IPv4::FromInAddr(in_addr a) {
  IPv4 ip;
  std::memcpy(ip.bytes.data(), &a.s_addr, 4);
  return ip;
}

in_addr IPv4::ToInAddr() const {
  in_addr a{};
  std::memcpy(&a.s_addr, bytes.data(), 4);
  return a;
}

std::optional<IPv4> IPv4::FromMapped(const in6_addr& a) {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.s6_addr, kPrefix, sizeof kPrefix) != 0) return std::nullopt;
  return IPv4::Of(a.s6_addr[12], a.s6_addr[13], a.s6_addr[14], a.s6_addr[15]);
}

std::string IPv4::String() const { return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]); }

std::string Endpoint::String() const { return fmt::format("{}:{}", ip.String(), port); }

sockaddr_in Endpoint::ToSockaddr() const {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr = ip.ToInAddr();
  return sa;
}

Endpoint Endpoint::FromSockaddr(const sockaddr_in& sa) { return Endpoint{IPv4::FromInAddr(sa.sin_addr), ntohs(sa.sin_port)}; }

}  // namespace vaxo::platform::net
