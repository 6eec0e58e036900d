// The decoder routes: POST /v1/node-red/msg and POST /v1/javascript/:decodername. Both hand a body to a
// JavaScript decoder (datacollectors/javascriptmanager), publish the decoded reading and answer with the
// decoder's result. Every answer is HTTP 200 with the outcome in a status object, except a Node-RED
// document on which the status cannot be set (500), and the busy answer (503 with Retry-After) when the
// decoders' run slots are all taken or the data path is full.
#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/decoded.h"
#include "datacollectors/dapi/internal.h"
#include "datacollectors/javascriptmanager/javascriptmanager.h"
#include "platform/json/codec.h"
#include "platform/json/indent.h"
#include "platform/json/path.h"
#include "platform/json/writer.h"
#include "platform/http/request_values.h"
#include "platform/text/value.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace http = platform::http;
namespace base = platform::base;
namespace json = platform::json;
namespace jsm = datacollectors::javascriptmanager;

namespace {

// Run limits passed to ExecuteScript: a decoder named in the path gets three times as long as a
// Node-RED one.
constexpr int64_t kNodeRedLimit = 30;    // seconds
constexpr int64_t kJavaScriptLimit = 90;  // seconds
// Both routes send these three texts, under codec-nodered-004 or codec-javascript-004, and the
// tests compare them word for word, so a change of wording changes the replies.
constexpr std::string_view kNotObject = "invalid result from decoder - not json object";
constexpr std::string_view kNoNodeID = "invalid result from decoder - nodeID not provided";
constexpr std::string_view kBadMetrics = "invalid result from decoder - invalid metrics format";

// A decoder's JSON text as the answer, indented by two spaces.
http::Response indented(std::string_view text) {
  // The text itself is indented, not a decoded copy, so members stay in the decoder's order:
  // nodeID still comes before metrics in the JavaScript reply.
  auto out = json::Indent(text, "  ");
  if (!out) return http::JSONString(500, "Unknown server error");
  return http::JSONBlob(200, std::move(*out));
}

// The status object is the whole body here, with code and message at the top level;
// nodeRedResponse instead places it inside a document.
http::Response statusReply(std::string_view code, std::string_view message) {
  const Status status{.Code = std::string(code), .Message = std::string(message)};
  std::string body;
  json::Writer w(&body, json::WriteOptions::Indented());
  w.BeginObject().Member("code", status.Code).Member("message", status.Message).EndObject();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(body));
}

}  // namespace

// A document that is not JSON, or is a bare value such as 42, is replaced by a new object holding
// just the status. An array such as [1,2] can take no member and gives the 500.
http::Response nodeRedResponse(std::string_view document, std::string_view code, std::string_view message) {
  auto out = WithStatus(document, code, message);
  if (!out) return http::JSONString(500, "Unknown server error");
  return http::JSONBlob(200, std::move(*out));
}

// Runs the decoder the body's identifier names and publishes the "tr" part of its result. Faults
// found before the hand-off put their status on the request body; from a result without readings
// onward the status goes on the decoder's result, so the flow gets back what it produced.
http::Response Controller::postNodeRedData(http::Request& req) {
  const std::string& body = req.body;
  const std::string client = http::ClientAddress(req);
  // Built before parsing, so that decode error records and the publish step carry the same label,
  // and the publish step finds the request's acknowledgement in it.
  const inspectInfo info{.Label = "POST /v1/node-red/msg <- " + client,
                         .ContentType = std::string(req.Header("Content-Type")),
                         .Metadata = {},
                         .Acknowledge = ackOf(req)};

  NodeRedRequest r = ParseNodeRedRequest(body);
  switch (r.kind) {
    case NodeRedRequest::Kind::kInvalidBody:
      rlog::Error("nodered.data", "Invalid request body for client {}", client);
      recordDecodeError(info, "", client, body, "invalid request body");
      return nodeRedResponse(body, "codec-nodered-002", "invalid request body");
    case NodeRedRequest::Kind::kNoContext:
      // Valid JSON without the context is echoed indented, with no status and no decoder run:
      // {"a":1} comes back as the same object.
      return indented(body);
    case NodeRedRequest::Kind::kNoIdentifier:
      rlog::Error("nodered.data", "Invalid request body for client {}, unique identifier not found", client);
      return nodeRedResponse(body, "codec-nodered-002", "unique identifier not found");
    case NodeRedRequest::Kind::kBadIdentifier:
      rlog::Error("nodered.data", "Invalid request body for client {}, invalid unique_identifier '{}' provided", client,
                  platform::text::FormatValue(r.identifier_value));
      return nodeRedResponse(body, "codec-nodered-002", "invalid request payload - invalid unique_identifier provided");
    case NodeRedRequest::Kind::kDecode:
      break;
  }

  // The prefix ties these decoders to their own names: identifier "flow1" runs the script
  // "nodered-flow1".
  const std::string decoder = "nodered-" + r.identifier;
  auto result = jsm::ExecuteScript(decoders_.get(), routesContext(), decoder, {}, r.message, kNodeRedLimit);
  // Busy has to be told apart before the general failure below: it is answered with 503 and a
  // Retry-After and leaves no inspector record, while other failures become a 200 with
  // codec-nodered-003.
  if (!result && result.error().Is(jsm::ErrBusy)) return busyReply();
  if (!result) {
    recordDecodeError(info, r.identifier, client, body, "node-red decoder error: " + result.error().Text());
    return nodeRedResponse(body, "codec-nodered-003", result.error().Text());
  }

  auto doc = json::Decode(*result);
  const base::Value* tc = doc ? json::Lookup(*doc, "trellivox_context") : nullptr;
  // A result without the context, such as {other: 1}, is the flow's own answer: it goes back
  // without a status and publishes nothing.
  if (tc == nullptr || tc->IsNull()) return indented(*result);
  const base::Value* tr = json::Lookup(*doc, "trellivox_context.tr");
  const base::Value* metrics = json::Lookup(*doc, "trellivox_context.tr.metrics");
  // A context without readings counts as success, so a decoder may decide that there is nothing to
  // publish.
  if (tr == nullptr || tr->IsNull() || metrics == nullptr || metrics->IsNull()) {
    return nodeRedResponse(*result, "codec-nodered-001", "Success");
  }
  if (tr->IfMap() == nullptr) {
    rlog::Error("nodered.data", "Invalid decoder response format from {}", decoder);
    recordDecodeError(info, r.identifier, client, body, "decoder result is not a JSON object");
    return nodeRedResponse(body, "codec-nodered-004", kNotObject);
  }
  // Flattens the reading to metric names and values plus "ID". The time passed in replaces a
  // timestamp of the reading that is present but not usable; a reading without one gets none here,
  // and the publish step stamps it.
  auto handoff = HandOffMap(*tr->IfMap(), base::Time::Now());
  if (!handoff) {
    if (handoff.error() == ReadingFault::kNodeID) {
      rlog::Error("nodered.data", "Error processing response from decoder {}: 'nodeID' not provided", decoder);
      return nodeRedResponse(body, "codec-nodered-004", kNoNodeID);
    }
    rlog::Error("nodered.data", "Error processing response from decoder {}: invalid metrics format", decoder);
    return nodeRedResponse(body, "codec-nodered-004", kBadMetrics);
  }

  // HandOffMap has succeeded, so nodeID is present and is text, which both dereferences rely on.
  // It is read from the reading, not from the map's "ID", because a metric named "ID" overwrites
  // that entry. An empty nodeID passes and makes the client address the device.
  const std::string node = *tr->IfMap()->find("nodeID")->second.IfString();
  // The raw text passed along is the client's body, so the inspector shows what arrived and not
  // what the decoder made of it.
  auto sent = sendDataToPubCh(node, client, *handoff, body, info);
  if (!sent) {
    rlog::Error("nodered.data", "Failed to send data for processing from client {}", client);
    if (isBusy(sent.error())) return busyReply(sent.error());
    // Once a send was tried the connection is closed, whatever came of it; the status answers
    // above leave it as it is.
    return closing(nodeRedResponse(*result, "codec-nodered-005",
                                   "Failed to send data for processing : " + sent.error().Text()));
  }
  return closing(nodeRedResponse(*result, "codec-nodered-001", "Success"));
}

// Follows the same steps as postNodeRedData, but the path names the decoder and the whole result
// is the reading. Failures answer with a status object alone, success with the decoder's result
// and no status.
http::Response Controller::postJavaScriptData(http::Request& req) {
  const std::string& body = req.body;
  const std::string client = http::ClientAddress(req);
  const std::string decoder(req.Param("decodername"));
  const inspectInfo info{.Label = fmt::format("POST /v1/javascript/{} <- {}", decoder, client),
                         .ContentType = std::string(req.Header("Content-Type")),
                         .Metadata = {},
                         .Acknowledge = ackOf(req)};

  // The script sees the time as whole seconds, and the same client address that is later used as
  // the reading's address.
  base::ValueMap context{{"timestamp", base::Value(base::Time::Now().UnixSec())}, {"source_ip", base::Value(client)}};
  // The body goes in as one string, parsed by nobody before the script: "room1,21.57" arrives as
  // that text, and an empty body still runs the decoder, with "".
  auto result = jsm::ExecuteScript(decoders_.get(), routesContext(), decoder, context, base::Value(body), kJavaScriptLimit);
  if (!result && result.error().Is(jsm::ErrBusy)) return busyReply();
  if (!result) {
    recordDecodeError(info, "", client, body, "javascript decoder error: " + result.error().Text());
    return statusReply("codec-javascript-002", result.error().Text());
  }

  auto doc = json::Decode(*result);
  // Stricter than the Node-RED route: a list, number or string result is a fault here, since there
  // is no flow to hand it back to.
  if (!doc || doc->IfMap() == nullptr) {
    rlog::Error("codec.executer", "Invalid response from decoder {}", decoder);
    recordDecodeError(info, "", client, body, "decoder result is not a JSON object");
    return statusReply("codec-javascript-004", kNotObject);
  }
  auto handoff = HandOffMap(*doc->IfMap(), base::Time::Now());
  if (!handoff) {
    if (handoff.error() == ReadingFault::kNodeID) {
      rlog::Error("codec.executer", "Invalid response from decoder {}, nodeID not provided", decoder);
      return statusReply("codec-javascript-004", kNoNodeID);
    }
    rlog::Error("codec.executer", "Invalid response from decoder {}, invalid metrics format", decoder);
    return statusReply("codec-javascript-004", kBadMetrics);
  }

  // Present and text, or HandOffMap would have reported kNodeID.
  const std::string node = *doc->IfMap()->find("nodeID")->second.IfString();
  auto sent = sendDataToPubCh(node, client, *handoff, body, info);
  if (!sent) {
    rlog::Error("codec.execute", "Failed to send data for processing from client {}", client);
    if (isBusy(sent.error())) return busyReply(sent.error());
    // A bad timestamp ends here, not at HandOffMap: a metric {timestamp: {value: 5}} becomes the
    // entry timestamp = 5, which the publish step refuses with "Invalid data provided".
    return closing(statusReply("codec-javascript-005", "Failed to send data for processing : " + sent.error().Text()));
  }
  // Answers with the decoder's text, not the hand-off map: a value 21.57 with precision 1 is
  // published as 21.5 and still reads 21.57 in the reply.
  return closing(indented(*result));
}

}  // namespace vaxo::datacollectors::dapi
