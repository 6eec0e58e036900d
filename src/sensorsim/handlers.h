// The simulator's REST routes, mounted in the token group "/v1":
//
//   GET  /v1/simulator/status   HandleGetStatus   200 {"config":{"enabled":..,"updatedAt":..},"deviceID":..,
//                                                      "frequency":"1s","metricsCount":27,"running":..}
//   POST /v1/simulator/start    HandleStart       body {"frequency":"500ms"} (empty or missing: 1s)
//   POST /v1/simulator/stop     HandleStop
//   GET  /v1/simulator/metrics  HandleGetMetrics  200 [the 27 catalogue rows]
//
// Every 200 answer carries "Connection: close" and ends the connection; error answers leave it open and
// have the body {"error": <text>}. Safe to call from any number of request threads.
#pragma once

#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::sensorsim {

namespace http = platform::http;

http::Response HandleGetStatus(http::Request& req);
// 400 "Invalid request body: ..." when the body cannot be bound, 409 "Simulator is already running",
// 400 "Invalid frequency format: ...", 400 "Failed to start simulator: ...", else 200
// {"frequency":<period>,"message":"Simulator started successfully"}.
http::Response HandleStart(http::Request& req);
// 200 {"message":"Simulator stopped successfully"} after stopping and clearing the stored enabled flag;
// 409 "Simulator is not running".
http::Response HandleStop(http::Request& req);
http::Response HandleGetMetrics(http::Request& req);

// Mounts the four routes on `v1`, the token group "/v1".
void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::sensorsim
