/*
 * Translates HTTP requests into calls on the simulator and its results into JSON. Each handler
 * settles its checks and gathers its data first and builds the answer last, through one helper for
 * success and one for errors. The handlers keep no state between requests; whether the simulator
 * runs is asked of the simulator each time.
 */
#include "sensorsim/handlers.h"

#include <string>

#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/duration.h"
#include "sensorsim/sensorsim.h"

namespace vaxo::sensorsim {

namespace {

namespace json = platform::json;

// A 200 answer that ends the connection after it.
http::Response ok(const std::function<void(json::Writer&)>& write) {
  http::Response res = http::JSON(200, write);
  res.headers.Set("Connection", "close");
  return res;
}

http::Response failure(int status, std::string_view text) {
  return http::JSON(status, [&](json::Writer& w) { w.BeginObject().Member("error", text).EndObject(); });
}

}  // namespace

http::Response HandleGetStatus(http::Request&) {
  // One snapshot supplies the whole answer, so its fields all come from the same call.
  SimulatorStatus st = GetStatus();
  return ok([&](json::Writer& w) {
    w.BeginObject();
    w.Key("config").BeginObject().Member("enabled", st.enabled).Member("updatedAt", st.updatedAt).EndObject();
    w.Member("deviceID", st.deviceID);
    w.Member("frequency", platform::text::FormatDuration(st.frequency));
    w.Member("metricsCount", st.metricsCount);
    w.Member("running", st.running);
    w.EndObject();
  });
}

http::Response HandleStart(http::Request& req) {
  std::string frequency;
  // Both the JSON and the form binder write to the same string; a body without the field leaves it
  // empty, which selects the default period below.
  auto bound = http::Bind(
      req, [&](json::Binder& b) { b.Field("frequency", &frequency); },
      [&](http::FormBinder& f) { f.Field("frequency", &frequency); });
  if (!bound) return failure(400, "Invalid request body: " + bound.error().Text());
  // Comes after binding but before parsing: while the simulator runs, an unbindable body gets 400,
  // but a malformed frequency gets 409.
  if (IsRunning()) return failure(409, "Simulator is already running");

  // Stands when no frequency was given; "500ms" replaces it with half a second. No range is
  // checked here, so a period that StartSimulator refuses comes back as its 400.
  Duration period = Duration::Seconds(1);
  if (!frequency.empty()) {
    auto parsed = platform::text::ParseDuration(frequency);
    if (!parsed) return failure(400, "Invalid frequency format: " + parsed.error().Text());
    period = *parsed;
  }
  if (auto st = StartSimulator(period, false); !st) {
    return failure(400, "Failed to start simulator: " + st.error().Text());
  }
  return ok([&](json::Writer& w) {
    // Echoes the parsed period, formatted anew, not the client's own text.
    w.BeginObject()
        .Member("frequency", platform::text::FormatDuration(period))
        .Member("message", "Simulator started successfully")
        .EndObject();
  });
}

http::Response HandleStop(http::Request&) {
  if (!IsRunning()) return failure(409, "Simulator is not running");
  StopSimulator(false);
  (void)SetEnabled(false);
  return ok([](json::Writer& w) { w.BeginObject().Member("message", "Simulator stopped successfully").EndObject(); });
}

http::Response HandleGetMetrics(http::Request&) {
  std::vector<MetricInfo> rows = GetMetricsInfo();
  return ok([&](json::Writer& w) {
    // With no rows this still writes an empty array.
    w.BeginArray();
    for (const MetricInfo& m : rows) {
      w.BeginObject()
          .Member("Name", m.Name)
          .Member("Path", m.Path)
          .Member("Type", m.Type)
          .Member("Description", m.Description)
          .Member("Range", m.Range)
          .Member("Units", m.Units)
          .Member("Features", m.Features)
          .EndObject();
    }
    w.EndArray();
  });
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  // Paths are relative to the group, so this one is served as /v1/simulator/status.
  v1.GET("/simulator/status", HandleGetStatus);
  v1.POST("/simulator/start", HandleStart);
  v1.POST("/simulator/stop", HandleStop);
  v1.GET("/simulator/metrics", HandleGetMetrics);
}

}  // namespace vaxo::sensorsim
