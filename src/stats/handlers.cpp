/*
 * Serves the error counters over HTTP. Both handlers fetch the process-wide Stats anew for each
 * request, so after a restart of the logging facility they reach the set that counts now.
 */
#include "stats/handlers.h"

#include "platform/json/writer.h"
#include "stats/registry.h"

namespace vaxo::stats {

namespace http = platform::http;

http::Response HandleGetDiagStats() {
  std::string body;
  platform::json::Writer w(&body);
  w.BeginArray();
  // The loop walks a copy taken under the lock of Stats, so errors counted meanwhile neither wait
  // for the JSON nor alter it.
  for (const Counter& c : CurrentStats()->GetStatsAsArray()) {
    w.BeginObject()
        .Member("name", c.Name)
        .Member("disp_name", c.DispName)
        .Member("desc", c.Desc)
        .Member("val", c.Val)
        .EndObject();
  }
  w.EndArray();
  // Texts and integers always encode.
  (void)w.Finish();
  return http::JSONBlob(200, std::move(body));
}

http::Response HandleClearDiagStats() {
  CurrentStats()->ResetAll();
  return http::JSONString(200, "Reset Stats successful");
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/rlog/westore/diagstats", [](http::Request&) { return HandleGetDiagStats(); });
  v1.POST("/rlog/westore/diagstats/clear", [](http::Request&) { return HandleClearDiagStats(); });
}

}  // namespace vaxo::stats
