// The action routes and the routes that attach actions to rules.
#include <cmath>
#include <mutex>

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "rulesengine/handlers.h"
#include "rulesengine/handlers_internal.h"
#include "rulesengine/rulesengine.h"

namespace vaxo::rulesengine {

namespace http = platform::http;
namespace json = platform::json;
using internal::Failed;
using internal::NoStore;

namespace {

struct ActionBody {
  std::string name;
  int64_t kind = 0;
  std::string options;
  bool is_next = false;
  std::string next_id;
};

// The body as an object whose "name" is a text, "kind" a number, "is_next" a Boolean, "next_id" a text
// and "options" an object (kept as its JSON text) or a text (kept as it is); nullopt otherwise.
std::optional<ActionBody> readActionBody(const http::Request& req) {
  if (auto st = http::Bind(req, [](json::Binder&) {}); !st) {
    rlog::Trace(5, "rulesengine.actionBody", "binding failed: {}", st.error().Text());
    return std::nullopt;
  }
  auto doc = json::Decode(req.body);
  if (!doc || !doc->IsMap()) return std::nullopt;
  const base::ValueMap& m = *doc->IfMap();
  auto get = [&m](std::string_view key) -> const base::Value* {
    auto it = m.find(key);
    return it == m.end() ? nullptr : &it->second;
  };
  const base::Value* name = get("name");
  const base::Value* kind = get("kind");
  const base::Value* is_next = get("is_next");
  const base::Value* next_id = get("next_id");
  const base::Value* options = get("options");
  double k = 0;
  if (name == nullptr || !name->IsString() || kind == nullptr || !kind->ToDouble(&k) || is_next == nullptr ||
      !is_next->IsBool() || next_id == nullptr || !next_id->IsString() || options == nullptr) {
    return std::nullopt;
  }
  // A kind beyond the integers cannot name an action kind.
  if (!std::isfinite(k) || std::fabs(k) >= 9.2e18) return std::nullopt;
  ActionBody body{name->AsString(), static_cast<int64_t>(k), "", is_next->AsBool(), next_id->AsString()};
  if (options->IsMap()) {
    auto text = json::Encode(*options);
    if (!text) return std::nullopt;
    body.options = std::move(*text);
  } else if (options->IsString()) {
    body.options = options->AsString();
  } else {
    return std::nullopt;
  }
  return body;
}

http::Response actionList(const std::vector<ActionRecT>& list) {
  return http::JSON(200, [&list](json::Writer& w) {
    w.BeginArray();
    for (const auto& a : list) WriteJSON(w, a);
    w.EndArray();
  });
}

http::Response invalidBody() { return http::JSONString(500, "Invalid request body provided"); }

}  // namespace

http::Response HandleCreateAction(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto body = readActionBody(req);
  if (!body) return invalidBody();
  auto id = store->AddAction(body->name, body->kind, body->options, body->is_next, body->next_id);
  if (!id) return Failed(id.error());
  return http::JSONString(200, *id);
}

http::Response HandleListActions(http::Request&) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto list = store->ListActions();
  if (!list) return Failed(list.error());
  return actionList(*list);
}

http::Response HandleGetAction(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto a = store->GetActionWithID(req.Param("id"));
  if (!a) return Failed(a.error());
  return http::JSON(200, [&a](json::Writer& w) { WriteJSON(w, *a); });
}

http::Response HandleUpdateAction(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto body = readActionBody(req);
  if (!body) return invalidBody();
  auto st = store->UpdateAction(req.Param("id"), body->name, body->kind, body->options, body->is_next, body->next_id);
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
  auto id = store->AddActionToTrigger(req.Param("action"), req.Param("trigger"));
  if (!id) return Failed(id.error());
  return http::JSONString(200, "Adding action to trigger successful");
}

http::Response HandleListActionsOfTrigger(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  auto ids = store->GetActionsForTrigger(req.Param("trigger"));
  if (ids.empty()) return http::JSONBlob(200, "null");
  return http::JSON(200, [&ids](json::Writer& w) { w.Put(ids); });
}

http::Response HandleListActionsInfoOfTrigger(http::Request& req) {
  std::shared_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  std::vector<ActionRecT> list;
  for (const auto& id : store->GetActionsForTrigger(req.Param("trigger"))) {
    if (auto a = store->GetActionWithID(id)) list.push_back(std::move(*a));
  }
  return actionList(list);
}

http::Response HandleDeleteActionFromTrigger(http::Request& req) {
  std::unique_lock lock(internal::HandlersMutex());
  auto store = Store();
  if (store == nullptr) return NoStore();
  if (auto st = store->DelActionFromTrigger(req.Param("action"), req.Param("trigger")); !st) return Failed(st.error());
  return http::JSONString(200, "");
}

}  // namespace vaxo::rulesengine
