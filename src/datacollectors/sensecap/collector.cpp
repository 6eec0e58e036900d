// The collector operations of type 10 that are not the framework's common ones.
#include <nlohmann/json.hpp>

#include "datacollectors/sensecap/sensecap.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::sensecap {

namespace json = platform::json;

// The base Init runs first, then the one counter that this type adds is registered under
// "sensecap.up".
void SenseCap::Init(int type) {
  CollectorBase::Init(type);
  stats::RegisterStat("sensecap.up", "ErrSenseCapDataRequestFormat", "SenseCapDataRequestErrors",
                      "HTTP data request errors due to missing fields or format");
}

// The object holds exactly what listener::WriteOptions emits; this type adds no option of its own
// between the braces.
void SenseCap::writeOptions(json::Writer& w, const controllerConfig& c) const {
  w.BeginObject();
  listener::WriteOptions(w, c);
  w.EndObject();
}

// Anything but an object is refused before the binder sees it. The verdict comes only from b.ok()
// at the end, so on false the session may already be partly filled.
bool SenseCap::bindSession(const nlohmann::json& item, Session& s) const {
  if (!item.is_object()) return false;
  json::Binder b(item, "Session");
  b.Field("id", &s.ID)
      .Field("name", &s.Name)
      .Field("dcName", &s.DCName)
      .Field("appID", &s.AppID)
      .Field("appName", &s.AppName)
      .Field("addr", &s.Addr)
      .Field("port", &s.FPort)
      .Field("devAddr", &s.DevAddr)
      .Field("eui", &s.EUI)
      .Field("lastUpdated", &s.LastUpdated);
  // Whatever list was stored comes back as it was written.
  b.Custom("lastRawData", "[]interface {}", [&s](const nlohmann::json& v) {
    if (!v.is_array()) return false;
    // Compact text, so [ {"a": 1} ] is held as [{"a":1}]. The replace handler substitutes bytes
    // that are not valid UTF-8, where the default one would throw.
    s.LastRawData = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  });
  return b.ok();
}


CollectorPtr New(const CollectorDeps& deps) { return std::make_shared<SenseCap>(deps); }

}  // namespace vaxo::datacollectors::sensecap
