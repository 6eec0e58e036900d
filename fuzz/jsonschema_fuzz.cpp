// The JSON-schema compiler and validator: the input is a schema, a line "---", and a document. Any
// schema compiles or fails with an error; a compiled schema checks any document within its limits.
#include "fuzz_input.h"
#include "platform/jsonschema/jsonschema.h"

using namespace vaxo::platform;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [schema_text, document] = vaxo::fuzz::SplitOnce(vaxo::fuzz::AsText(data, size), "\n---\n");
  jsonschema::Limits limits;
  limits.max_steps = 200000;
  auto schema = jsonschema::Schema::Compile(schema_text, limits);
  if (!schema) return 0;
  (void)schema->Validate(document);
  return 0;
}
