// The HTTP data listener's request parsing: the input is a URL query on the first line and a request body
// after it. The query becomes a plain post's payload (typed values, encoded as JSON) and the body is read
// by each of the three data formats, whose "timestamp" is then parsed. Nothing crashes, every refusal
// carries one of the replies' texts, and a query payload that encodes reads back as a plain post.
#include <string>

#include "datacollectors/dapi/parse.h"
#include "fuzz_input.h"

using namespace vaxo;
namespace dapi = vaxo::datacollectors::dapi;

namespace {

bool known(const std::string& text) {
  return text == dapi::kInvalidJSON || text == dapi::kInvalidData || text == dapi::kInvalidDeviceID ||
         text == dapi::kNoTarget || text == dapi::kNoTargetField || text == dapi::kNoContentField;
}

void check(const std::expected<dapi::Parsed, dapi::Refused>& p) {
  if (!p) {
    fuzz::Require(known(p.error().error), "a refusal with a reply's text");
    return;
  }
  if (auto it = p->metrics.find("timestamp"); it != p->metrics.end()) {
    auto t = dapi::ParseStamp(it->second);
    fuzz::Require(t || t.error().Text() == dapi::kInvalidData || t.error().Text() == "Invalid timestamp format",
                  "a timestamp refusal with a reply's text");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [query, body] = fuzz::SplitOnce(fuzz::AsText(data, size), "\n");
  auto payload = dapi::QueryPayload(platform::http::ParseQuery(query), "key");
  if (payload) fuzz::Require(dapi::ParsePlain(*payload).has_value(), "a query payload reads as a plain post");
  check(dapi::ParseTR(body));
  check(dapi::ParsePlain(body));
  check(dapi::ParseV2(body));
  return 0;
}
