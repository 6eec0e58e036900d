#include "datacollectors/collector.h"

#include <array>

#include "platform/ids/ids.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::datacollectors {

namespace json = platform::json;

const Error ErrInvalidConfig = Error::Sentinel("Invalid configuration provided");
const Error ErrGetConfig = Error::Sentinel("Getting collector configuration failed");
const Error ErrStartCollector = Error::Sentinel("Error starting datacollector");
const Error ErrStopCollector = Error::Sentinel("Error stopping datacollector");

// ---- Identity and status ----

std::string CollectorBase::GetID() {
  std::shared_lock lock(mu_);
  return id_;
}
std::string CollectorBase::GetName() {
  std::shared_lock lock(mu_);
  return name_;
}
int CollectorBase::GetType() {
  std::shared_lock lock(mu_);
  return type_;
}
bool CollectorBase::GetStatus() {
  std::shared_lock lock(mu_);
  return is_enabled_;
}
void CollectorBase::SetID(const std::string& id) {
  std::unique_lock lock(mu_);
  id_ = id;
}
void CollectorBase::SetName(const std::string& name) {
  std::unique_lock lock(mu_);
  name_ = name;
  dc_name_ = name;
}
void CollectorBase::SetType(int type) {
  std::unique_lock lock(mu_);
  type_ = type;
}
void CollectorBase::Status(bool enabled) {
  std::unique_lock lock(mu_);
  is_enabled_ = enabled;
  ctrl_status_ = enabled;
}

void CollectorBase::Init(int type) {
  {
    std::unique_lock lock(mu_);
    id_ = platform::ids::NewString();
    type_ = type;
    name_.clear();
    dc_name_.clear();
    is_enabled_ = false;
    state_ = false;
    ctrl_status_ = false;
    is_new_ = true;
    ResetController();
  }
  std::lock_guard hook(hook_mu_);
  dbg_ = nullptr;
  dbg_state_ = false;
}

// ---- Running ----

base::Status CollectorBase::Start() {
  std::unique_lock lock(mu_);
  if (state_) return base::Ok();
  is_enabled_ = true;
  if (auto st = StartController(); !st) return st;
  state_ = true;
  return base::Ok();
}

base::Status CollectorBase::Stop() {
  std::unique_lock lock(mu_);
  if (!state_) return base::Ok();
  is_enabled_ = false;
  if (auto st = StopController(); !st) return st;
  state_ = false;
  OnStopping();
  return base::Ok();
}

// ---- Configuration ----

base::Status CollectorBase::UpdateConfig(const std::string&, const std::string& text) {
  std::unique_lock lock(mu_);
  auto st = json::Bind(text, [&](json::Binder& b) {
    b.Field("id", &id_).Field("name", &name_).Field("isEnabled", &is_enabled_).Field("type", &type_);
    b.Object("controller", [&](json::Binder& c) {
      c.Field("status", &ctrl_status_);
      BindController(c);
    });
  });
  if (!st) {
    rlog::Trace(7, "datacollectors.UpdateConfig", "Error in reading configuration: {}", st.error().Text());
    return std::unexpected(ErrInvalidConfig);
  }
  return base::Ok();
}

base::Status CollectorBase::ValidateConfig(const std::string& text) {
  auto fresh = NewSame();
  fresh->Init(GetType());
  return fresh->UpdateConfig("", text);
}

Result<std::string> CollectorBase::GetConfig() {
  std::shared_lock lock(mu_);
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("id", id_).Member("name", name_).Member("isEnabled", is_enabled_).Member("type", type_);
  w.Key("controller");
  WriteController(w);
  w.EndObject();
  if (auto st = w.Finish(); !st) {
    rlog::Trace(7, "datacollectors.GetConfig", "Error in writing configuration: {}", st.error().Text());
    return std::unexpected(ErrGetConfig);
  }
  return out;
}

// ---- Callbacks and debug ----

void CollectorBase::SetInBandConfigFn(InBandConfigFn fn) {
  std::lock_guard hook(hook_mu_);
  in_band_ = std::move(fn);
}

InBandConfigFn CollectorBase::InBandConfig() const {
  std::lock_guard hook(hook_mu_);
  return in_band_;
}

base::Status CollectorBase::StartDebug(DebugHook hook) {
  std::lock_guard lock(hook_mu_);
  dbg_ = std::move(hook);
  dbg_state_ = true;
  return base::Ok();
}

base::Status CollectorBase::StopDebug() {
  DebugHook old;
  {
    std::lock_guard lock(hook_mu_);
    old = std::move(dbg_);
    dbg_ = nullptr;
    dbg_state_ = false;
  }
  if (old) old("", "", true);
  return base::Ok();
}

bool CollectorBase::GetDebugStatus() { return dbg_state_.load(); }

void CollectorBase::Debug(std::string_view msg, std::string_view err) {
  if (!dbg_state_.load()) return;
  DebugHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = dbg_;
  }
  if (hook) hook(msg, err, false);
}

// ---- Type table and factory ----

namespace {

constexpr int kMaxType = 16;

struct TypeRow {
  std::string_view type_name;
  std::string_view display_name;
};

constexpr std::array<TypeRow, kMaxType + 1> kTypes = {{
    {"", ""},
    {"tcpClient", ""},
    {"tcpServer", ""},
    {"modbus", ""},
    {"dataAPI", "HTTP Listener"},
    {"", ""},
    {"tcpCSV", "TCP CSV"},
    {"customPlugins", "Custom Plug-In"},
    {"mqttBroker", "MQTT Broker"},
    {"vSensor", "Virtual Sensor"},
    {"sensecap", "Seeed Studio SenseCAP"},
    {"openLogSerial", "SparkFun OpenLog Serial"},
    {"serial", "Serial"},
    {"mqttclient", "MQTT Client"},
    {"modbusclient", "Modbus Client"},
    {"labjackclient", "Labjack Client"},
    {"arduinounoq", "Qualcomm Arduino Bridge (Preview)"},
}};

bool inTable(int type) { return type >= 0 && type <= kMaxType; }

// Types that have an implementation in the fixed table (3 and 5 never do).
bool implemented(int type) { return type >= 1 && type <= kMaxType && type != 3 && type != 5; }

std::mutex makers_mu;
std::array<CollectorMaker, kMaxType + 1>& makers() {
  static std::array<CollectorMaker, kMaxType + 1> m;
  return m;
}

}  // namespace

std::string TypeName(int type) { return inTable(type) ? std::string(kTypes[type].type_name) : std::string(); }

std::string DisplayName(int type) {
  return inTable(type) ? std::string(kTypes[type].display_name) : std::string();
}

std::map<int, std::string> DisplayNames(bool with_unoq) {
  std::map<int, std::string> out;
  for (int t = 0; t <= kMaxType; ++t) {
    if (kTypes[t].display_name.empty()) continue;
    if (t == 16 && !with_unoq) continue;
    out[t] = std::string(kTypes[t].display_name);
  }
  return out;
}

std::span<const std::string_view> SecretPaths(int type) {
  static constexpr std::string_view kKey[] = {"controller.options.key"};
  static constexpr std::string_view kPassword[] = {"controller.options.password"};
  switch (type) {
    case 4: return kKey;
    case 8:
    case 13: return kPassword;
    default: return {};
  }
}

bool StoredDisabled(int type) { return type == 13; }

void SetCollectorMaker(int type, CollectorMaker maker) {
  if (!implemented(type)) return;
  std::lock_guard lock(makers_mu);
  makers()[type] = std::move(maker);
}

CollectorPtr NewCollector(int type) {
  rlog::Trace(7, "datacollectors.NewCollector", "Creating new data collector of type {}", type);
  CollectorMaker maker;
  if (implemented(type)) {
    std::lock_guard lock(makers_mu);
    maker = makers()[type];
  }
  CollectorPtr c = maker ? maker() : nullptr;
  if (c == nullptr) {
    rlog::Trace(7, "datacollectors.NewCollector", "not supported");
    return nullptr;
  }
  c->Init(type);
  return c;
}

}  // namespace vaxo::datacollectors
