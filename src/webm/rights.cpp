// Who may use each route: the one declaration that the router (AdminOnly), the route table file
// (WriteRouteTable) and the web UI (by the token's role) follow, and that the table of docs/security.md
// repeats (tests/e2e/rights_test.sh compares the two).
//
// Three kinds of caller: anyone (the open routes, without a token), a signed-in user, and an
// administrator (a token that carries the administrator role). A signed-in user reads everything the
// token routes show and keeps the dashboards, devices, rule triggers and transforms; what changes the
// server itself, runs programs on it or wipes what others rely on is for administrators: stopping the
// server, its TLS, its settings and those of logging, storage and notifications, everything that opens
// ports or lines, polls devices or runs plug-ins (collectors, the ping monitor, the simulator, profile
// packages, rule actions and attaching them to rules, the data inspector), and clearing the error list,
// its statistics, the whole live cache and the memory logger. The user accounts' own routes and the
// rule triggers' owners are checked by their handlers (users and rulesengine packages).

#include <string_view>

#include "jwtutils/middleware.h"
#include "webm/internal.h"

namespace vaxo::webm {

namespace {

// A rule covers the routes whose pattern is `pattern`, or begins with it when `prefix` is set, for the
// method `method`, or for every method but GET and HEAD when `method` is empty.
struct Rule {
  std::string_view method;
  std::string_view pattern;
  bool prefix;
};

constexpr Rule kAdminRules[] = {
    // The server itself.
    {"", "/v1/shutdown", false},
    {"", "/v1/webm/", true},
    {"", "/v1/application/settings", false},
    {"", "/v1/config/", true},  // notification, logging and storage settings
    {"", "/v1/rlog/trace/", true},
    {"", "/v1/datastore/config", false},
    {"", "/v1/storage/data/directories", false},
    // What opens ports and lines, polls devices, runs plug-ins or installs all of these.
    {"", "/v1/datacollector", true},  // collectors, commands, targets, certificates, plug-in runs
    {"", "/v1/monitor", true},
    {"", "/v1/simulator/", true},
    {"", "/v1/profile", true},  // applying a package; the set-up state
    {"", "/v1/rules/action", true},  // actions run plug-ins, write to devices and send messages
    {"", "/v1/rules/trigger/:trigger/action/:action", false},  // a rule runs its actions for its author
    {"", "/v1/datainspector/", true},  // captures every collector's raw payloads
    // What everyone relies on: the error list and its statistics, every device's live values, the field
    // buses' diagnostic counters and buffers (the buffer's clear is a GET).
    {"", "/v1/rlog/westore/", true},
    {"", "/v1/datacache/data", false},
    {"", "/v1/memorylogger/", true},
    {"GET", "/v1/memorylogger/signature/:id/buffer/clear", false},
};

}  // namespace

Access RouteAccess(std::string_view method, std::string_view pattern, bool behind_token) {
  if (!behind_token) return Access::kAnyone;
  for (const Rule& r : kAdminRules) {
    if (r.method.empty() ? (method == "GET" || method == "HEAD") : method != r.method) continue;
    if (r.prefix ? pattern.starts_with(r.pattern) : pattern == r.pattern) return Access::kAdministrator;
  }
  return Access::kUser;
}

std::string_view AccessWord(Access a) {
  switch (a) {
    case Access::kAnyone: return "open";
    case Access::kUser: return "token";
    case Access::kAdministrator: return "admin";
  }
  return "admin";
}

http::Middleware AdminOnly() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& req) {
      if (RouteAccess(req.method, req.route, true) == Access::kAdministrator) {
        auto who = jwtutils::GetUserContextFromJWT(req);
        if (!who || !who->admin) return http::ErrorJSON(403, "Access denied");
      }
      return next(req);
    };
  };
}

}  // namespace vaxo::webm
