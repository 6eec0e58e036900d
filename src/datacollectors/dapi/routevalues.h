// The value maps of the configured routes and of the catch-all route: what a request offers (its path,
// path parameters, query, headers and body) gathered into one map of values, and the device identifier
// taken from it. Pure functions of their arguments, so they can be tested and fuzzed on their own.
//
// Configured route (one RouteConfig):
//   u_0.. the path pieces (empty ones kept), p_<name> path parameters, q_<name> typed query values,
//   h_<lower-case name> headers, then the flattened JSON body (keys joined with "_") or "body" = the text.
// Catch-all (/v1/*):
//   url_segment_<i> the non-empty pieces below /v1/ (numbered as if the empty ones were there),
//   <name> typed query values, h_<lower-case name> headers, then the body as above.
// Later families replace earlier entries of the same key. Authorization, Proxy-Authorization and Cookie
// never enter a map.
#pragma once

#include <string>
#include <string_view>

#include "datacollectors/dapi/dapi.h"
#include "platform/base/value.h"
#include "platform/http/message.h"

namespace vaxo::datacollectors::dapi {

// Steps before the body of a configured route: the u_, p_, q_ and h_ families. `path` is the URL path
// as the server decoded it.
platform::base::ValueMap RouteRequestValues(std::string_view path, const platform::http::Params& path_params,
                                            const platform::http::Params& query,
                                            const platform::http::Headers& headers);

// Adds a non-empty body: a JSON object flattened with "_", anything else as the text entry "body".
void AddBodyValues(std::string_view body, platform::base::ValueMap* values);

// The device identifier of a configured route: the entry its source names when it is non-empty text,
// else "nodeID", else "target" (when text), else the client address.
std::string RouteDeviceID(const RouteConfig& rc, const platform::base::ValueMap& values, const std::string& client);

// The catch-all's value map for the wildcard value below /v1/, the query, the headers and the body.
platform::base::ValueMap CatchAllValues(std::string_view rest, const platform::http::Params& query,
                                        const platform::http::Headers& headers, std::string_view body);

// The catch-all's device identifier: "nodeID", "target", "url_segment_0", "source_ip" (the first of them
// that is text, even empty), else the client address.
std::string CatchAllDeviceID(const platform::base::ValueMap& values, const std::string& client);

}  // namespace vaxo::datacollectors::dapi
