// The collector operations of type 4 that are not the framework's common ones.
#include <nlohmann/json.hpp>

#include "datacollectors/dapi/dapi.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace json = platform::json;

namespace {

// Translates this collector's route options and stored sessions between JSON and their structs,
// and creates the collector itself. Reading goes through a Binder and writing through a Writer, so
// the member names in bindRoute and writeRoute have to stay identical, or a written configuration
// would not read back. The shared listener options are written by the listener's own helper, and
// the routes are added to the same object.
void bindRoute(json::Binder& b, RouteConfig& r) {
  b.Field("path", &r.Path)
      .Field("decoderType", &r.DecoderType)
      .Field("deviceIdSource", &r.DeviceIDSource)
      .Field("deviceIdKey", &r.DeviceIDKey)
      .Field("deviceIdURLIndex", &r.DeviceIDURLIndex)
      .Field("deviceIdFixed", &r.DeviceIDFixed)
      .Field("timestampKey", &r.TimestampKey)
      .Field("javascriptName", &r.JavascriptName);
}

void writeRoute(json::Writer& w, const RouteConfig& r) {
  w.BeginObject()
      .Member("path", r.Path)
      .Member("decoderType", r.DecoderType)
      .Member("deviceIdSource", r.DeviceIDSource)
      .Member("deviceIdKey", r.DeviceIDKey)
      .Member("deviceIdURLIndex", r.DeviceIDURLIndex)
      .Member("deviceIdFixed", r.DeviceIDFixed)
      .Member("timestampKey", r.TimestampKey)
      .Member("javascriptName", r.JavascriptName)
      .EndObject();
}

}  // namespace

void DAPI::bindOptions(json::Binder& o, controllerConfig& c) {
  o.Records<RouteConfig>("routes", &c.Routes, bindRoute, "RouteConfig");
}

void DAPI::writeOptions(json::Writer& w, const controllerConfig& c) const {
  w.BeginObject();
  // Adds its members to the object opened above, so the routes follow them and the object is
  // closed only once, at the end.
  listener::WriteOptions(w, c);
  w.Key("routes");
  if (c.Routes.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& r : c.Routes) writeRoute(w, r);
    w.EndArray();
  }
  w.EndObject();
}

// Features is taken as a loose value first, so null or an absent member leaves the optional unset,
// while an empty list gives a present, empty vector. Entries that are not text are dropped:
// ["temp",5] becomes ["temp"]. On false, `s` may already be partly filled.
bool DAPI::bindSession(const nlohmann::json& item, Session& s) const {
  if (!item.is_object()) return false;
  json::Binder b(item, "Session");
  platform::base::Value features;
  b.Field("id", &s.ID).Field("name", &s.Name).Field("dcName", &s.DCName).Field("addr", &s.Addr).Field("port", &s.Port);
  b.Field("Features", &features);
  if (const auto* list = features.IfList()) {
    s.Features.emplace();
    for (const auto& f : *list) {
      if (const auto* text = f.IfString()) s.Features->push_back(*text);
    }
  }
  return b.ok();
}

platform::base::Status DAPI::StartDebug(DebugHook hook) {
  // A second start keeps the hook of the first.
  if (GetDebugStatus()) return platform::base::Ok();
  return CollectorBase::StartDebug(std::move(hook));
}

CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<DAPI>(deps); }

}  // namespace vaxo::datacollectors::dapi
