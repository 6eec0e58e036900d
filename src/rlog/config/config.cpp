/*
 * Keeps the logging settings as one database record together with a shared copy in memory for
 * readers. Init has to supply the node first; until then loading and storing fail, while the copy
 * holds the initial values of the type. Loading and storing both end by publishing the record as
 * the new copy and passing on its debug level. The two HTTP handlers sit on top and use the same
 * field table as storage and JSON output.
 */
#include "rlog/config/config.h"

#include <mutex>
#include <optional>

#include "platform/http/bind.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::rlog::config {

using platform::base::Fail;
using platform::base::Ok;
namespace kvdb = platform::kvdb;
namespace json = platform::json;
namespace http = platform::http;
namespace record = platform::record;

namespace {

using record::F;

// Stored under the JSON keys, in this order; both routes bind every field.
constexpr auto kRlogFields = record::Fields<RlogConfig>(
    F("id", "id", &RlogConfig::ID, record::kKey),
    F("dbgStatus", "dbgStatus", &RlogConfig::DbgStatus),
    F("RlogFilePath", "RlogFilePath", &RlogConfig::RlogFilePath),
    F("notifyEmailOnError", "notifyEmailOnError", &RlogConfig::NotifyEmailOnErr),
    F("notifyEmailOnWarning", "notifyEmailOnWarning", &RlogConfig::NotifyEmailOnWarn),
    F("notifySMSOnError", "notifySMSOnError", &RlogConfig::NotifySMSOnErr),
    F("notifySMSOnWarning", "notifySMSOnWarning", &RlogConfig::NotifySMSOnWarn),
    F("dbgLvl", "dbgLvl", &RlogConfig::DbgLvl),
    F("persistentLog", "persistentLog", &RlogConfig::PersistentLog),
    F("maxLogFileSize", "maxLogFileSize", &RlogConfig::MaxLogFileSize),
    F("maxBackups", "maxBackups", &RlogConfig::MaxBackups));

// The only key in use; UpdateRlogConfig overwrites whatever ID a caller passes in.
constexpr int8_t kRecordID = 1;

// The mutex guards the node and the copy. The copy is never null, so callers of Current() may
// dereference it even before Init.
struct State {
  std::mutex mu;
  std::optional<kvdb::Node> node;
  std::shared_ptr<const RlogConfig> current = std::make_shared<const RlogConfig>();
  // A destructor's body runs before the members are destroyed, so logging ends while the mutex and
  // the copy still exist.
  ~State() { detail::EndLogging(); }  // the notification writer reads the copy for every line
};

State& state() {
  static State s;
  return s;
}

// Hands out a copy of the node, so the lock is not held during database work.
Result<kvdb::Node> node() {
  State& s = state();
  std::lock_guard lock(s.mu);
  if (!s.node) return Fail("database not initialized");
  return *s.node;
}

// The copy and the debug level always change together.
void setCurrent(const RlogConfig& rec) {
  // Built before locking, so the lock covers little more than a pointer swap. Readers holding the
  // previous copy keep it alive.
  auto fresh = std::make_shared<const RlogConfig>(rec);
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.current = std::move(fresh);
  }
  // Called after the lock is released: the mutex is not recursive, so anything reached from here
  // that calls Current() would otherwise deadlock.
  SetDebugLevel(rec.DbgLvl);
}

void bindFields(json::Binder& b, RlogConfig* rec) { record::Bind(b, kRlogFields, rec); }

}  // namespace

const kvdb::Schema<RlogConfig>& RlogConfig::RecordSchema() {
  static const auto s = record::MakeSchema<RlogConfig>("RlogConfig", kRlogFields);
  return s;
}

RlogConfig DefaultRecord(bool debug) {
  RlogConfig rec;
  rec.ID = kRecordID;
  rec.DbgStatus = debug;
  rec.DbgLvl = 7;
  rec.PersistentLog = true;
  rec.MaxLogFileSize = 10;
  rec.MaxBackups = 2;
  return rec;
}

Status Init(const kvdb::Node& n) {
  {
    State& s = state();
    std::lock_guard lock(s.mu);
    // Must come first, because GetRlogConfig obtains the node from the shared state.
    s.node = n;
  }
  auto rec = GetRlogConfig();
  if (!rec) return Fail(rec.error());
  // True if debug was already on or the stored record has just switched it on; in the second case
  // the same value is written again.
  if (DebugOn()) {
    rec->DbgStatus = true;
    return UpdateRlogConfig(*rec);
  }
  return Ok();
}

// More than a read: it can create the record, turn debug on and replace the shared copy.
Result<RlogConfig> GetRlogConfig() {
  auto n = node();
  if (!n) return Fail(n.error());
  auto stored = n->Get<RlogConfig>(kRecordID);
  if (!stored) {
    RlogConfig rec = DefaultRecord(DebugOn());
    if (auto st = n->Save(rec); !st) return Fail(st.error());
    setCurrent(rec);
    return rec;
  }
  // A stored flag can turn debug on, but a stored false does not end debug mode that is already
  // running.
  if (!DebugOn()) SetDebug(stored->DbgStatus);
  setCurrent(*stored);
  return *stored;
}

// Writes each switch by name, false values included, and stops at the first failure. The names
// must match the stored keys in kRlogFields.
Status updateBoolVals(const kvdb::Node& n, const RlogConfig& rec) {
  const std::pair<std::string_view, bool> switches[] = {
      {"notifyEmailOnError", rec.NotifyEmailOnErr}, {"notifyEmailOnWarning", rec.NotifyEmailOnWarn},
      {"notifySMSOnError", rec.NotifySMSOnErr},     {"notifySMSOnWarning", rec.NotifySMSOnWarn},
      {"persistentLog", rec.PersistentLog},         {"dbgStatus", rec.DbgStatus},
  };
  for (const auto& [field, value] : switches) {
    if (auto st = n.UpdateField<RlogConfig>(kRecordID, field, value); !st) return st;
  }
  return Ok();
}

Status UpdateRlogConfig(RlogConfig rec) {
  auto n = node();
  if (!n) return Fail(n.error());
  rec.ID = kRecordID;
  RlogConfig stored;
  // One transaction, so that two stores at once never leave a record mixed from both.
  auto st = n->RunInTx([&](const kvdb::Node& tx) -> Status {
    if (auto s = tx.Update(rec); !s) return s;
    // Has to use tx; writing through the outer node would bypass the transaction.
    if (auto s = updateBoolVals(tx, rec); !s) return s;
    // Read back so that the published copy is what the store holds, not what the caller sent.
    auto back = tx.Get<RlogConfig>(kRecordID);
    if (!back) return Fail(back.error());
    stored = *back;
    return Ok();
  });
  if (!st) return st;
  // Reached only after the transaction succeeded, so a failed update leaves the copy and the debug
  // level as they were.
  setCurrent(stored);
  return Ok();
}

// Returns a snapshot that stays valid but does not follow later updates; call again to see them.
std::shared_ptr<const RlogConfig> Current() {
  State& s = state();
  std::lock_guard lock(s.mu);
  return s.current;
}

std::string ToJSON(const RlogConfig& rec) {
  std::string out;
  json::Writer w(&out);
  record::WriteObject(w, kRlogFields, rec);
  (void)w.Finish();  // texts, Booleans and integers always encode
  return out;
}

http::Response HandleGetConfig(const RequestBinder& bind) {
  RlogConfig req;
  // The bound values are not used afterwards; binding only lets a malformed request be refused.
  if (auto st = bind([&](json::Binder& b) { bindFields(b, &req); }); !st) {
    return http::JSONString(500, "Invalid data provided" + st.error().Text());
  }
  auto rec = GetRlogConfig();
  if (!rec) return http::JSONString(500, "Failed to get notification data");
  return http::JSONBlob(200, ToJSON(*rec));
}

http::Response HandleUpdateConfig(const RequestBinder& bind) {
  // Starts from the initial values of the type, not from the stored record.
  RlogConfig req;
  if (auto st = bind([&](json::Binder& b) { bindFields(b, &req); }); !st) {
    return http::JSONString(500, "Invalid data provided" + st.error().Text());
  }
  req.RlogFilePath.clear();  // the stored path stays the application directory
  if (auto st = UpdateRlogConfig(req); !st) return http::JSONString(500, "Updating notification config failed");
  return http::JSONString(200, "Config updated successfully");
}

RequestBinder BinderFor(const http::Request& req) {
  // Captures the request by reference, so the binder must not outlive it; both routes use it
  // within the same call.
  return [&req](const std::function<void(json::Binder&)>& fields) -> Status {
    if (auto st = http::Bind(req, fields); !st) return Fail(st.error().Text());
    return Ok();
  };
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/config/rlog", [](http::Request& req) { return HandleGetConfig(BinderFor(req)); });
  v1.PUT("/config/rlog", [](http::Request& req) { return HandleUpdateConfig(BinderFor(req)); });
}

}  // namespace vaxo::rlog::config
