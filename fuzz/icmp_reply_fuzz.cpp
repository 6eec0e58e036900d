// The ping monitor's reading of ICMP echo replies: any datagram a raw ICMP socket hands over.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/net/icmp.h"

namespace net = vaxo::platform::net;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto reply = net::ParseEchoReply(std::span<const uint8_t>(data, size));
  if (reply) {
    // The payload must lie inside the input.
    volatile uint8_t sum = 0;
    for (uint8_t b : reply->payload) sum = static_cast<uint8_t>(sum + b);
    (void)net::Checksum(reply->payload);
  }
  return 0;
}
