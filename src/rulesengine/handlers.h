// The REST interface through which the web UI builds rules, in the token group /v1:
//
//   GET    /rules/features                          HandleListFeatures           metric paths by node
//   GET    /rules/functions                         HandleListFunctions          the condition functions
//   POST   /rules/trigger                           HandleCreateTrigger          the new id
//   GET    /rules/trigger                           HandleListTriggers
//   GET    /rules/trigger/:id                       HandleGetTrigger
//   PUT    /rules/trigger/:id                       HandleUpdateTrigger
//   POST   /rules/trigger/:id/enable                HandleEnableTrigger
//   POST   /rules/trigger/:id/disable               HandleDisableTrigger
//   DELETE /rules/trigger/:id                       HandleDeleteTrigger
//   POST   /rules/trigger/reset/:id                 HandleResetTrigger           disarms the hold timer
//   POST   /rules/action                            HandleCreateAction           the new id
//   GET    /rules/action                            HandleListActions
//   GET    /rules/action/:id                        HandleGetAction
//   PUT    /rules/action/:id                        HandleUpdateAction
//   DELETE /rules/action/:id                        HandleDeleteAction
//   POST   /rules/action/:id/reset                  HandleResetAction
//   POST   /rules/trigger/:trigger/action/:action   HandleAddActionToTrigger
//   GET    /rules/trigger/:trigger/action           HandleListActionsOfTrigger   action ids in order
//   GET    /rules/trigger/:trigger/actionsinfo      HandleListActionsInfoOfTrigger  the action records
//   DELETE /rules/trigger/:trigger/action/:action   HandleDeleteActionFromTrigger
//   POST   /rules/validate/expression               HandleValidateCondition      form value "condition"
//
// Every answer is JSON; texts are JSON strings. Every store error is answered 500 "Failed : <error>";
// nothing answers 400 or 404. Before Initialize every handler but the function list answers 500
// {"message":"Internal Server Error"}.
//
// Thread safety: handlers run on any request thread. Changes are serialised by one package-wide
// reader-writer lock (lists and reads share it; the feature list, the function list and the trigger reset
// take none); it is taken before any lock of the store.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "msg/msg.h"
#include "platform/chan/chan.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "types/metric_read_writer.h"

namespace vaxo::rulesengine {

// Who calls a route, as the token check found it: the login name and whether the token carries the
// administrator role. The routes that add, change or delete triggers use it: a trigger's author is who
// added it, and only its author or an administrator may change it.
struct Caller {
  std::string id;
  bool admin = false;
};
// Reads the caller of a request; nothing for a request without a valid token. Start-up hands in the
// web server's reading of the token, so this package needs nothing of the token code.
using CallerOf = std::function<std::optional<Caller>(const platform::http::Request&)>;

// Lists the metrics of `cache` (null: none, answered "null").
platform::http::Response HandleListFeatures(platform::http::Request& req, types::MetricReadWriter* cache);
platform::http::Response HandleListFunctions(platform::http::Request& req);
platform::http::Response HandleCreateTrigger(platform::http::Request& req, const std::optional<Caller>& who);
platform::http::Response HandleListTriggers(platform::http::Request& req);
platform::http::Response HandleGetTrigger(platform::http::Request& req);
platform::http::Response HandleUpdateTrigger(platform::http::Request& req, const std::optional<Caller>& who);
platform::http::Response HandleEnableTrigger(platform::http::Request& req, const std::optional<Caller>& who);
platform::http::Response HandleDisableTrigger(platform::http::Request& req, const std::optional<Caller>& who);
platform::http::Response HandleDeleteTrigger(platform::http::Request& req, const std::optional<Caller>& who);
platform::http::Response HandleResetTrigger(platform::http::Request& req, const std::optional<Caller>& who);
platform::http::Response HandleCreateAction(platform::http::Request& req);
platform::http::Response HandleListActions(platform::http::Request& req);
platform::http::Response HandleGetAction(platform::http::Request& req);
platform::http::Response HandleUpdateAction(platform::http::Request& req);
platform::http::Response HandleDeleteAction(platform::http::Request& req);
platform::http::Response HandleResetAction(platform::http::Request& req);
platform::http::Response HandleAddActionToTrigger(platform::http::Request& req);
platform::http::Response HandleListActionsOfTrigger(platform::http::Request& req);
platform::http::Response HandleListActionsInfoOfTrigger(platform::http::Request& req);
platform::http::Response HandleDeleteActionFromTrigger(platform::http::Request& req);
platform::http::Response HandleValidateCondition(platform::http::Request& req);

// What the routes are handed when they are mounted; start-up's objects, which outlive the routes.
struct RouteDeps {
  // Reads who calls the trigger routes; kept by the routes and called on request threads.
  CallerOf caller_of;
  // The rules engine's input queue, where the data route sends (submit.h); null: it sends nothing.
  platform::chan::Chan<msg::MsgPtr>* input = nullptr;
  // The data cache whose metrics the feature list shows; null: it lists none.
  types::MetricReadWriter* cache = nullptr;
};

// Mounts every route above and the data submission route (submit.h) on `v1`, the token group "/v1".
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1, RouteDeps deps);

}  // namespace vaxo::rulesengine
