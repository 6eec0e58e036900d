// vaxolink's reading of client lines: the request view, the injected error reply, which must be one
// JSON object on one line whatever the line held, and the id skimmed from a line too long to keep, which
// must be the id the whole line holds.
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

  // Fed in two pieces, as a line arrives in chunks.
  IdSkimmer skim;
  skim.Feed(line.substr(0, line.size() / 2));
  skim.Feed(line.substr(line.size() / 2));
  std::string standIn = skim.StandIn();
  // Byte by byte, the strings it passes over at once are walked a byte at a time: the same stand-in.
  IdSkimmer bytewise;
  for (char c : line) bytewise.Feed(std::string_view(&c, 1));
  vaxo::fuzz::Require(bytewise.StandIn() == standIn, "the stand-in does not depend on how the line is cut");
  MCPRequest skimmed = ReadRequest(standIn);
  vaxo::fuzz::Require(skimmed.isObject, "the stand-in is an object");
  std::string skimmedReply = ErrorResponse(standIn, -32000, "x");
  vaxo::fuzz::Require(skimmedReply.find('\n') == skimmedReply.size() - 1, "a skimmed reply is one line");
  if (req.hasId && line.size() < IdSkimmer::kMaxId) {
    vaxo::fuzz::Require(skimmed.hasId && skimmed.idJson == req.idJson, "the skimmed id is the line's id");
  }
  return 0;
}
