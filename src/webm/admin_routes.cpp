// Which token routes are for administrators only, and the middleware that keeps the others out.
//
// A signed-in user reads everything the token routes show and keeps the dashboards, devices, rule
// triggers and transforms; what changes the server itself or runs programs on it is for an account whose
// token carries the administrator role: stopping the server, its TLS, its settings and those of logging,
// storage and notifications, and everything that opens ports or lines, polls devices or runs plug-ins
// (collectors, the ping monitor, the simulator, profile packages, rule actions, the data inspector).
// The user accounts' own routes check their callers themselves (users package).

#include <string_view>

#include "jwtutils/middleware.h"
#include "webm/internal.h"

namespace vaxo::webm {

namespace {

// A rule covers the routes of every method but GET and HEAD whose pattern is `pattern`, or begins with it
// when `prefix` is set.
struct Rule {
  std::string_view pattern;
  bool prefix;
};

constexpr Rule kAdminRules[] = {
    // The server itself.
    {"/v1/shutdown", false},
    {"/v1/webm/", true},
    {"/v1/application/settings", false},
    {"/v1/config/", true},  // notification, logging and storage settings
    {"/v1/rlog/trace/", true},
    {"/v1/datastore/config", false},
    {"/v1/storage/data/directories", false},
    // What opens ports and lines, polls devices, runs plug-ins or installs all of these.
    {"/v1/datacollector", true},  // collectors, commands, targets, certificates, plug-in runs
    {"/v1/monitor", true},
    {"/v1/simulator/", true},
    {"/v1/profile", true},  // applying a package; the set-up state
    {"/v1/rules/action", true},  // actions run plug-ins, write to devices and send messages
    {"/v1/datainspector/", true},  // captures every collector's raw payloads
};

}  // namespace

bool AdminRoute(std::string_view method, std::string_view pattern) {
  if (method == "GET" || method == "HEAD") return false;
  for (const Rule& r : kAdminRules) {
    if (r.prefix ? pattern.starts_with(r.pattern) : pattern == r.pattern) return true;
  }
  return false;
}

http::Middleware AdminOnly() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req) {
      if (AdminRoute(req.method, req.route)) {
        auto who = jwtutils::GetUserContextFromJWT(req);
        if (!who || !who->admin) return http::ErrorJSON(403, "Access denied");
      }
      return next(req);
    };
  };
}

}  // namespace vaxo::webm
