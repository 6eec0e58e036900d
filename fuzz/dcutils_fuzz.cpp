// Collector record rules: a spec string (first line) read as a checked field list, the same text as a
// JSON field list, a record line (the rest) split and checked against the columns, and the named
// timestamp formats over the record text. A list that reads back must write and read back unchanged.
#include "datacollectors/dcutils/fields.h"
#include "datacollectors/dcutils/timestamps.h"
#include "fuzz_input.h"

using namespace vaxo::datacollectors::dcutils;
using vaxo::fuzz::Require;
namespace base = vaxo::platform::base;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all = vaxo::fuzz::AsText(data, size);
  auto [spec, line] = vaxo::fuzz::SplitOnce(all, "\n");
  auto fields = FieldsFromSpecString(spec);
  if (auto list = ReadFieldList(spec)) {
    auto back = ReadFieldList(FieldListJSON(*list));
    Require(back && *back == *list, "a field list does not read back from its own JSON");
    (void)CheckJSONFields(*list);
  }
  auto values = SplitRecord(line);
  Require(!values.empty(), "a record splits into no values");
  if (fields) {
    StringDecoder d;
    (void)d.SetFields(*fields);
    (void)specFieldNames(*fields);
    for (size_t i = 0; i < values.size() && i < fields->size(); ++i) {
      (void)verifyFieldType((*fields)[i].Type, values[i]);
      (void)typeof(values[i]);
    }
  }
  const base::Time fb;
  for (const char* name : {"RFC3339Zulu", "ISO8601", "Unix", "UnixNano", "Custom"}) {
    (void)ParseTimestamp(base::Value(line), name, spec, fb);
  }
  return 0;
}
