/*
 * Turns HTTP requests into calls on the monitor registry and the results back into JSON answers. A
 * handler takes the package lock, reads its route parameters, binds the body if it expects one,
 * and then makes the registry call; a bad body therefore ends the request before anything is
 * changed. Errors from the registry go through one helper, which gives them a common form. The
 * lock is held until the handler returns, so the lookup, the change and the building of the answer
 * count as one step towards other handlers.
 */
#include "monitor/handlers.h"

#include <shared_mutex>
#include <string>

#include "monitor/monitor.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::monitor {

namespace json = platform::json;

namespace {

constexpr std::string_view kInvalidBody = "Invalid request body provided";

// Not recursive: a handler must not call another handler, nor may code it calls come back into one
// on the same thread, since locking again would be undefined behaviour or a deadlock.
std::shared_mutex handlersMu;

// The initialisers give the flag and the number a defined value if binding leaves them untouched.
struct monitorBody {
  std::string Name;
  int Type = 0;
  bool IsEnable = false;
  std::string Config;
};

// The enable flag is called "isEn" in a target's body but "isEnable" in the monitor's, so the two
// bodies can't share a binding.
struct targetRec {
  bool IsEn = false;
  std::string Name;
  std::string Options;
};

// The error text reaches the client unchanged after the prefix: "no such target" is sent as
// "Failed : no such target".
http::Response failed(const platform::base::Error& err) {
  return http::JSONString(500, "Failed : " + err.Text());
}

// The text is sent as a JSON string, so text that is itself JSON arrives quoted and the client has
// to parse it a second time.
http::Response okText(std::string_view text) { return http::JSONString(200, text); }

// Compares the whole header value, so "application/json; charset=utf-8" is refused. It only traces
// the mismatch; the caller chooses the answer.
bool checkJSONRequest(const http::Request& req) {
  if (req.Header("Content-Type") == "application/json") return true;
  rlog::Trace(7, "monitor.checkJSONRequest", "Content type must be application json");
  return false;
}

// The reason for a failed bind is dropped, and callers must not use the body after false.
bool bindMonitor(const http::Request& req, monitorBody* b) {
  auto st = http::Bind(req, [&](json::Binder& j) {
    j.Field("name", &b->Name).Field("type", &b->Type).Field("isEnable", &b->IsEnable).Field("config", &b->Config);
  });
  return st.has_value();
}

bool bindTarget(const http::Request& req, targetRec* t) {
  auto st = http::Bind(req, [&](json::Binder& j) {
    j.Field("isEn", &t->IsEn).Field("name", &t->Name).Field("options", &t->Options);
  });
  return st.has_value();
}

}  // namespace

// The identifier comes from the registry, not from the route. Fetching it under the lock keeps an
// update made through these handlers from falling between this, the lookup and GetConfig.
http::Response HandleGetMonitor(http::Request&) {
  std::shared_lock lock(handlersMu);
  const std::string id = CurrentMonitorID();
  rlog::Trace(6, "monitor.HandleGetMonitor", "Get monitor called for monitor {}", id);
  auto m = GetMonitor(id);
  if (!m) return failed(m.error());
  auto cfg = (*m)->GetConfig();
  if (!cfg) return failed(cfg.error());
  // The configuration is already JSON text, so it is sent as it stands; okText would turn it into
  // a quoted string.
  return http::JSONBlob(200, std::move(*cfg));
}

http::Response HandleUpdateMonitor(http::Request& req) {
  std::unique_lock lock(handlersMu);
  const std::string id(req.Param("id"));
  monitorBody b;
  // Binding runs first, so the Content-Type mismatch is traced only for a body that could be
  // bound. Both failures give the same answer.
  if (!bindMonitor(req, &b) || !checkJSONRequest(req)) return http::JSONString(500, kInvalidBody);
  rlog::Trace(6, "monitor.HandleUpdateMonitor", "Update monitor called for monitor {}", id);
  if (auto st = UpdateMonitor(id, b.Name, b.Type, b.IsEnable, b.Config); !st) return failed(st.error());
  return okText("Update data monitor successful");
}

http::Response HandleAddTarget(http::Request& req) {
  std::unique_lock lock(handlersMu);
  const std::string monid(req.Param("monid"));
  targetRec t;
  if (!bindTarget(req, &t) || !checkJSONRequest(req)) return http::JSONString(500, kInvalidBody);
  rlog::Trace(6, "monitor.HandleAddTarget", "Add target called for monitor {}", monid);
  // On success the result holds the new target's identifier, which the client needs as tgtid in
  // the other target routes.
  auto id = AddTarget(monid, t.IsEn, t.Name, t.Options);
  if (!id) return failed(id.error());
  return okText(*id);
}

http::Response HandleDelTarget(http::Request& req) {
  std::unique_lock lock(handlersMu);
  const std::string monid(req.Param("monid")), tgtid(req.Param("tgtid"));
  rlog::Trace(6, "monitor.HandleDelTarget", "Delete target {} called for monitor {}", tgtid, monid);
  if (auto st = DelTarget(monid, tgtid); !st) return failed(st.error());
  return okText("Deleting target successful");
}

http::Response HandleGetTarget(http::Request& req) {
  std::shared_lock lock(handlersMu);
  const std::string monid(req.Param("monid")), tgtid(req.Param("tgtid"));
  rlog::Trace(6, "monitor.HandleGetTarget", "Get target {} called for monitor {}", tgtid, monid);
  auto text = GetTarget(monid, tgtid);
  if (!text) return failed(text.error());
  return okText(*text);
}

http::Response HandleUpdateTarget(http::Request& req) {
  std::unique_lock lock(handlersMu);
  const std::string monid(req.Param("monid")), tgtid(req.Param("tgtid"));
  targetRec t;
  // Only the binding is tested here; checkJSONRequest is not called, unlike when a target is
  // added.
  if (!bindTarget(req, &t)) return http::JSONString(500, kInvalidBody);
  rlog::Trace(6, "monitor.HandleUpdateTarget", "Update target {} called for monitor {}", tgtid, monid);
  if (auto st = UpdateTarget(monid, tgtid, t.IsEn, t.Name, t.Options); !st) return failed(st.error());
  return okText("Updating target successful");
}

http::Response HandleListTargets(http::Request& req) {
  std::shared_lock lock(handlersMu);
  const std::string monid(req.Param("monid"));
  rlog::Trace(6, "monitor.HandleListTargets", "List targets called for monitor {}", monid);
  std::vector<std::string> targets;
  if (auto st = ListTargets(monid, &targets); !st) return failed(st.error());
  // Each target is written as a string, not as a nested object, and no targets gives an empty
  // array. The callback refers to the local vector, so it has to run before this handler returns.
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& t : targets) w.String(t);
    w.EndArray();
  });
}

// Enabling and disabling take no body; the two route parameters carry the whole request.
http::Response HandleEnableTarget(http::Request& req) {
  std::unique_lock lock(handlersMu);
  const std::string monid(req.Param("monid")), tgtid(req.Param("tgtid"));
  rlog::Trace(6, "monitor.HandleEnableTarget", "Enable target {} called for monitor {}", tgtid, monid);
  if (auto st = EnableTarget(monid, tgtid); !st) return failed(st.error());
  return okText("Enabling target successful");
}

http::Response HandleDisableTarget(http::Request& req) {
  std::unique_lock lock(handlersMu);
  const std::string monid(req.Param("monid")), tgtid(req.Param("tgtid"));
  rlog::Trace(6, "monitor.HandleDisableTarget", "Disable target {} called for monitor {}", tgtid, monid);
  if (auto st = DisableTarget(monid, tgtid); !st) return failed(st.error());
  return okText("Disabling target successful");
}

// The names after the colons must match the strings the handlers pass to Param. Listing uses the
// plural "targets" path, which keeps it apart from the routes for a single target.
void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/monitor", HandleGetMonitor);
  v1.PUT("/monitor/:id", HandleUpdateMonitor);
  v1.POST("/monitor/target/:monid", HandleAddTarget);
  v1.DELETE("/monitor/target/:monid/:tgtid", HandleDelTarget);
  v1.GET("/monitor/target/:monid/:tgtid", HandleGetTarget);
  v1.PUT("/monitor/target/:monid/:tgtid", HandleUpdateTarget);
  v1.GET("/monitor/targets/:monid", HandleListTargets);
  v1.POST("/monitor/target/:monid/:tgtid/enable", HandleEnableTarget);
  v1.POST("/monitor/target/:monid/:tgtid/disable", HandleDisableTarget);
}

}  // namespace vaxo::monitor
