// The trigger routes, the feature and function lists, condition validation and route registration.
#include "rulesengine/handlers.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/text/ascii.h"
#include "platform/text/text.h"
#include "rlog/rlog.h"
#include "rulesengine/functions.h"
#include "rulesengine/handlers_internal.h"
#include "rulesengine/rulesengine.h"
#include "rulesengine/submit.h"

namespace vaxo::rulesengine {

namespace http = platform::http;
namespace json = platform::json;
using internal::Failed;
using internal::NoStore;

// A function-local static is built on first use, and the language makes that safe when several
// request threads arrive at once, so the lock needs no set-up step before the routes are mounted.
std::shared_mutex& internal::HandlersMutex() {
  static std::shared_mutex mu;
  return mu;
}

http::Response internal::Failed(const base::Error& err) { return http::JSONString(500, "Failed : " + err.Text()); }

http::Response internal::NoStore() { return http::StatusError(500); }

// An administrator passes before the store is asked anything. For an existing trigger, a request
// without a caller falls through to the 403, just like a caller who is not the author. Update,
// enable, disable and delete call this while holding the exclusive handlers' lock, so no other
// handler that takes the lock can change the trigger between this check and the operation.
std::optional<http::Response> internal::RefuseOthersTrigger(const std::optional<Caller>& who, const RuleStore& store,
                                                           std::string_view id) {
  if (who && who->admin) return std::nullopt;
  if (!store.GetTriggerWithID(id)) return std::nullopt;
  const std::string author = store.TriggerAuthor(id);
  // The test for an empty author matters: without it, a caller whose id is empty would equal the
  // missing author of an authorless trigger and be let through.
  if (who && !author.empty() && author == who->id) return std::nullopt;
  return http::JSONString(403, "Access denied");
}

namespace {

// An absent key and a value that is not a string both give empty text, so a row with a missing
// column is still listed. Its empty members are then left out of the answer by MemberOmitEmpty.
std::string textOf(const base::ValueMap& row, std::string_view key) {
  auto it = row.find(key);
  return it != row.end() && it->second.IsString() ? it->second.AsString() : std::string();
}

struct FeatureEntry {
  std::string node, feature, featureType, uiType;
};

// A trigger from the body: JSON by its keys, or a form's fields.
std::expected<void, http::HttpError> bindTrigger(const http::Request& req, TriggerRecT* t) {
  return http::Bind(
      req, [t](json::Binder& b) { BindTrigger(b, t); },
      [t](http::FormBinder& f) { BindTrigger(f, t); });
}

// With no triggers the array is opened and closed at once, so the answer is [] and not null.
http::Response triggerList(const std::vector<TriggerRecT>& list) {
  return http::JSON(200, [&list](json::Writer& w) {
    w.BeginArray();
    for (const auto& t : list) WriteJSON(w, t);
    w.EndArray();
  });
}

}  // namespace

http::Response HandleListFeatures(http::Request& req, types::MetricReadWriter* cache) {
  std::vector<base::ValueMap> rows;
  if (cache != nullptr) {
    // The search text is handed to the cache, which does the filtering; nothing below filters rows
    // again. A failure here is answered as an object with an "error" member, unlike the plain
    // "Failed : ..." string of the trigger routes.
    auto listed = cache->ListMetrics(req.Query("search"), "", 0, {"disabled"});
    if (!listed) {
      return http::JSON(500, [&](json::Writer& w) { w.BeginObject().Member("error", listed.error().Text()).EndObject(); });
    }
    rows = std::move(*listed);
  }
  constexpr std::string_view kAny = "[Any Data Source]";
  // The map keeps the nodes in byte order, which fixes the order of the answer's keys. '[' sorts
  // before lower-case letters, so "[Any Data Source]" comes ahead of a node such as "d1".
  std::map<std::string, std::vector<FeatureEntry>> byNode;
  std::set<std::string> seen;
  for (const auto& row : rows) {
    std::string node = textOf(row, "node");
    std::string metric = textOf(row, "metric");
    std::string type = platform::text::ASCIILower(textOf(row, "type"));
    byNode[node].push_back({node, metric, type, "d-s"});
    // A metric name enters the any-source group once, with the type of the first row that has it.
    // If d1 lists temp as Number and d2 later lists temp as String, the group holds one temp of
    // type "number", while d1 and d2 each keep their own entry.
    if (seen.insert(metric).second) byNode[std::string(kAny)].push_back({std::string(kAny), metric, type, "a-d-s"});
  }
  // No rows, whether from a null cache or an empty listing, means the literal null, not an empty
  // object.
  if (byNode.empty()) return http::JSONBlob(200, "null");
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginObject();
    for (const auto& [node, entries] : byNode) {
      w.Key(node).BeginArray();
      for (const auto& e : entries) {
        w.BeginObject()
            .MemberOmitEmpty("node", e.node)
            .MemberOmitEmpty("feature", e.feature)
            .MemberOmitEmpty("featureType", e.featureType)
            .Member("uiType", e.uiType)
            .EndObject();
      }
      w.EndArray();
    }
    w.EndObject();
  });
}

http::Response HandleListFunctions(http::Request&) {
  auto store = Store();
  // Without a store the names come from a freshly made default table, which is why this handler
  // can answer before the store exists.
  const auto functions = store != nullptr ? store->Functions() : InitEvalFunctions();
  return http::JSON(200, [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& [name, fn] : functions) w.String(name);
    w.EndArray();
  });
}

http::Response HandleCreateTrigger(http::Request& req, const std::optional<Caller>& who) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  TriggerRecT t;
  // The caller gets a fixed text and the binding error goes only to the trace, whereas
  // HandleUpdateTrigger puts the error into its answer.
  if (auto st = bindTrigger(req, &t); !st) {
    rlog::Trace(5, "rulesengine.HandleCreateTrigger", "binding failed: {}", st.error().Text());
    return http::JSONString(500, "Invalid request body provided");
  }
  // The caller becomes the rule's author: its actions run on the author's behalf.
  auto id = store->AddTrigger(std::move(t), who ? std::string_view(who->id) : std::string_view());
  if (!id) return Failed(id.error());
  return http::JSONString(200, *id);
}

http::Response HandleListTriggers(http::Request&) {
  // A shared lock lets reads run side by side, but holds them back while a create, update or
  // delete has the lock exclusively.
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto list = store->ListTriggers();
  if (!list) return Failed(list.error());
  return triggerList(*list);
}

http::Response HandleGetTrigger(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto t = store->GetTriggerWithID(req.Param("id"));
  // This text is built here because it has its own prefix; Failed would give "Failed : " instead.
  if (!t) return http::JSONString(500, "Failed to get trigger information : " + t.error().Text());
  return http::JSON(200, [&t](json::Writer& w) { WriteJSON(w, *t); });
}

http::Response HandleUpdateTrigger(http::Request& req, const std::optional<Caller>& who) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  TriggerRecT t;
  if (auto st = bindTrigger(req, &t); !st) {
    return http::JSONString(500, "Invalid request body provided" + st.error().Text());
  }
  // The id from the path replaces whatever id the body carried. It has to be set before the next
  // two steps, so that the ownership check and the update both concern the trigger named in the
  // URL. Since binding came earlier, a malformed body answers 500 even for somebody else's
  // trigger.
  t.ID = std::string(req.Param("id"));
  if (auto refused = internal::RefuseOthersTrigger(who, *store, t.ID)) return std::move(*refused);
  if (auto st = store->UpdateTrigger(std::move(t)); !st) return Failed(st.error());
  return http::JSONString(200, "Trigger updated successfully");
}

namespace {

// Enable, disable and delete differ only in the store method, passed as a member pointer, and in
// the success text. The exclusive lock covers both the ownership check and the operation, and `ok`
// is sent only when the operation succeeds.
http::Response oneTriggerOp(http::Request& req, const std::optional<Caller>& who,
                            Status (RuleStore::*op)(std::string_view), std::string_view ok) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  if (auto refused = internal::RefuseOthersTrigger(who, *store, req.Param("id"))) return std::move(*refused);
  if (auto st = ((*store).*op)(req.Param("id")); !st) return Failed(st.error());
  return http::JSONString(200, ok);
}

}  // namespace

http::Response HandleEnableTrigger(http::Request& req, const std::optional<Caller>& who) {
  return oneTriggerOp(req, who, &RuleStore::EnableTrigger, "Trigger enabled successfully");
}

http::Response HandleDisableTrigger(http::Request& req, const std::optional<Caller>& who) {
  return oneTriggerOp(req, who, &RuleStore::DisableTrigger, "Trigger disabled successfully");
}

http::Response HandleDeleteTrigger(http::Request& req, const std::optional<Caller>& who) {
  return oneTriggerOp(req, who, &RuleStore::DelTrigger, "Trigger deleted successfully");
}

http::Response HandleResetTrigger(http::Request& req, const std::optional<Caller>& who) {
  auto store = Store();
  if (store == nullptr) return NoStore();
  if (auto refused = internal::RefuseOthersTrigger(who, *store, req.Param("id"))) return std::move(*refused);
  // The handler reads no result from these two calls, and the ownership check lets an unknown id
  // pass, so resetting a trigger that does not exist also answers 200.
  store->resetTriggerTimer(req.Param("id"));
  store->delSnapshot(req.Param("id"));
  return http::JSONString(200, "Trigger reset successfully");
}

http::Response HandleValidateCondition(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  // The form value: a field of a form body first, else the query parameter.
  std::string condition = req.Query("condition");
  std::string_view type = req.Header("Content-Type");
  // Comparing only the start of the header accepts parameters after the type, such as a charset or
  // the multipart boundary.
  if (type.starts_with("application/x-www-form-urlencoded")) {
    auto fields = http::ParseFormBody(req.body);
    if (const auto* v = http::FindParam(fields, "condition")) condition = *v;
  } else if (type.starts_with("multipart/form-data")) {
    // A multipart body that does not parse, or has no such field, is no error here: the query
    // parameter's value stays in place.
    if (auto form = http::ParseMultipart(req); form) {
      if (const auto* v = http::FindParam(form->values, "condition")) condition = *v;
    }
  }
  // The condition is compiled against the store's own function table and then dropped; the handler
  // neither evaluates nor stores it. A call to a function missing from that table therefore fails
  // here.
  auto compiled = platform::cond::Compile(condition, store->Functions());
  if (!compiled) {
    rlog::Trace(5, "rulesengine.HandleValidateCondition", "condition does not compile: {}", compiled.error());
    return http::JSONBlob(500, "false");
  }
  return http::JSONBlob(200, "true");
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1, RouteDeps deps) {
  // The trigger routes that need to know who calls.
  using CallerHandler = http::Response (*)(http::Request&, const std::optional<Caller>&);
  // The outer lambda refers to deps.caller_of and is used only during this call, but each handler
  // it returns holds its own copy, so the routes do not depend on `deps` after registration. An
  // empty caller_of yields no caller: new triggers then get an empty author and changes to
  // existing ones are refused.
  auto as_caller = [&caller_of = deps.caller_of](CallerHandler h) {
    return [h, caller_of](http::Request& req) { return h(req, caller_of ? caller_of(req) : std::nullopt); };
  };
  v1.GET("/rules/features", [cache = deps.cache](http::Request& req) { return HandleListFeatures(req, cache); });
  v1.GET("/rules/functions", HandleListFunctions);
  v1.POST("/rules/trigger", as_caller(HandleCreateTrigger));
  v1.GET("/rules/trigger", HandleListTriggers);
  v1.GET("/rules/trigger/:id", HandleGetTrigger);
  v1.PUT("/rules/trigger/:id", as_caller(HandleUpdateTrigger));
  v1.POST("/rules/trigger/:id/enable", as_caller(HandleEnableTrigger));
  v1.POST("/rules/trigger/:id/disable", as_caller(HandleDisableTrigger));
  v1.DELETE("/rules/trigger/:id", as_caller(HandleDeleteTrigger));
  v1.POST("/rules/trigger/reset/:id", as_caller(HandleResetTrigger));
  v1.POST("/rules/action", HandleCreateAction);
  v1.GET("/rules/action", HandleListActions);
  v1.GET("/rules/action/:id", HandleGetAction);
  v1.PUT("/rules/action/:id", HandleUpdateAction);
  v1.DELETE("/rules/action/:id", HandleDeleteAction);
  v1.POST("/rules/action/:id/reset", HandleResetAction);
  v1.POST("/rules/trigger/:trigger/action/:action", HandleAddActionToTrigger);
  v1.GET("/rules/trigger/:trigger/action", HandleListActionsOfTrigger);
  v1.GET("/rules/trigger/:trigger/actionsinfo", HandleListActionsInfoOfTrigger);
  v1.DELETE("/rules/trigger/:trigger/action/:action", HandleDeleteActionFromTrigger);
  v1.POST("/rules/validate/expression", HandleValidateCondition);
  RegisterDataRoutes(v1, deps.input);
}

}  // namespace vaxo::rulesengine
