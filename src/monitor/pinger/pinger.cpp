// PINGER: the monitor's identity, its configuration text and the target operations the registry calls.

#include "monitor/pinger/pinger.h"

#include <nlohmann/json.hpp>

#include "monitor/pinger/internal.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"

namespace vaxo::monitor::pinger {

namespace json = platform::json;
using platform::base::Fail;
using platform::base::Ok;

namespace internal {

// Serves both the monitor's own options and a target's. The names must match those in
// WriteOptions, because a stored configuration is read back through here; a name changed on one
// side only would lose that setting at the next load.
void BindOptions(json::Binder& b, controllerConfig& c) {
  b.Field("addr", &c.Addr)
      .Field("type", &c.Type)
      .Field("at", &c.At)
      .Field("duration", &c.Duration)
      .Field("unit", &c.Unit)
      .Field("readTimeout", &c.ReadTimeout)
      .Field("numPackets", &c.NumPackets)
      .Field("maxPercentageLoss", &c.MaxPercLoss)
      .Field("maxRTT", &c.MaxRTT)
      .Field("isNotifyEmail", &c.IsNotifyEmail)
      .Field("isNotifySMS", &c.IsNotifySMS)
      .Field("emailList", &c.EmailList)
      .Field("smsList", &c.SMSList);
}

void WriteOptions(json::Writer& w, const controllerConfig& c) {
  w.BeginObject()
      .Member("addr", c.Addr)
      .Member("type", c.Type)
      .Member("at", c.At)
      .Member("duration", c.Duration)
      .Member("unit", c.Unit)
      .Member("readTimeout", c.ReadTimeout)
      .Member("numPackets", c.NumPackets)
      .Member("maxPercentageLoss", c.MaxPercLoss)
      .Member("maxRTT", c.MaxRTT)
      .Member("isNotifyEmail", c.IsNotifyEmail)
      .Member("isNotifySMS", c.IsNotifySMS)
      .Member("emailList", c.EmailList)
      .Member("smsList", c.SMSList)
      .EndObject();
}

// Reads back what WriteSessionTo wrote, so the two change together. Members missing from the text
// leave the field as the caller set it.
void BindSession(json::Binder& b, SessionFields& s) {
  b.Field("id", &s.ID)
      .Field("name", &s.Name)
      .Field("addr", &s.Addr)
      .Field("isEnabled", &s.IsEnabled)
      .Field("state", &s.State)
      .Field("rtt", &s.RTT)
      .Field("numPackets", &s.NumPackets)
      .Field("readTimeout", &s.ReadTimeout)
      .Field("timestamp", &s.Timestamp)
      .Object("stats", [&](json::Binder& st) {
        st.Field("avgRTT", &s.Stats.AvgRTT)
            .Field("avgPercLoss", &s.Stats.AvgPercLoss)
            .Field("packetsRecv", &s.Stats.PacketsRecv);
      });
}

// Used for the stored configuration and for the text GetTarget and ListTargets return, so a change
// here alters both.
void WriteSessionTo(json::Writer& w, const SessionFields& s) {
  w.BeginObject()
      .Member("id", s.ID)
      .Member("name", s.Name)
      .Member("addr", s.Addr)
      .Member("isEnabled", s.IsEnabled)
      .Member("state", s.State)
      .Member("rtt", s.RTT)
      .Member("numPackets", s.NumPackets)
      .Member("readTimeout", s.ReadTimeout)
      .Member("timestamp", s.Timestamp);
  w.Key("stats")
      .BeginObject()
      .Member("avgRTT", s.Stats.AvgRTT)
      .Member("avgPercLoss", s.Stats.AvgPercLoss)
      .Member("packetsRecv", s.Stats.PacketsRecv)
      .EndObject();
  w.EndObject();
}

// Starts from a new controllerConfig, so a member missing from the text has its default value
// here, not the target's present one.
Result<controllerConfig> ReadOptions(std::string_view text) {
  controllerConfig c;
  auto st = json::Bind(text, [&](json::Binder& b) { BindOptions(b, c); });
  if (!st) return Fail(st.error().Text());
  return c;
}

}  // namespace internal

// An empty result means failure; a written session has at least its braces, so callers can test
// for empty.
std::string WriteSession(const SessionFields& s) {
  std::string out;
  json::Writer w(&out);
  internal::WriteSessionTo(w, s);
  if (!w.Finish()) return "";
  return out;
}

// ---- PINGER ---------------------------------------------------------------------------------------------

PINGER::PINGER() : ctl_(std::make_shared<Controller>()) {}

// A monitor that goes away takes its schedule with it.
PINGER::~PINGER() { (void)Stop(); }

// Replaces the controller, while other methods use ctl_ without holding mu_. Call it only before
// the monitor is shared or started, as NewMonitor does.
void PINGER::Init(int type) {
  std::unique_lock lock(mu_);
  ID_ = platform::ids::NewString();
  Type_ = type;
  ctl_ = std::make_shared<Controller>();
}

// The getters return copies made under the lock, so a caller never holds a reference into guarded
// fields.
std::string PINGER::GetID() {
  std::shared_lock lock(mu_);
  return ID_;
}
std::string PINGER::GetName() {
  std::shared_lock lock(mu_);
  return Name_;
}
int PINGER::GetType() {
  std::shared_lock lock(mu_);
  return Type_;
}
bool PINGER::GetStatus() {
  std::shared_lock lock(mu_);
  return IsEnabled_;
}
void PINGER::SetID(const std::string& id) {
  std::unique_lock lock(mu_);
  ID_ = id;
}
void PINGER::SetName(const std::string& name) {
  std::unique_lock lock(mu_);
  Name_ = name;
}
void PINGER::SetType(int type) {
  std::unique_lock lock(mu_);
  Type_ = type;
}

// Sets the flags only; the schedule and State_ stay as they are. It holds mu_ while taking the
// controller's mutex, so code that needs both must take them in this order.
void PINGER::Status(bool enabled) {
  std::unique_lock lock(mu_);
  IsEnabled_ = enabled;
  std::unique_lock c(ctl_->mu_);
  ctl_->Status_ = enabled;
}

bool PINGER::Started() {
  // State_ says whether the schedule was started, apart from IsEnabled_, which Status and
  // UpdateConfig can change without starting or stopping anything.
  std::lock_guard run(run_mu_);
  return State_;
}

platform::base::Status PINGER::Start() {
  // Held to the end, so a Start and a Stop from two threads cannot interleave and leave State_ at
  // odds with the controller.
  std::lock_guard run(run_mu_);
  // A second Start adds no second schedule. It also returns before touching the enabled flag, so
  // after Status(false) on a running monitor the flag stays false.
  if (State_) return Ok();
  {
    std::unique_lock lock(mu_);
    IsEnabled_ = true;
  }
  ctl_->Start();
  State_ = true;
  return Ok();
}

platform::base::Status PINGER::Stop() {
  std::lock_guard run(run_mu_);
  // Stopping twice, or destroying a monitor that was never started, does nothing and leaves the
  // enabled flag alone.
  if (!State_) return Ok();
  {
    std::unique_lock lock(mu_);
    IsEnabled_ = false;
  }
  ctl_->Stop();
  State_ = false;
  return Ok();
}

// Writes the text that UpdateConfig reads back on loading. The locks for identity, options and
// sessions are taken one after another, never nested, so each part is copied under its own lock.
Result<std::string> PINGER::GetConfig() {
  std::string out;
  json::Writer w(&out);
  {
    std::shared_lock lock(mu_);
    w.BeginObject().Member("id", ID_).Member("name", Name_).Member("isEnabled", IsEnabled_).Member("type", Type_);
  }
  w.Key("controller").BeginObject();
  {
    std::shared_lock lock(ctl_->mu_);
    w.Member("status", ctl_->Status_);
    w.Key("options");
    if (ctl_->Options_) {
      internal::WriteOptions(w, *ctl_->Options_);
    } else {
      w.Null();
    }
  }
  w.Key("sessions").BeginObject();
  for (const auto& s : ctl_->ListSessions()) {
    // A snapshot lets the text be written without holding up the session.
    SessionFields f = s->Snapshot();
    w.Key(f.ID);
    internal::WriteSessionTo(w, f);
  }
  w.EndObject();
  // UpdateConfig does not read this member; it runs the privilege test again. The spelling is part
  // of the output.
  w.Member("priviliged", ctl_->Privileged());
  w.EndObject().EndObject();
  // Errors during writing surface here, so the calls above need no checks of their own.
  if (auto st = w.Finish(); !st) {
    rlog::Trace(5, "pinger.GetConfig", "Writing the configuration failed: {}", st.error().Text());
    return Fail(std::string(kErrGetConfig));
  }
  return out;
}

// Works in three steps: copy the current values, bind the text onto the copies, and store them
// only after every check has passed. That is how a refused text leaves the monitor untouched.
platform::base::Status PINGER::UpdateConfig(const std::string&, const std::string& config) {
  constexpr std::string_view kTag = "pinger.UpdateConfig";
  auto doc = json::Document::Parse(config);
  if (!doc) {
    rlog::Trace(5, kTag, "Reading the configuration failed: {}", doc.error().Text());
    return Fail(std::string(kErrUpdateConfig));
  }
  // Starting from the current values makes the text a partial update. With
  // {"controller":{"options":{"duration":5}}} only the duration changes.
  std::string id, name;
  bool enabled = false;
  int type = 0;
  {
    std::shared_lock lock(mu_);
    id = ID_;
    name = Name_;
    enabled = IsEnabled_;
    type = Type_;
  }
  bool status = false;
  std::optional<controllerConfig> options;
  {
    std::shared_lock lock(ctl_->mu_);
    status = ctl_->Status_;
    options = ctl_->Options_;
  }
  // Each listed target replaces the entry of its key; a target without an object is refused (null skipped).
  std::vector<std::pair<std::string, SessionFields>> listed;
  json::Binder b(*doc);
  b.Field("id", &id).Field("name", &name).Field("isEnabled", &enabled).Field("type", &type);
  b.Object("controller", [&](json::Binder& c) {
    c.Field("status", &status);
    c.Object("options", [&](json::Binder& o) {
      // A new monitor has no options; they are created only if the text has an "options" object,
      // so the check below can tell that none were given.
      if (!options) options.emplace();
      internal::BindOptions(o, *options);
    });
    c.Custom("sessions", "object", [&](const nlohmann::json& v) {
      if (!v.is_object()) return false;
      bool ok = true;
      for (const auto& [key, item] : v.items()) {
        if (item.is_null()) continue;
        if (!item.is_object()) {
          // Goes on through the remaining entries, but the false result fails the whole binding,
          // and the entries gathered so far are dropped with it.
          ok = false;
          continue;
        }
        // A listed target starts from defaults and is not merged with an existing entry of the
        // same key.
        SessionFields f;
        json::Binder sb(item);
        internal::BindSession(sb, f);
        if (!sb.ok()) ok = false;
        listed.emplace_back(key, std::move(f));
      }
      return ok;
    });
  });
  if (!b.ok()) {
    rlog::Trace(5, kTag, "Reading the configuration failed: {}", b.error()->Text());
    return Fail(std::string(kErrUpdateConfig));
  }
  // The default text, type 3 and unit 2, passes; unit 9 or type 1 does not. This also catches
  // options that were already held, since the merged result is checked.
  if (!options || options->Unit > 4 || (options->Type != 3 && options->Type != 4)) {
    rlog::Trace(5, kTag, "Refusing the configuration: no options, or a unit or kind out of range");
    return Fail(std::string(kErrUpdateConfig));
  }

  {
    std::unique_lock lock(mu_);
    ID_ = id;
    Name_ = name;
    IsEnabled_ = enabled;
    Type_ = type;
  }
  {
    std::unique_lock lock(ctl_->mu_);
    ctl_->Status_ = status;
    ctl_->Options_ = options;
  }
  // Targets the text does not list stay in the table, so an update without "sessions" keeps them
  // all.
  if (!listed.empty()) {
    std::unique_lock lock(ctl_->sessionsMutex);
    for (auto& [key, f] : listed) {
      // A new object takes the place of the old one. Code still holding the old session keeps a
      // valid pointer, but to an entry no longer in the table.
      auto s = std::make_shared<Session>();
      s->Edit([&](SessionFields& x) { x = std::move(f); });
      ctl_->Sessions[key] = std::move(s);
    }
  }
  // Runs an echo to "localhost" on each accepted configuration, so this call can take longer than
  // the parsing; no lock is held meanwhile.
  ctl_->privliged_ = internal::PrivilegeTest();
  return Ok();
}

void PINGER::InitState() { ctl_->InitState(); }

Result<std::string> PINGER::AddTarget(bool enabled, const std::string& name, const std::string& options) {
  auto opts = internal::ReadOptions(options);
  if (!opts) {
    rlog::Trace(6, "pinger.AddTarget", "Reading the target options failed: {}", opts.error().Text());
    return Fail(std::string(kErrTargetConfig));
  }
  // Errors from here reach the caller unchanged, such as "Error in resolving address"; only
  // unreadable options give the fixed text above.
  return ctl_->AddSession(enabled, name, *opts);
}

platform::base::Status PINGER::UpdateTarget(const std::string& id, bool enabled, const std::string& name,
                                            const std::string& options) {
  auto opts = internal::ReadOptions(options);
  if (!opts) {
    rlog::Trace(6, "pinger.UpdateTarget", "Reading the target options failed: {}", opts.error().Text());
    return Fail(std::string(kErrUpdateTarget));
  }
  return ctl_->UpdateSession(id, enabled, name, *opts);
}

platform::base::Status PINGER::EnableTarget(const std::string& id) { return ctl_->EnableSession(id); }
platform::base::Status PINGER::DisableTarget(const std::string& id) { return ctl_->DisableSession(id); }
void PINGER::DelTarget(const std::string& id) { ctl_->DelSession(id); }

Result<std::string> PINGER::GetTarget(const std::string& id) {
  auto s = ctl_->GetSession(id);
  if (!s) return Fail(std::string(kErrGetTarget));
  std::string out = WriteSession((*s)->Snapshot());
  if (out.empty()) return Fail(std::string(kErrGetTarget));
  return out;
}

platform::base::Status PINGER::ListTargets(std::vector<std::string>* out) {
  // Walks the list returned by ListSessions and appends to *out without clearing it, so the caller
  // passes an empty vector to get just this monitor's targets.
  for (const auto& s : ctl_->ListSessions()) {
    std::string text = WriteSession(s->Snapshot());
    if (text.empty()) return Fail(std::string(kErrGetTarget));
    out->push_back(std::move(text));
  }
  return Ok();
}

}  // namespace vaxo::monitor::pinger
