// The strict body reader of the record tables, as the rule action routes use it: any text decoded as JSON,
// then read over a table of texts, Booleans and 64-bit integers. Reading never crashes; a body that
// lacks a field or gives one of the wrong kind is refused.
#include <cstdint>
#include <string>

#include "fuzz_input.h"

#include "platform/json/codec.h"
#include "platform/record/fields.h"

using namespace vaxo::platform;

namespace {

struct Body {
  int64_t ID = 0;
  std::string Name;
  int64_t Kind = 0;
  bool Enabled = false;
  std::string Options;
  std::string Seen;
};

using record::F;

constexpr auto kBodyFields =
    record::Fields<Body>(F("ID", "id", &Body::ID, record::kKey | record::kIncrement), F("Name", "name", &Body::Name),
                         F("Kind", "kind", &Body::Kind), F("Enabled", "enabled", &Body::Enabled),
                         F("Options", "options", &Body::Options), F("", "seen", &Body::Seen, record::kWriteOnly));

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = json::Decode(vaxo::fuzz::AsText(data, size));
  if (!doc || !doc->IsMap()) return 0;
  Body body;
  (void)record::ReadStrict(kBodyFields, *doc->IfMap(), &body);
  return 0;
}
