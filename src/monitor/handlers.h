// The monitor's REST routes, in the token group "/v1". Every answer is JSON; every failure is 500 with a
// JSON string ("Invalid request body provided", or "Failed : " and the registry's error text).
//
//   GET    /v1/monitor                                HandleGetMonitor     the monitor's object
//   PUT    /v1/monitor/:id                            HandleUpdateMonitor  "Update data monitor successful"
//   POST   /v1/monitor/target/:monid                  HandleAddTarget      the new target's identifier
//   DELETE /v1/monitor/target/:monid/:tgtid           HandleDelTarget      "Deleting target successful"
//   GET    /v1/monitor/target/:monid/:tgtid           HandleGetTarget      the target's JSON text as a string
//   PUT    /v1/monitor/target/:monid/:tgtid           HandleUpdateTarget   "Updating target successful"
//   GET    /v1/monitor/targets/:monid                 HandleListTargets    array of target JSON texts
//   POST   /v1/monitor/target/:monid/:tgtid/enable    HandleEnableTarget   "Enabling target successful"
//   POST   /v1/monitor/target/:monid/:tgtid/disable   HandleDisableTarget  "Disabling target successful"
//
// PUT /v1/monitor/:id and POST /v1/monitor/target/:monid take only the Content-Type "application/json"
// exactly (no parameters). One reader-writer lock of the package is held around each handler (for
// writing around the changing ones), so changes never overlap; a change may wait behind a running ping
// of its target.
#pragma once

#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::monitor {

namespace http = platform::http;

http::Response HandleGetMonitor(http::Request& req);
http::Response HandleUpdateMonitor(http::Request& req);
http::Response HandleAddTarget(http::Request& req);
http::Response HandleDelTarget(http::Request& req);
http::Response HandleGetTarget(http::Request& req);
http::Response HandleUpdateTarget(http::Request& req);
http::Response HandleListTargets(http::Request& req);
http::Response HandleEnableTarget(http::Request& req);
http::Response HandleDisableTarget(http::Request& req);

// Mounts the nine routes on `v1`, the token group "/v1".
void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::monitor
