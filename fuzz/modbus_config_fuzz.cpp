// The Modbus collector's options and the register codecs: any text loads or fails with an error, and a
// record that loads writes back to a text that loads to the same record; any bytes decode (or fail with
// "invalid data length") for every value type, and the whole-number types encode what they decoded back
// to the same bytes.
#include <string>

#include "datacollectors/modbusclient/internal/codecs.h"
#include "datacollectors/modbusclient/internal/config.h"
#include "fuzz_input.h"

using namespace vaxo::datacollectors::modbusclient::internal;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vaxo::fuzz::AsText(data, size);
  if (auto c = LoadConfig(text)) {
    const std::string out = ConfigJSON(*c);
    auto again = LoadConfig(out);
    vaxo::fuzz::Require(again.has_value(), "a loaded record writes back to a loadable text");
    vaxo::fuzz::Require(ConfigJSON(*again) == out, "the written record reads back the same");
  }

  const ByteView bytes(data, size);
  for (const char* type : {"byte", "word", "short", "dword", "long", "float", "bcd", "lbcd"}) {
    for (bool le : {false, true}) {
      auto v = DecodeValue(type, bytes, le);
      vaxo::fuzz::Require(v.has_value() || v.error().Text() == "invalid data length", "decoders fail only on length");
      std::string_view t(type);
      if (!v || !(t == "word" || t == "short" || t == "dword" || t == "long")) continue;
      auto back = EncodeValue(type, Value(static_cast<int64_t>(*v)), le);
      vaxo::fuzz::Require(back.has_value(), "a decoded whole number encodes");
      vaxo::fuzz::Require(std::equal(back->begin(), back->end(), bytes.begin()), "encoding gives the decoded bytes");
    }
  }
  (void)BinDecodeDDWord(bytes, false);
  return 0;
}
