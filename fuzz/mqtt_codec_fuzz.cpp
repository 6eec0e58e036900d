// The MQTT packet decoder: any bytes a client sends. Each decoded packet must encode and decode again to
// the same packet type, what it refuses as malformed never comes out (a PUBLISH of QoS 3, with an empty
// topic or packet id 0, a SUBSCRIBE without an id or with a QoS past 2), and CONNECTs go through the
// validation table.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_input.h"
#include "platform/mqtt/mqtt.h"

namespace mqtt = vaxo::platform::mqtt;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mqtt::Decoder d(1u << 16);
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // Fed in two pieces, so a packet split across reads is covered too.
  size_t half = size / 2;
  d.Feed(in.substr(0, half));
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 256; ++i) {
      auto r = d.Next();
      if (!r || !*r) break;
      const mqtt::Packet& p = **r;
      if (p.type == mqtt::Type::Connect) (void)mqtt::ValidateConnect(p);
      if (p.type == mqtt::Type::Publish) {
        vaxo::fuzz::Require(p.qos <= 2 && !p.topic.empty() && (p.qos == 0 || p.id != 0), "a malformed PUBLISH decoded");
      }
      if (p.type == mqtt::Type::Subscribe) {
        vaxo::fuzz::Require(p.id != 0, "a SUBSCRIBE with packet id 0 decoded");
        for (const auto& f : p.filters) {
          vaxo::fuzz::Require(!f.first.empty() && f.second <= 2 && f.first.find('\0') == std::string::npos,
                              "a malformed SUBSCRIBE filter decoded");
        }
      }
      mqtt::Decoder again;
      again.Feed(mqtt::Encode(p));
      auto r2 = again.Next();
      if (!r2 || !*r2 || (*r2)->type != p.type) std::abort();
    }
    d.Feed(in.substr(half));
  }
  return 0;
}
