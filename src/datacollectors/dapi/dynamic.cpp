// The configured routes of the listener's options and the catch-all route on /v1/*: everything a request
// offers becomes one map of values (routevalues.h), published for the device identifier it names.
#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "datacollectors/dapi/routevalues.h"
#include "datacollectors/javascriptmanager/javascriptmanager.h"
#include "platform/http/request_values.h"
#include "platform/json/codec.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace http = platform::http;
namespace base = platform::base;
namespace json = platform::json;
namespace jsm = datacollectors::javascriptmanager;

namespace {

constexpr int64_t kRouteDecoderLimit = 30;  // seconds

// The request path as the server decoded it (the escaped text when it holds a malformed escape).
std::string decodedPath(std::string_view path) {
  // An escape such as %zz makes PathUnescape fail; the raw text is then used, so a malformed path
  // still yields a value and does not refuse the request.
  auto p = http::PathUnescape(path);
  return p ? *p : std::string(path);
}

}  // namespace

// The closure owns its copy of the route but holds the controller by pointer, so the controller
// must outlive the handlers made here.
http::Handler Controller::handleDynamicRoute(RouteConfig rc) {
  return [this, rc = std::move(rc)](http::Request& req) {
    const std::string client = http::ClientAddress(req);
    const std::string path = decodedPath(req.path);
    base::ValueMap values = RouteRequestValues(path, req.params, req.QueryParams(), req.headers);
    const inspectInfo info{.Label = fmt::format("{} {} <- {}", req.method, rc.Path, client),
                           .ContentType = std::string(req.Header("Content-Type")),
                           .Metadata = {},
                           .Acknowledge = ackOf(req)};
    const std::string& body = req.body;
    // With an empty body neither the decoder nor the body parser runs; what the path, query and
    // headers gave is published alone.
    if (!body.empty()) {
      // A route set to javascript without a script name is treated like one without a decoder: its
      // body goes through AddBodyValues.
      if (rc.DecoderType == "javascript" && !rc.JavascriptName.empty()) {
        base::ValueMap context{{"timestamp", base::Value(base::Time::Now().UnixSec())},
                               {"source_ip", base::Value(client)},
                               {"path", base::Value(path)}};
        // Request values are written last and win, so one named "path" or "source_ip" replaces the
        // context's own entry.
        for (const auto& [k, v] : values) context[k] = v;
        auto result = jsm::ExecuteScript(decoders_.get(), routesContext(), rc.JavascriptName, context,
                                         base::Value(body), kRouteDecoderLimit);
        // Busy is tested before the general failure so that it gets the busy reply; it is neither
        // logged nor recorded as a decode error.
        if (!result && result.error().Is(jsm::ErrBusy)) return busyReply();
        if (!result) {
          rlog::Error("dapi.dynamic", "JS Decoder error for route {}: {}", rc.Path, result.error().Text());
          // The device identifier is passed empty because it is chosen only after decoding.
          recordDecodeError(info, "", client, body, "javascript decoder error: " + result.error().Text());
          return http::JSON(500, base::Value(base::ValueMap{
                                     {"error", base::Value("JS decoder error: " + result.error().Text())}}));
        }
        // The result counts only when it is a JSON object; its fields then replace request values
        // of the same name. Any other result is ignored, and the request values go on without the
        // body.
        if (auto doc = json::Decode(*result); doc && doc->IfMap() != nullptr) {
          for (const auto& [k, v] : *doc->IfMap()) values[k] = v;
        }
      } else {
        AddBodyValues(body, &values);
      }
    }
    // Chosen after the merge, so that fields from the decoder or the body can take part in naming
    // the device.
    const std::string id = RouteDeviceID(rc, values, client);
    if (!rc.TimestampKey.empty()) {
      if (auto it = values.find(rc.TimestampKey); it != values.end()) {
        // Copied out before the map changes, so nothing depends on the iterator surviving the
        // insert. The entry also stays under its own name: with TimestampKey "ts", both "ts" and
        // "timestamp" are passed on.
        base::Value stamp = it->second;
        values["timestamp"] = std::move(stamp);
      }
    }
    auto sent = sendDataToPubCh(id, client, values, body, info);
    if (!sent) {
      rlog::Error("dapi.dynamic", "Failed to send data for route {} from client {}: {}", rc.Path, client,
                  sent.error().Text());
      // A busy data path gets the busy reply instead of the 500, so a client can tell a passing
      // state from a refusal.
      if (isBusy(sent.error())) return busyReply(sent.error());
      return closing(http::JSONString(500, "Failed to process data: " + sent.error().Text()));
    }
    return closing(http::JSONString(200, "Data sent successfully"));
  };
}

http::Response Controller::postCatchAllData(http::Request& req) {
  const std::string client = http::ClientAddress(req);
  const std::string rest = decodedPath(req.Param("*"));
  base::ValueMap values = CatchAllValues(rest, req.QueryParams(), req.headers, req.body);
  // Needs the complete map, since the identifier is looked up among the path, query, header and
  // body values together.
  const std::string id = CatchAllDeviceID(values, client);
  const inspectInfo info{.Label = fmt::format("{} /v1/{} <- {}", req.method, rest, client),
                         .ContentType = std::string(req.Header("Content-Type")),
                         .Metadata = {},
                         .Acknowledge = ackOf(req)};
  auto sent = sendDataToPubCh(id, client, values, req.body, info);
  if (!sent) {
    rlog::Error("dapi.postCatchAllData", "Failed to send data for processing from client {}: {}", client,
                sent.error().Text());
    if (isBusy(sent.error())) return busyReply(sent.error());
    return closing(http::JSONString(500, "Failed to send data for processing : " + sent.error().Text()));
  }
  return closing(http::JSONString(200, "Data sent successfully"));
}

}  // namespace vaxo::datacollectors::dapi
