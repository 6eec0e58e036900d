// The JSON decoder: any text either decodes or fails with an error, and what decodes encodes again into
// text that decodes to the same JSON.
#include "fuzz_input.h"
#include "platform/json/codec.h"

using namespace vaxo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vaxo::fuzz::AsText(data, size);
  json::DecodeOptions opts;
  opts.max_depth = 200;
  auto v = json::DecodeDetailed(text, opts);
  opts.keep_integers = true;
  auto vi = json::DecodeDetailed(text, opts);
  vaxo::fuzz::Require(v.has_value() == vi.has_value(), "keep_integers changes whether a text decodes");
  if (!v) return 0;
  auto encoded = json::Encode(*v);
  vaxo::fuzz::Require(encoded.has_value(), "a decoded value does not encode");
  opts.keep_integers = false;
  auto again = json::Decode(*encoded, opts);
  vaxo::fuzz::Require(again.has_value(), "encoded JSON does not decode");
  auto re = json::Encode(*again);
  vaxo::fuzz::Require(re.has_value() && *re == *encoded, "encoding is not stable over a round trip");
  return 0;
}
