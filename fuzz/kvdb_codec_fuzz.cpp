// The database record codecs: the input is read as a stored JSON record and as a stored MessagePack
// record. Either decodes or fails with an error; what decodes encodes, decodes again and encodes to the
// same bytes (a record read from a damaged file can be written back).
#include "fuzz_input.h"
#include "platform/kvdb/codec.h"

using namespace vaxo::platform;

namespace {

void RoundTrip(kvdb::Codec codec, std::string_view bytes) {
  auto doc = kvdb::Decode(codec, bytes);
  if (!doc) return;
  std::string once = kvdb::Encode(codec, *doc);
  auto again = kvdb::Decode(codec, once);
  vaxo::fuzz::Require(again.has_value(), "an encoded record does not decode");
  vaxo::fuzz::Require(kvdb::Encode(codec, *again) == once, "a record's encoding is not stable");
  (void)doc->IsZero();
  (void)doc->Find("id");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = vaxo::fuzz::AsText(data, size);
  RoundTrip(kvdb::Codec::JSON, bytes);
  RoundTrip(kvdb::Codec::MsgPack, bytes);
  return 0;
}
