/*
 * Keeps one dashboard record under a fixed key and answers the requests that read and save it.
 * InitializeDeviceDashboard has to run first; until then both handlers answer 500. They load the
 * shared manager, then take its lock: shared to read, exclusive to merge and save. One field table
 * serves both the JSON form and the database schema.
 */
#include "devicemgr/dashboard.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "db/db.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/kvdb.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::devicemgr {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;
namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

void writeSettings(json::Writer& w, const base::ValueMap& settings) { w.Put(base::Value(settings)); }

// Only an object is taken; the save route refuses any other kind itself.
void bindSettings(json::Binder& b, std::string_view key, base::ValueMap* settings) {
  // For any kind but an object the target keeps what it had, and no error is raised here.
  base::Value v;
  b.Field(key, &v);
  if (v.IsMap()) *settings = *v.IfMap();
}

// The id is only the database key.
constexpr auto kDashboardConfigFields = record::Fields<DashboardConfig>(
    record::F("id", "", &DashboardConfig::ID, record::kKey),
    record::F("refreshInterval", "refreshInterval", &DashboardConfig::RefreshInterval),
    record::F("settings", "settings", &DashboardConfig::Settings, 0, writeSettings, bindSettings));

}  // namespace

const kvdb::Schema<DashboardConfig>& DashboardConfig::RecordSchema() {
  // Built on the first call and shared by later ones; the language makes this initialization
  // thread-safe.
  static const auto s = record::MakeSchema<DashboardConfig>("DashboardConfig", kDashboardConfigFields);
  return s;
}

namespace {

constexpr std::string_view kDefaultID = "default";

struct Manager {
  std::shared_mutex mu;
  std::optional<kvdb::Node> node;  // empty when the node could not be opened
};

// Handlers load their own shared pointer, so a manager replaced by another initialization lives
// until the requests using it end.
std::atomic<std::shared_ptr<Manager>> manager;

http::Response dashboardError(int status, std::string_view text) {
  std::string body;
  json::Writer w(&body);
  w.BeginObject().Member("error", text).EndObject();
  (void)w.Finish();
  return http::JSONBlob(status, std::move(body));
}

// The caller holds `m.mu`. Without a node the error is ErrClosed, not ErrNotFound, so the handlers
// do not take an unopened database for one with no saved dashboard.
base::Result<DashboardConfig> readDefault(const Manager& m) {
  if (!m.node) return base::Fail(kvdb::ErrClosed);
  return m.node->Get<DashboardConfig>(std::string(kDefaultID));
}

}  // namespace

platform::base::Status InitializeDeviceDashboard() {
  rlog::Trace(4, "devicemgr.InitializeDeviceDashboard", "Initializing device dashboard manager");
  auto m = std::make_shared<Manager>();
  // Published before the node is opened: after a failed start the handlers find a manager without
  // a node and answer with a database error.
  manager.store(m);
  auto handle = db::Handle();
  // Starts as a failure, so having no database handle is reported as well.
  base::Status st = base::Fail(kvdb::ErrClosed);
  if (handle) {
    auto node = handle->From("devicedashboard");
    if (!node) {
      st = std::unexpected(node.error());
    } else {
      st = node->Init<DashboardConfig>();
      if (st) {
        // Handlers may already be using the published manager, so the node is set under its lock,
        // and only after Init has succeeded.
        std::unique_lock lock(m->mu);
        m->node = *node;
      }
    }
  }
  if (!st) {
    rlog::Error("devicemgr.InitializeDeviceDashboard", "Failed to initialize device dashboard DB: {}", st.error());
    return st;
  }
  rlog::Trace(4, "devicemgr.InitializeDeviceDashboard", "Device dashboard manager initialized");
  return base::Ok();
}

http::Response HandleGetDeviceDashboard() {
  auto m = manager.load();
  if (!m) return dashboardError(500, "device dashboard manager not initialized");
  DashboardConfig config;
  {
    std::shared_lock lock(m->mu);
    auto stored = readDefault(*m);
    if (stored) {
      config = std::move(*stored);
    } else if (stored.error().Is(kvdb::ErrNotFound)) {
      // Nothing saved yet: the answer carries an interval of 5 and empty settings, and nothing is
      // stored.
      config.RefreshInterval = 5;
    } else {
      rlog::Error("devicemgr.HandleGetDeviceDashboard", "Error getting device dashboard: {}", stored.error());
      return dashboardError(500, stored.error().Text());
    }
  }
  std::string body;
  json::Writer w(&body);
  record::WriteObject(w, kDashboardConfigFields, config);
  if (auto st = w.Finish(); !st) return dashboardError(500, st.error().Text());
  return http::JSONBlob(200, std::move(body));
}

http::Response HandleSaveDeviceDashboard(std::string_view body) {
  auto m = manager.load();
  if (!m) return dashboardError(500, "device dashboard manager not initialized");
  DashboardConfig in;
  base::Value settings;  // read again as it came, for its kind
  auto bound = json::Bind(body, [&](json::Binder& b) {
    record::Bind(b, kDashboardConfigFields, &in);
    b.Field("settings", &settings);
  });
  // bindSettings drops a wrong kind silently, so it is caught here: "settings": [1] gives 400,
  // while null passes and leaves the stored settings alone.
  if (!bound || !(settings.IsNull() || settings.IsMap())) return dashboardError(400, "invalid request body");
  // Set after binding, so the record goes to the fixed key whatever the body holds.
  in.ID = std::string(kDefaultID);
  const bool has_settings = settings.IsMap();

  base::Status st = base::Ok();
  {
    // Exclusive from the read to the save; otherwise two partial saves could each undo the other's
    // field.
    std::unique_lock lock(m->mu);
    auto stored = readDefault(*m);
    if (stored) {
      // Zero counts as not given. With 5 and some settings stored, a body with only
      // "refreshInterval": 10 changes the interval and keeps the settings; "settings": {} empties
      // them.
      if (in.RefreshInterval != 0) stored->RefreshInterval = in.RefreshInterval;
      if (has_settings) stored->Settings = std::move(in.Settings);
      st = m->node->Save(*stored);
    } else if (stored.error().Is(kvdb::ErrNotFound)) {
      // ErrNotFound comes from the node's own lookup, so the node is set here. There is nothing to
      // merge with, and the record is stored as bound.
      st = m->node->Save(in);
    } else {
      // After any other read error nothing is saved, so the stored record is not overwritten
      // unread.
      st = std::unexpected(stored.error());
    }
  }
  if (!st) {
    rlog::Error("devicemgr.HandleSaveDeviceDashboard", "Error saving device dashboard: {}", st.error());
    // The cause goes to the log; the client gets a fixed text.
    return dashboardError(500, "error saving device dashboard");
  }
  rlog::Trace(4, "devicemgr.HandleSaveDeviceDashboard", "Saved device dashboard config");
  std::string answer;
  json::Writer w(&answer);
  w.BeginObject().Member("message", "device dashboard saved successfully").EndObject();
  (void)w.Finish();
  return http::JSONBlob(200, std::move(answer));
}

}  // namespace vaxo::devicemgr
