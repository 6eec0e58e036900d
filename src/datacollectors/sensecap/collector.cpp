// The collector operations of type 10 that are not the framework's common ones.
#include <nlohmann/json.hpp>

#include "datacollectors/sensecap/sensecap.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::sensecap {

namespace json = platform::json;

namespace {

const Error ErrGetTarget = Error::Sentinel("Getting target information failed");

// One stored session; false when it is not an object (the binder reports the member's wrong kind).
bool bindSession(const nlohmann::json& item, Session& s) {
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
    s.LastRawData = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return true;
  });
  return b.ok();
}

}  // namespace

SenseCap::SenseCap()
    : controller_(std::make_unique<Controller>([this](std::string_view m, std::string_view e) { Debug(m, e); },
                                               [this] { return GetDebugStatus(); })) {}

SenseCap::~SenseCap() {
  std::unique_lock lock(mu_);
  controller_.reset();  // stops a running listener before the hooks it calls go away
}

void SenseCap::Init(int type) {
  CollectorBase::Init(type);
  stats::RegisterStat("sensecap.up", "ErrSenseCapDataRequestFormat", "SenseCapDataRequestErrors",
                      "HTTP data request errors due to missing fields or format");
}

void SenseCap::ResetController() {
  controller_->Options().reset();
  for (const auto& [id, s] : controller_->getSessions()) controller_->delSession(id);
  controller_->SetDCName("");
}

base::Status SenseCap::StartController() {
  auto st = controller_->Start();
  if (!st) {
    ctrl_status_ = false;
    rlog::Trace(5, "sensecap.Start", "Error in starting controller for datacollector {}", st.error().Text());
    return st;
  }
  rlog::Trace(6, "sensecap.Start", "Datacollector started successfully");
  return st;
}

base::Status SenseCap::StopController() {
  auto st = controller_->Stop();
  if (!st) {
    rlog::Trace(6, "sensecap.Stop", "Error in stopping controller {}", st.error().Text());
    return st;
  }
  rlog::Trace(6, "sensecap.Stop", "Datacollector stopped successfully");
  return st;
}

void SenseCap::BindController(json::Binder& b) {
  b.Field("dcName", &dc_name_);
  b.Object("options", [&](json::Binder& o) {
    auto& opts = controller_->Options();
    if (!opts) opts.emplace();
    o.Field("addr", &opts->Addr)
        .Field("port", &opts->Port)
        .Field("key", &opts->Key)
        .Field("readTimeout", &opts->ReadTimeout)
        .Field("writeTimeout", &opts->WriteTimeout);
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

void SenseCap::WriteController(json::Writer& w) const {
  w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).Key("options");
  if (const auto& o = controller_->Options()) {
    w.BeginObject()
        .Member("addr", o->Addr)
        .Member("port", o->Port)
        .Member("key", o->Key)
        .Member("readTimeout", o->ReadTimeout)
        .Member("writeTimeout", o->WriteTimeout)
        .EndObject();
  } else {
    w.Null();
  }
  w.Key("sessions").BeginObject();
  for (const auto& [id, s] : controller_->getSessions()) w.Key(id).Raw(SessionJSON(s));
  w.EndObject();
  w.EndObject();
}

void SenseCap::SetName(const std::string& name) {
  CollectorBase::SetName(name);
  controller_->SetDCName(name);
}

base::Status SenseCap::UpdateConfig(const std::string& id, const std::string& text) {
  auto st = CollectorBase::UpdateConfig(id, text);
  if (!st) rlog::Trace(5, "sensecap.UpdateConfig", "Error in updating datacollector {}", id);
  std::shared_lock lock(mu_);
  controller_->SetDCName(dc_name_);
  return st;
}

void SenseCap::ClearTargets() {
  std::shared_lock lock(mu_);
  for (const auto& [id, s] : controller_->getSessions()) controller_->delSession(id);
}

Result<std::string> SenseCap::GetTarget(const std::string& tgt_id) {
  std::shared_lock lock(mu_);
  auto s = controller_->getSession(tgt_id);
  if (!s) return std::unexpected(ErrGetTarget);
  return SessionJSON(*s);
}

Result<std::vector<std::string>> SenseCap::ListTargets() {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [id, s] : controller_->getSessions()) out.push_back(SessionJSON(s));
  return out;
}

CollectorPtr New() { return std::make_shared<SenseCap>(); }

}  // namespace vaxo::datacollectors::sensecap
