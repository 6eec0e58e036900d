/*
 * Carries the transform engine over HTTP: requests become calls on the engine or its store, and
 * outcomes become JSON envelopes. RegisterRoutes ties each handler to one shared engine, and each
 * handler first answers a plain 500 when that engine is null. Add and update check the body
 * against the schema, then decode it, and only then let the engine act. Records travel as raw
 * "config" text, so the engine receives that object as the client wrote it.
 */
#include "transforms/handlers.h"

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "transforms/handlers_internal.h"
#include "transforms/transforms.h"

namespace vaxo::transforms {

namespace http = platform::http;
namespace json = platform::json;

namespace {

using DataWriter = std::function<void(json::Writer&)>;

// The success envelope: {"status":"success","message":...,"data":...}; `data` may be empty.
http::Response success(int code, std::string_view message, const DataWriter& data, bool indented = false) {
  std::string out;
  json::Writer w(&out, indented ? json::WriteOptions::Indented("  ") : json::WriteOptions{});
  w.BeginObject().Member("status", "success");
  if (!message.empty()) w.Member("message", message);
  // An empty `data` leaves the key out altogether instead of writing null; update and delete pass
  // nullptr for this. A callback that is given must write exactly one value, since the key is
  // already out.
  if (data) {
    w.Key("data");
    data(w);
  }
  w.EndObject();
  // Text the writer could not finish is dropped, and a plain 500 replaces the `code` passed in.
  if (!w.Finish()) return http::ErrorJSON(500, "Internal Server Error");
  return http::JSONBlob(code, std::move(out));
}

// The failure envelope: {"status":"error","error":{"code":...,"message":...}}.
http::Response failure(int code, std::string_view error_code, std::string_view message) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject()
      .Member("status", "error")
      .Key("error")
      .BeginObject()
      .Member("code", error_code)
      .Member("message", message)
      .EndObject()
      .EndObject();
  (void)w.Finish();
  return http::JSONBlob(code, std::move(out));
}

// The body as a TransformConfig (keys matched without regard to letter case; "config" kept as written).
bool decodeBody(std::string_view body, TransformConfig* tc) {
  auto st = json::Bind(body, [&](json::Binder& b) {
    b.Field("id", &tc->ID).Field("transformType", &tc->TransformType).Raw("config", &tc->Config);
  });
  // The decoder's reason goes to the log alone; the callers answer with a fixed text and must not
  // use `tc`.
  if (!st) rlog::Trace(7, "transforms.handlers", "Error in request data: {}", st.error().Text());
  return st.has_value();
}

http::Response noEngine() { return http::ErrorJSON(500, "Internal Server Error"); }

}  // namespace

http::Response HandleAddTransform(Transforms* engine, http::Request& req) {
  if (engine == nullptr) return noEngine();
  if (auto st = internal::TransformValidator().Validate(req.body); !st) {
    return failure(400, "Configuration Error", st.error().Text());
  }
  TransformConfig tc;
  // Passing the schema does not ensure that decoding works: a numeric "id" gets through the check
  // above and is refused here, because ID is read as text.
  if (!decodeBody(req.body, &tc)) {
    return failure(400, "Configuration Error", "invalid configuration provided - unable to parse configuration");
  }
  auto id = engine->AddTransform(tc.ID, tc.TransformType, tc.Config);
  if (!id) {
    rlog::Trace(7, "transforms.HandleAddTransform", "Error in adding transform: {}", id.error());
    return failure(500, "Error Adding", "error while adding transform: " + id.error().Text());
  }
  // The answer carries the identifier the engine returned, not the one in the body. The callback
  // runs before success() returns, so capturing locals by reference is fine.
  return success(201, "Transform added successfully",
                 [&](json::Writer& w) { w.BeginObject().Member("id", *id).EndObject(); });
}

http::Response HandleListTransforms(Transforms* engine, http::Request&) {
  if (engine == nullptr) return noEngine();
  std::vector<TransformConfig> list;
  (void)engine->GetTransformsConfig(&list);  // a store error lists what was read
  return success(200, "Getting transform successful", [&](json::Writer& w) {
    w.BeginArray();
    for (const auto& tc : list) WriteJSON(w, tc);
    w.EndArray();
  });
}

http::Response HandleGetTransform(Transforms* engine, http::Request& req) {
  if (engine == nullptr) return noEngine();
  auto tc = engine->Store().Get(req.Param("id"));
  if (!tc) return failure(500, "Transform not found", "Transform with given ID not found");
  return success(200, "Transform get successfully", [&](json::Writer& w) { WriteJSON(w, *tc); }, true);
}

http::Response HandleUpdateTransform(Transforms* engine, http::Request& req) {
  if (engine == nullptr) return noEngine();
  if (auto st = internal::TransformValidator().Validate(req.body); !st) {
    return failure(502, "Configuration Error", st.error().Text());
  }
  const std::string id(req.Param("id"));
  // The store decides whether the identifier is known. A stored record that failed to build passes
  // this test and is refused by UpdateTransform instead, as "Error Update".
  if (!engine->Store().Get(id)) return failure(500, "Transform not found", "Transform with given ID not found");
  TransformConfig tc;
  if (!decodeBody(req.body, &tc)) {
    return failure(502, "Configfuration Error", "invalid configuration provided - unable to parse configuration");
  }
  // The path's identifier selects the record; the body's own "id" goes along as a separate
  // argument.
  if (auto st = engine->UpdateTransform(id, tc.ID, tc.TransformType, tc.Config); !st) {
    return failure(500, "Error Update", "error while updating transform: " + st.error().Text());
  }
  return success(200, "Transform updated successfully", nullptr);
}

http::Response HandleDeleteTransform(Transforms* engine, http::Request& req) {
  if (engine == nullptr) return noEngine();
  const std::string id(req.Param("id"));
  // Being in the store is enough here, so a record that never built into a running transform can
  // still be deleted.
  if (!engine->Store().Get(id)) return failure(400, "Transform not found", "Transform with given ID not found");
  if (auto st = engine->Delete(id); !st) {
    return failure(500, "Error Delete", "Error while deleting transform" + st.error().Text());
  }
  return success(200, "Delete transform successful", nullptr, true);
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1, std::shared_ptr<Transforms> engine) {
  auto on = [engine](http::Response (*handler)(Transforms*, http::Request&)) {
    // The inner lambda holds its own copy of the shared pointer, which keeps the raw pointer given
    // to the handler valid for as long as the route exists, even after `on` is gone.
    return [engine, handler](http::Request& req) { return handler(engine.get(), req); };
  };
  v1.POST("/transforms", on(HandleAddTransform));
  v1.GET("/transforms", on(HandleListTransforms));
  v1.GET("/transforms/:id", on(HandleGetTransform));
  v1.PUT("/transforms/:id", on(HandleUpdateTransform));
  v1.DELETE("/transforms/:id", on(HandleDeleteTransform));
}

}  // namespace vaxo::transforms
