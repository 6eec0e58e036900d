// ICMP echo (ping) over a raw IPv4 socket, and the resolution of host names to IPv4 addresses.
//
// An Echo is bound to one resolved address. Each Run sends one echo request and waits up to a time limit
// (one second by default) for its reply, reporting each reply with its round-trip time. Raw ICMP sockets
// see every ICMP packet that reaches the host, so a reply is taken only when it comes from the address,
// carries this handle's identifier and the run's sequence number, and echoes the handle's random token:
// several Echo runs at once (in this process or another) never take each other's replies.
//
// A run needs the right to open raw sockets (CAP_NET_RAW); without it Run fails at once with the
// system's reason. There is no fallback to unprivileged datagram ICMP sockets.
//
// Thread safety: an Echo may be shared; concurrent runs of one Echo each use their own socket and
// sequence number. The resolver slot may be replaced at any time (tests do).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/net/ip.h"

namespace vaxo::platform::net {

// Resolves a host to one IPv4 address: a dotted quad is used as it is, a name is looked up. Errors carry
// the resolver's reason.
using Resolver = std::function<base::Result<IPv4>(std::string_view host)>;

// Replaces how names are resolved (nullptr restores the system's resolver, getaddrinfo for IPv4).
void SetResolver(Resolver resolver);
base::Result<IPv4> ResolveIPv4(std::string_view host);

// The fields of an echo reply read from a raw IPv4 ICMP socket.
struct EchoReply {
  IPv4 from;          // the IP header's source address
  uint16_t id = 0;    // identifier
  uint16_t seq = 0;   // sequence number
  std::span<const uint8_t> payload;  // the data after the ICMP header (points into the packet)
};

// Reads one packet as a raw IPv4 ICMP socket delivers it (IPv4 header, then ICMP). Returns the reply's
// fields only for a well-formed ICMP echo reply (type 0, code 0, consistent lengths, valid checksum);
// nullopt for anything else. Never reads outside `packet`.
std::optional<EchoReply> ParseEchoReply(std::span<const uint8_t> packet);

// An ICMP echo request (type 8) with a valid checksum.
std::vector<uint8_t> BuildEchoRequest(uint16_t id, uint16_t seq, std::span<const uint8_t> payload);

// The Internet checksum of `data` (RFC 1071).
uint16_t Checksum(std::span<const uint8_t> data);

class Echo {
 public:
  explicit Echo(IPv4 addr);
  Echo(const Echo&) = delete;
  Echo& operator=(const Echo&) = delete;

  IPv4 Addr() const { return addr_; }

  // Sends one request and takes its reply for up to `wait` (a run ends early once its reply came);
  // `on_reply` is called on this thread with the round-trip time of each reply taken. A stop request
  // ends the wait. Fails when the raw socket cannot be opened or the request cannot be sent; no reply in
  // time is not a failure.
  base::Status Run(const std::function<void(base::Duration rtt)>& on_reply,
                   base::Duration wait = base::Duration::Seconds(1), std::stop_token stop = {});

 private:
  const IPv4 addr_;
  const uint16_t id_;
  uint64_t token_ = 0;
  std::atomic<uint16_t> seq_{0};
};

}  // namespace vaxo::platform::net
