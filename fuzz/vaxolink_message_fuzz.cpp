// vaxolink's reading of client lines: the request view, and the injected error reply, which must be one
// JSON object on one line whatever the line held.
#include <nlohmann/json.hpp>

#include "fuzz_input.h"
#include "vaxolink/messages.h"

using namespace vaxolink;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line = vaxo::fuzz::AsText(data, size);
  MCPRequest req = ReadRequest(line);
  vaxo::fuzz::Require(!req.parsed || req.isObject, "only an object parses as a request");
  std::string reply = ErrorResponse(line, -32000, "VAXO Server is not available");
  vaxo::fuzz::Require(!reply.empty() && reply.back() == '\n', "a reply ends with a line feed");
  vaxo::fuzz::Require(reply.find('\n') == reply.size() - 1, "a reply is one line");
  auto doc = nlohmann::json::parse(reply, nullptr, false);
  vaxo::fuzz::Require(doc.is_object(), "a reply is a JSON object");
  const auto& id = doc["id"];
  vaxo::fuzz::Require(id.is_null() || id.is_number() || id.is_string(), "the id is null, a number or a text");
  vaxo::fuzz::Require(req.hasId != id.is_null(), "an id is kept exactly when the line had one");
  PromptsCount(line);
  return 0;
}
