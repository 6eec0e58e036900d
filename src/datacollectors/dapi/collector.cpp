// The collector operations of type 4 that are not the framework's common ones.
#include <nlohmann/json.hpp>

#include "datacollectors/dapi/dapi.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors::dapi {

namespace json = platform::json;

namespace {

const Error ErrGetTarget = Error::Sentinel("Getting target information failed");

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

// One stored session; false when it is not an object (the binder reports the member's wrong kind).
bool bindSession(const nlohmann::json& item, Session& s) {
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

}  // namespace

DAPI::DAPI()
    : controller_(std::make_unique<Controller>([this](std::string_view m, std::string_view e) { Debug(m, e); },
                                               [this] { return GetDebugStatus(); })) {}

DAPI::~DAPI() {
  std::unique_lock lock(mu_);
  controller_.reset();  // stops a running listener before the hooks it calls go away
}

void DAPI::ResetController() {
  controller_->Options().reset();
  for (const auto& [id, s] : controller_->getSessions()) controller_->delSession(id);
  controller_->SetDCName("");
}

platform::base::Status DAPI::StartController() {
  auto st = controller_->Start();
  if (!st) {
    ctrl_status_ = false;
    rlog::Trace(5, "dapi.Start", "Error in starting controller for datacollector {}", st.error().Text());
    return st;
  }
  rlog::Trace(6, "dapi.Start", "Datacollector started successfully");
  return st;
}

platform::base::Status DAPI::StopController() {
  auto st = controller_->Stop();
  if (!st) {
    rlog::Trace(6, "dapi.Stop", "Error in stopping controller {}", st.error().Text());
    return st;
  }
  rlog::Trace(6, "dapi.Stop", "Datacollector stopped successfully");
  return st;
}

void DAPI::BindController(json::Binder& b) {
  b.Field("dcName", &dc_name_);
  b.Object("options", [&](json::Binder& o) {
    auto& opts = controller_->Options();
    if (!opts) opts.emplace();
    o.Field("addr", &opts->Addr)
        .Field("port", &opts->Port)
        .Field("key", &opts->Key)
        .Field("readTimeout", &opts->ReadTimeout)
        .Field("writeTimeout", &opts->WriteTimeout)
        .Records<RouteConfig>("routes", &opts->Routes, bindRoute, "RouteConfig");
  });
  std::map<std::string, Session> sessions;
  b.Custom("sessions", "map[string]Session", [&](const nlohmann::json& v) {
    if (!v.is_object()) return false;
    bool ok = true;
    for (const auto& [key, item] : v.items()) {
      Session s;
      if (!bindSession(item, s)) {
        ok = false;
        continue;
      }
      sessions[key] = std::move(s);
    }
    return ok;
  });
  controller_->mergeSessions(std::move(sessions));
}

void DAPI::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  if (const auto& o = controller_->Options()) {
    w.BeginObject()
        .Member("addr", o->Addr)
        .Member("port", o->Port)
        .Member("key", o->Key)
        .Member("readTimeout", o->ReadTimeout)
        .Member("writeTimeout", o->WriteTimeout)
        .Key("routes");
    if (o->Routes.empty()) {
      w.Null();
    } else {
      w.BeginArray();
      for (const auto& r : o->Routes) writeRoute(w, r);
      w.EndArray();
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.Key("sessions").BeginObject();
  for (const auto& [id, s] : controller_->getSessions()) w.Key(id).Raw(SessionJSON(s));
  w.EndObject();
  w.EndObject();
}

void DAPI::SetName(const std::string& name) {
  CollectorBase::SetName(name);
  controller_->SetDCName(name);
}

platform::base::Status DAPI::UpdateConfig(const std::string& id, const std::string& text) {
  auto st = CollectorBase::UpdateConfig(id, text);
  if (!st) rlog::Trace(5, "dapi.UpdateConfig", "Error in updating datacollector {}", id);
  std::shared_lock lock(mu_);
  controller_->SetDCName(dc_name_);
  return st;
}

platform::base::Status DAPI::StartDebug(DebugHook hook) {
  // A second start keeps the hook of the first.
  if (GetDebugStatus()) return platform::base::Ok();
  return CollectorBase::StartDebug(std::move(hook));
}

void DAPI::ClearTargets() {
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : controller_->getSessions()) controller_->delSession(id);
}

Result<std::string> DAPI::GetTarget(const std::string& tgt_id) {
  std::shared_lock lock(mu_);
  auto s = controller_->getSession(tgt_id);
  if (!s) return std::unexpected(ErrGetTarget);
  return SessionJSON(*s);
}

Result<std::vector<std::string>> DAPI::ListTargets() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : controller_->getSessions()) out.push_back(SessionJSON(s));
  return out;
}

CollectorPtr New() { return std::make_shared<DAPI>(); }

}  // namespace vaxo::datacollectors::dapi
