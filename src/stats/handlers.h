// The web handlers of the error statistics, as plain functions: the web server mounts them on
// GET /v1/rlog/westore/diagstats and POST /v1/rlog/westore/diagstats/clear (token group) and sends the
// reply as it stands.
//
// Safe to call from any thread.
#pragma once

#include <string>

namespace vaxo::stats {

// An HTTP answer: status code and a JSON body.
struct Reply {
  int Status = 200;
  std::string Body;
};

// 200 with the JSON array of every counter of the process-wide Stats, each an object with "name",
// "disp_name", "desc" and "val" in that order.
Reply HandleGetDiagStats();

// Sets every counter to 0, so the next error of each statistic is logged again; 200 with the JSON string
// "Reset Stats successful".
Reply HandleClearDiagStats();

}  // namespace vaxo::stats
