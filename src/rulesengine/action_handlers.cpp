// The action routes and the routes that attach actions to rules.
#include <mutex>

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "rulesengine/handlers.h"
#include "rulesengine/handlers_internal.h"
#include "rulesengine/record_tables.h"
#include "rulesengine/rulesengine.h"
#include "utils/secrets.h"

namespace vaxo::rulesengine {

namespace http = platform::http;
namespace json = platform::json;
using internal::Failed;
using internal::NoStore;

namespace {

// The body as an object with every field of an action but its id, by the action table's keys: "name" and
// "next_id" texts, "kind" a number, "is_next" a Boolean, and "options" an object (kept as its JSON text) or
// a text (kept as it is); nullopt otherwise.
std::optional<ActionRecT> readActionBody(const http::Request& req) {
  // Binds no field of its own: this pass only tests whether the request's body can be bound at
  // all, and traces the reason when it can't.
  if (auto st = http::Bind(req, [](json::Binder&) {}); !st) {
    rlog::Trace(5, "rulesengine.actionBody", "binding failed: {}", st.error().Text());
    return std::nullopt;
  }
  // The body is decoded a second time into a generic value, because "options" may arrive in two
  // shapes and has to be looked at before the record is read.
  auto doc = json::Decode(req.body);
  if (!doc || !doc->IsMap()) return std::nullopt;
  // Works on a copy of the decoded map, since the options entry may be replaced below.
  base::ValueMap m = *doc->IfMap();
  // The record holds options as text, so an object is encoded first: {"options": {"a": 1}} reaches
  // ReadStrict as the text {"a":1}. Options of another type go on unchanged and are left for
  // ReadStrict to judge.
  if (auto options = m.find("options"); options != m.end() && options->second.IsMap()) {
    auto text = json::Encode(options->second);
    if (!text) return std::nullopt;
    options->second = base::Value(std::move(*text));
  }
  ActionRecT body;
  // One field that ReadStrict refuses rejects the whole body, so no half-filled record reaches the
  // store.
  if (!platform::record::ReadStrict(tables::kActionFields, m, &body)) return std::nullopt;
  return body;
}

// An action as answers show it: secrets masked.
ActionRecT shown(const RuleStore& store, ActionRecT a) {
  // The record came in by value, so masking changes only the answer. Which paths are masked
  // depends on the action's kind.
  a.Options = utils::MaskSecrets(std::move(a.Options), store.ActionSecretPaths(a.Kind));
  return a;
}

// The callback holds the store and the list by reference, so both must outlive its run. An empty
// list is written as [].
http::Response actionList(const RuleStore& store, const std::vector<ActionRecT>& list) {
  return http::JSON(200, [&store, &list](json::Writer& w) {
    w.BeginArray();
    for (const auto& a : list) WriteJSON(w, shown(store, a));
    w.EndArray();
  });
}

http::Response invalidBody() { return http::JSONString(500, "Invalid request body provided"); }

}  // namespace

// Takes the handlers' lock exclusively, as every route here that changes the store does, and looks
// the store up only under it. A body that can't be read is refused before the store is touched.
// The answer is the new action's id.
http::Response HandleCreateAction(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto body = readActionBody(req);
  if (!body) return invalidBody();
  auto id = store->AddAction(body->Name, body->Kind, body->Options, body->IsNext, body->NextID);
  if (!id) return Failed(id.error());
  return http::JSONString(200, *id);
}

// Only reads, so the shared lock lets it run beside other reading routes while keeping the
// changing ones out.
http::Response HandleListActions(http::Request&) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto list = store->ListActions();
  if (!list) return Failed(list.error());
  return actionList(*store, *list);
}

http::Response HandleGetAction(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto a = store->GetActionWithID(req.Param("id"));
  if (!a) return Failed(a.error());
  // The record goes through shown() here too, so a single action is masked just as in a list.
  return http::JSON(200, [&store, &a](json::Writer& w) { WriteJSON(w, shown(*store, *a)); });
}

// A client may send back what HandleGetAction gave it: UpdateAction puts the stored secrets back
// where the options still carry masked ones.
http::Response HandleUpdateAction(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto body = readActionBody(req);
  if (!body) return invalidBody();
  auto st = store->UpdateAction(req.Param("id"), body->Name, body->Kind, body->Options, body->IsNext, body->NextID);
  if (!st) return Failed(st.error());
  return http::JSONString(200, "Action updated successfully");
}

http::Response HandleDeleteAction(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  if (auto st = store->DelAction(req.Param("id")); !st) return Failed(st.error());
  return http::JSONString(200, "Action delete successfull");
}

http::Response HandleResetAction(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  if (auto st = store->ResetAction(req.Param("id")); !st) return Failed(st.error());
  return http::JSONString(200, "Action reset successfull");
}

http::Response HandleAddActionToTrigger(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  // A rule runs its actions on its author's behalf: one whose author may not run actions never gets one.
  if (!store->MayRunActions(req.Param("trigger"))) return http::JSONString(403, "Access denied");
  // The id of the new link is used only to detect failure; the answer is a fixed text.
  auto id = store->AddActionToTrigger(req.Param("action"), req.Param("trigger"));
  if (!id) return Failed(id.error());
  return http::JSONString(200, "Adding action to trigger successful");
}

http::Response HandleListActionsOfTrigger(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto ids = store->GetActionsForTrigger(req.Param("trigger"));
  // A rule without actions is answered with null, whereas the info route below answers [] in the
  // same case.
  if (ids.empty()) return http::JSONBlob(200, "null");
  return http::JSON(200, [&ids](json::Writer& w) { w.Put(ids); });
}

http::Response HandleListActionsInfoOfTrigger(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  std::vector<ActionRecT> list;
  // An id whose record can't be read is skipped without an error, so the answer can be shorter
  // than the list of ids: three ids with one unreadable record give two entries.
  for (const auto& id : store->GetActionsForTrigger(req.Param("trigger"))) {
    if (auto a = store->GetActionWithID(id)) list.push_back(std::move(*a));
  }
  return actionList(*store, list);
}

http::Response HandleDeleteActionFromTrigger(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  // Detaching an action that isn't attached also succeeds, and the answer is then the same empty
  // JSON string.
  if (auto st = store->DelActionFromTrigger(req.Param("action"), req.Param("trigger")); !st) return Failed(st.error());
  return http::JSONString(200, "");
}

}  // namespace vaxo::rulesengine
