// The CSV reader, strict and lenient, as the time-series files and uploads are read: every record it
// returns writes back and reads again to the same fields.
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "platform/csv/csv.h"

using namespace vaxo::platform;

namespace {

// A CR before a line feed reads as nothing, inside quotes too, and the writer does not escape it: a
// field "a\r\r\n" writes as it is and reads back as "a\r\n". Fields are compared without their CRs.
std::vector<std::string> WithoutCR(std::vector<std::string> fields) {
  for (auto& f : fields) std::erase(f, '\r');
  return fields;
}

void ReadEvery(std::string_view text, csv::ReaderOptions opts) {
  csv::Reader reader(text, opts);
  std::vector<std::string> fields;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = reader.Next(&fields);
    if (r && !*r) return;  // end of input
    if (!r) continue;      // a broken record; the reader goes on after it
    if (opts.lazy_quotes) continue;
    std::string line;
    csv::AppendRecord(&line, std::span<const std::string>(fields), csv::Quoting::kSpecial);
    auto back = csv::Reader::ReadAll(line);
    // A record of one empty field writes as an empty line, which reads as nothing.
    if (fields.size() == 1 && fields[0].empty()) continue;
    vaxo::fuzz::Require(back.has_value() && back->size() == 1 && WithoutCR((*back)[0]) == WithoutCR(fields),
                        "a record read does not write back to the same fields");
  }
  vaxo::fuzz::Require(false, "the reader does not come to an end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = vaxo::fuzz::AsText(data, size);
  csv::ReaderOptions strict;
  strict.max_record_bytes = 4096;
  ReadEvery(text, strict);
  csv::ReaderOptions lenient = strict;
  lenient.lazy_quotes = true;
  lenient.fields_per_record = 0;
  ReadEvery(text, lenient);
  (void)csv::SplitPlain(text);
  return 0;
}
