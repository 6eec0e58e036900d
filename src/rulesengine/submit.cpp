/*
 * Turns a posted reading into one data message on the rules engine's input queue. HandleSubmitData
 * picks the query or the body as one JSON text, SendData decodes that text into a map, and
 * sendDataToPubCh splits the map into message context and metrics. Query parameters are encoded to
 * JSON and then decoded again, so both sources meet in one path. Requests keep no state here and
 * share just the queue pointer given at registration.
 */
#include "rulesengine/submit.h"

#include <string>

#include "msg/msg.h"
#include "platform/http/request_values.h"
#include "platform/json/codec.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"
#include "rulesengine/engine.h"

namespace vaxo::rulesengine {

namespace http = platform::http;
namespace json = platform::json;

const base::Error ErrInvalidData = base::Error::Sentinel("Invalid data provided");

namespace {

constexpr std::string_view kTimestampKey = "timestamp";
constexpr std::string_view kIDKey = "ID";
constexpr std::string_view kCollectorName = "Portal";

http::Response closing(http::Response r) {
  r.headers.Set("Connection", "close");
  return r;
}

}  // namespace

http::Response HandleSubmitData(http::Request& req, MsgChan* input) {
  const std::string target(req.Param("target"));
  if (target.empty()) return http::JSONString(400, "Invalid request URL");

  std::string body;
  if (const auto& params = req.QueryParams(); !params.empty()) {
    // Encoding fails for values JSON cannot hold: ?v=NaN is read as a float, so it ends here with
    // 500 before anything is sent.
    auto encoded = json::Encode(base::Value(http::TypedQuery(params)));
    if (!encoded) return http::JSONString(500, "Invalid data in query params");
    body = std::move(*encoded);
  } else {
    body = req.body;
  }

  if (auto st = SendData(input, target, http::ClientAddress(req), body); !st) {
    return closing(http::JSONString(500, "Failed to send data for processing : " + st.error().Text()));
  }
  return closing(http::JSONString(200, "Data sent successfully"));
}

base::Status SendData(MsgChan* input, std::string_view target, std::string_view client, std::string_view body) {
  rlog::Trace(3, "dapi.SendData", "Called function with args {}, {}", target, body);
  auto decoded = json::Decode(body);
  // The decode result is tested before IsMap, which needs a value. [1,2] decodes but is no map, so
  // it gets the same ErrInvalidData as text that does not parse.
  if (!decoded || !decoded->IsMap()) {
    rlog::Trace(5, "dapi.SendData", "Sending data failed, error in request data {}",
                decoded ? std::string("not an object") : decoded.error().Text());
    rlog::Error("dapi.SendDataTR", "Error in parsing http request data for device");
    return base::Fail(ErrInvalidData);
  }
  return sendDataToPubCh(input, target, client, *decoded->IfMap());
}

base::Status sendDataToPubCh(MsgChan* input, std::string_view target, std::string_view client,
                             const base::ValueMap& data) {
  rlog::Trace(3, "dapi.sendDataToPubCh", "Sending data to the rulesengine with args {}, {}, {} values", target,
              client, data.size());
  base::Time stamp;
  // Settled before a message is built, so a bad time leaves nothing to undo. 10:00:00+0100 becomes
  // 09:00:00 UTC.
  if (auto it = data.find(kTimestampKey); it != data.end()) {
    if (!it->second.IsString()) return base::Fail(ErrInvalidData);
    auto parsed = platform::timefmt::ParseTwoOffsets(it->second.AsString());
    if (!parsed) return base::Fail("Invalid timestamp format: " + it->second.AsString());
    stamp = parsed->UTC();
  } else {
    stamp = base::Time::Now().UTC();
  }

  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcHTTP;
  m->DstID = msg::kDstDataPath;
  // HandleSubmitData answers 400 to an empty target, so the client address stands in just for
  // direct callers of SendData or sendDataToPubCh.
  m->SetCtx(msg::kCtxDeviceID, base::Value(target.empty() ? client : target));
  m->SetCtx(msg::kCtxDeviceIP, base::Value(client));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value(kCollectorName));
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
  m->SetCtx(msg::kCtxTimestamp, base::Value(stamp));
  for (const auto& [name, value] : data) {
    // Names are compared exactly, so "id" stays a metric while "ID" is dropped.
    if (name == kTimestampKey || name == kIDKey) continue;
    m->DataMap[name] = value;
  }

  // Traced before the send, because the move below gives m away.
  rlog::Trace(1, "dapi.sendDataToPubCh", "Sending message of {} values for {}", m->DataMap.size(),
              m->GetCtxString(msg::kCtxDeviceID, ""));
  if (input == nullptr || !input->Send(std::move(m))) {
    return base::Fail("rules engine input queue closed");
  }
  return base::Ok();
}

void RegisterDataRoutes(http::RouteGroup& v1, MsgChan* input) {
  v1.POST("/data/for/:target", [input](http::Request& req) { return HandleSubmitData(req, input); });
}

}  // namespace vaxo::rulesengine
