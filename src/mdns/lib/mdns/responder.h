// The host-name responder's steps, apart from the Service that owns its socket and tasks, so that each can
// be driven on its own: building the address answer, handling one received packet, and the reader loop.
//
// Every function here is safe to call from any thread; the hooks decide what is shared.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "mdns/lib/mdns/dns_message.h"
#include "platform/base/time.h"
#include "platform/net/ip.h"
#include "platform/net/udp.h"

namespace vaxo::mdns::lib::mdns {

inline constexpr platform::net::IPv4 kGroup = platform::net::IPv4::Of(224, 0, 0, 251);
inline constexpr uint16_t kPort = 5353;
inline constexpr uint32_t kAddressTTL = 120;  // seconds; 0 in the goodbye

// The address answer for `name`: one A record per address, in order (class IN without the cache-flush bit,
// TTL `ttl`), marked authoritative. With a query: its ID, its opcode (and for opcode 0 its RD and CD
// bits) and its first question; without one (`query` null): ID 0 and no question.
Message buildAResponse(const Message* query, const Name& name, const std::vector<platform::net::IPv4>& addresses,
                       uint32_t ttl);

// Sends one datagram; a failure is the caller's to ignore.
using SendFn = std::function<void(std::span<const uint8_t> data, const platform::net::Endpoint& to)>;

// Handles one received datagram: a query (not a response) whose question asks for `name` (any letter case)
// with type A or ANY gets the address answer with TTL 120, sent to `sender` through `send`, once per such
// question. A packet that cannot be read is traced and dropped; an answer that cannot be packed is traced
// and ends the handling of the packet. Returns the number of answers sent.
int processPacket(std::span<const uint8_t> packet, const platform::net::Endpoint& sender, const Name& name,
                  const std::vector<platform::net::IPv4>& addresses, const SendFn& send);

// A datagram waiting for the worker.
struct Packet {
  Bytes data;
  platform::net::Endpoint from;
};

// What the reader loop works with.
struct ReaderHooks {
  // Waits up to the time given for one datagram into the buffer.
  std::function<platform::net::Received(std::span<uint8_t>, platform::base::Duration)> receive;
  // True once the responder is stopping.
  std::function<bool()> stopped;
  // Sleeps; false when the responder began stopping meanwhile.
  std::function<bool(platform::base::Duration)> sleep;
  // Hands a packet to the worker without waiting; false when its queue is full.
  std::function<bool(Packet&&)> offer;
  // Reports that the socket keeps failing (the Service's OnNetworkError, when set).
  std::function<void()> network_error;
};

// More consecutive socket errors than this end the reader and report a network error.
inline constexpr int kMaxSocketErrors = 5;

// The reader: reads datagrams (waiting at most 5 seconds at a time) and offers copies of them to the
// worker, dropping them when its queue is full. Ends when stopping, quietly on an interrupted socket, or
// after more than kMaxSocketErrors consecutive errors (pausing 1 second after each), in which case it
// reports the network error before it ends.
void runReader(const ReaderHooks& hooks);

}  // namespace vaxo::mdns::lib::mdns
