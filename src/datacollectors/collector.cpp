/*
 * Holds the identity, running state, configuration and debug handling shared by collectors derived
 * from CollectorBase. One reader-writer lock covers the fields and the derived type's controller,
 * and a separate mutex covers the callbacks, which are copied or moved out so that they run
 * without it. Start and Stop call the type's controller hooks under the exclusive lock and change
 * the running state only on success. Reading and writing JSON handles the common fields here and
 * leaves the inside of "controller" to the type.
 */
#include "datacollectors/collector.h"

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
  // Taken only after mu_ is released, so the two locks are not nested here. The store-update
  // callback is left in place.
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
  // Reached only on success, so a Start after a failed one tries the controller again.
  state_ = true;
  return base::Ok();
}

base::Status CollectorBase::Stop() {
  std::unique_lock lock(mu_);
  if (!state_) return base::Ok();
  is_enabled_ = false;
  // On failure state_ stays true, so Stop can be repeated, although is_enabled_ is already false.
  if (auto st = StopController(); !st) return st;
  state_ = false;
  // mu_ is still held exclusively and is not recursive, so an override that called GetName or
  // another locking method would deadlock.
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
    // The parser's detail goes only to the trace; the caller gets the fixed error.
    return std::unexpected(ErrInvalidConfig);
  }
  return base::Ok();
}

base::Status CollectorBase::ValidateConfig(const std::string& text) {
  // Init has to come before UpdateConfig, because it sets the type and creates the controller that
  // the text is read into.
  auto fresh = NewSame();
  fresh->Init(GetType());
  return fresh->UpdateConfig("", text);
}

Result<std::string> CollectorBase::GetConfig() {
  std::shared_lock lock(mu_);
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("id", id_).Member("name", name_).Member("isEnabled", is_enabled_).Member("type", type_);
  // The key is already written, so WriteController must supply exactly one value for it.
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
    // A moved-from std::function has an unspecified state, so it is emptied explicitly.
    dbg_ = nullptr;
    dbg_state_ = false;
  }
  // Called after the lock is released, so the hook may itself use the debug methods without
  // deadlocking.
  if (old) old("", "", true);
  return base::Ok();
}

bool CollectorBase::GetDebugStatus() { return dbg_state_.load(); }

void CollectorBase::Debug(std::string_view msg, std::string_view err) {
  // The atomic flag spares callers the mutex while debug is off. The hook is tested again after
  // copying, since StopDebug may have cleared it in between.
  if (!dbg_state_.load()) return;
  DebugHook hook;
  {
    std::lock_guard lock(hook_mu_);
    hook = dbg_;
  }
  if (hook) hook(msg, err, false);
}

}  // namespace vaxo::datacollectors
