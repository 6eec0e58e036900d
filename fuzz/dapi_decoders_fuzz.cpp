// The decoder routes' handling of outside text: a Node-RED message as posted, the same text as a
// decoder's result read into a hand-off map, and the status written into it as a reply document.
// Nothing crashes; a message to decode names text; a status that can be set reads back as JSON with the
// status in place; only a document with an array on the path is refused.
#include <string>

#include "datacollectors/dapi/decoded.h"
#include "fuzz_input.h"
#include "platform/json/codec.h"
#include "platform/json/path.h"

using namespace vaxo;
namespace dapi = vaxo::datacollectors::dapi;
namespace base = vaxo::platform::base;
namespace json = vaxo::platform::json;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(fuzz::AsText(data, size));
  dapi::NodeRedRequest r = dapi::ParseNodeRedRequest(text);
  if (r.kind == dapi::NodeRedRequest::Kind::kDecode) {
    fuzz::Require(r.message.IfMap() != nullptr, "a message to decode is an object");
  }

  auto doc = json::Decode(text);
  if (doc && doc->IfMap() != nullptr) {
    auto handoff = dapi::HandOffMap(*doc->IfMap(), base::Time::Unix(1714567500, 0));
    if (handoff) fuzz::Require(handoff->contains("ID"), "a hand-off map names its device");
  }

  auto replied = dapi::WithStatus(text, "codec-nodered-002", "invalid request body");
  if (replied) {
    auto back = json::Decode(*replied);
    fuzz::Require(back.has_value(), "the reply document is JSON");
    const base::Value* code = json::Lookup(*back, "trellivox_context.status.code");
    fuzz::Require(code != nullptr && code->IfString() != nullptr && *code->IfString() == "codec-nodered-002",
                  "the status is in place");
  } else {
    fuzz::Require(doc.has_value() && (doc->IfList() != nullptr ||
                                      (doc->IfMap() != nullptr && json::Lookup(*doc, "trellivox_context") != nullptr &&
                                       json::Lookup(*doc, "trellivox_context")->IfList() != nullptr)),
                  "only an array on the path refuses the status");
  }
  return 0;
}
