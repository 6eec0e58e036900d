// The DNS message decoder of discovery: any datagram unpacks or fails with an error, and a message that
// unpacks packs again into bytes that unpack to the same message.
#include "fuzz_input.h"
#include "mdns/lib/mdns/dns_message.h"

using namespace vaxo::mdns::lib::mdns;

namespace {

// A TXT record without data and one holding a single empty string say the same (no keys); the writer
// sends the second form, as DNS-SD asks.
void SameEmptyTXT(Message& m) {
  for (auto* section : {&m.answers, &m.authorities, &m.additionals}) {
    for (auto& r : *section) {
      if (auto* txt = std::get_if<TXTData>(&r.data); txt && txt->entries == std::vector<std::string>{""}) {
        txt->entries.clear();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto msg = Unpack(std::span<const uint8_t>(data, size));
  if (!msg) return 0;
  for (const auto* section : {&msg->answers, &msg->authorities, &msg->additionals}) {
    for (const auto& r : *section) (void)r.name.String();
  }
  auto wire = Pack(*msg);
  if (!wire) return 0;  // what was read need not be writable (a label the writer refuses)
  auto again = Unpack(*wire);
  vaxo::fuzz::Require(again.has_value(), "a packed message does not unpack");
  SameEmptyTXT(*msg);
  SameEmptyTXT(*again);
  vaxo::fuzz::Require(*again == *msg, "a packed message does not unpack to itself");
  return 0;
}
