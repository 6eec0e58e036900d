// The configured and catch-all routes' value maps over outside input: the first line is the path, the
// second the raw query, the rest the body. Nothing crashes; credential headers never enter a map; path
// pieces are text; the device identifier is text taken from the map or the client address.
#include <string>

#include "datacollectors/dapi/routevalues.h"
#include "fuzz_input.h"
#include "platform/http/message.h"

using namespace vaxo;
namespace dapi = vaxo::datacollectors::dapi;
namespace base = vaxo::platform::base;
namespace http = vaxo::platform::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto [path, rest] = fuzz::SplitOnce(fuzz::AsText(data, size), "\n");
  auto [query, body] = fuzz::SplitOnce(rest, "\n");
  http::Headers headers;
  headers.Add("Cookie", "session=1");
  headers.Add("X-Dev", std::string(path));
  const http::Params params = http::ParseQuery(query);
  const http::Params path_params{{"id", std::string(path)}};

  base::ValueMap values = dapi::RouteRequestValues(path, path_params, params, headers);
  fuzz::Require(values.contains("u_0"), "a path gives at least one piece");
  dapi::AddBodyValues(body, &values);
  fuzz::Require(!values.contains("h_cookie"), "credential headers are left out");
  for (const char* source : {"ip", "fixed", "query", "header", "payload", "url_index", "url_param", "other"}) {
    dapi::RouteConfig rc{.DeviceIDSource = source, .DeviceIDKey = "id", .DeviceIDURLIndex = 1};
    (void)dapi::RouteDeviceID(rc, values, "10.0.0.1");
  }

  base::ValueMap all = dapi::CatchAllValues(path, params, headers, body);
  fuzz::Require(!all.contains("h_cookie"), "credential headers are left out");
  if (params.empty() && body.empty()) {  // else a query or body key may reuse a piece's key
    for (const auto& [k, v] : all) {
      if (k.starts_with("url_segment_")) {
        fuzz::Require(v.IfString() != nullptr && !v.IfString()->empty(), "path pieces are non-empty text");
      }
    }
  }
  std::string id = dapi::CatchAllDeviceID(all, "10.0.0.1");
  (void)id;
  return 0;
}
