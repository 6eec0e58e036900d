// The web handlers of the error statistics: RegisterRoutes mounts them on GET /v1/rlog/westore/diagstats
// and POST /v1/rlog/westore/diagstats/clear (token group).
//
// Safe to call from any thread.
#pragma once

#include "platform/http/router.h"

namespace vaxo::stats {

// 200 with the JSON array of every counter of the process-wide Stats, each an object with "name",
// "disp_name", "desc" and "val" in that order.
platform::http::Response HandleGetDiagStats();

// Sets every counter to 0, so the next error of each statistic is logged again; 200 with the JSON string
// "Reset Stats successful".
platform::http::Response HandleClearDiagStats();

// Mounts the two routes in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::stats
