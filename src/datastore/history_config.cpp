/*
 * Keeps the history settings in step between three places: the database record, the running
 * adapter and the store's runtime configuration. ToJSON and BindHistoryConfig define one JSON form
 * that serves both the record and the HTTP bodies. InitConfig loads the record, or saves the
 * defaults when there is none, and applies it to the adapter if one exists. Later changes go
 * through SetConfig to Adapter::applyConfig, which adjusts the settings, checks them, installs
 * them, updates the store and saves them under the adapter's lock.
 */
#include "datastore/history_config.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <optional>
#include <utility>

#include "datastore/adapter.h"
#include "db/db.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/kvdb.h"
#include "platform/text/quote.h"
#include "rlog/rlog.h"

namespace vaxo::datastore {

namespace config = tsmem::pkg::config;
namespace json = platform::json;
namespace kvdb = platform::kvdb;

namespace {

constexpr std::string_view kNode = "datastore";
constexpr std::string_view kBucket = "datastore";
constexpr std::string_view kKey = "config";
constexpr std::string_view kSetTag = "datastore.SetConfig";

// Looks the handle up on each call. A missing handle becomes ErrClosed, so callers handle it like
// any other database error.
base::Result<kvdb::Node> node() {
  auto handle = db::Handle();
  if (handle == nullptr) return base::Fail(kvdb::ErrClosed);
  return handle->From(kNode);
}

base::Status save(const HistoryConfig& c) {
  auto n = node();
  if (!n) return std::unexpected(n.error());
  std::string text = ToJSON(c);
  return n->SetEntry(kBucket, kKey, base::Bytes(text.begin(), text.end()));
}

// The stored record over `c`; ErrNotFound when none is stored. A record that binds only in part
// leaves what it gave in `c` and returns the binding error.
base::Status load(HistoryConfig* c) {
  auto n = node();
  if (!n) return std::unexpected(n.error());
  auto raw = n->GetEntry<base::Bytes>(kBucket, kKey);
  if (!raw) return std::unexpected(raw.error());
  std::string text(raw->begin(), raw->end());
  // Duration errors arrive through this variable while `c` is being filled. They are returned only
  // if the binder itself reported nothing.
  base::Status durations;
  auto bound = json::Bind(text, [&](json::Binder& b) { durations = BindHistoryConfig(b, c); });
  if (!bound) return base::Fail(bound.error().Text());
  return durations;
}

}  // namespace

// Clamps instead of overflowing, as signed overflow is undefined. A day is 86,400,000,000,000 ns,
// so 106751 days still fit in 64 bits while 106752 give the maximum.
base::Duration DaysToDuration(int64_t days) {
  constexpr int64_t kDay = base::Duration::Hours(24).ns;
  if (days > std::numeric_limits<int64_t>::max() / kDay) return {std::numeric_limits<int64_t>::max()};
  if (days < std::numeric_limits<int64_t>::min() / kDay) return {std::numeric_limits<int64_t>::min()};
  return {days * kDay};
}

// The keys must match those in BindHistoryConfig, since load reads back what save wrote with this
// function. A new setting has to be added in both places.
std::string ToJSON(const HistoryConfig& c) {
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("isEnabled", c.IsEnabled).Member("isGlobal", c.IsGlobal).Member("maxDays", c.MaxDays);
  w.Key("devices").BeginArray();
  for (const auto& d : c.Devices) w.BeginObject().Member("deviceName", d.DeviceName).Member("maxDays", d.MaxDays).EndObject();
  w.EndArray();
  w.Member("excludeDevices", c.ExcludeDevices);
  const AdvanceSettings& a = c.Advance;
  w.Key("advanceSettings").BeginObject();
  config::WriteMember(w, "flushInterval", a.FlushInterval);
  config::WriteMember(w, "syncInterval", a.SyncInterval);
  w.Member("syncRecordCount", a.SyncRecordCount);
  config::WriteMember(w, "jitterWindow", a.JitterWindow);
  w.Member("compressionEnabled", a.CompressionEnabled);
  config::WriteMember(w, "compressionAge", a.CompressionAge);
  w.Member("cacheEnabled", a.CacheEnabled);
  config::WriteMember(w, "cacheWindowDuration", a.CacheWindowDuration);
  w.Member("cacheRetentionHours", a.CacheRetentionHours);
  w.EndObject().EndObject();
  (void)w.Finish();  // texts, Booleans and integers only: cannot fail
  return out;
}

// Errors take two ways: the binder collects its own, and the returned status carries the first
// duration that failed. A caller must check both. Binding goes on after a bad duration, so `c` may
// be partly changed when an error comes back.
base::Status BindHistoryConfig(json::Binder& b, HistoryConfig* c) {
  base::Status durations;
  auto duration = [&durations](const json::Binder& a, std::string_view key, HistoryDuration* out) {
    auto st = config::BindMember(a, key, out);
    if (!st && durations) durations = st;
  };
  b.Field("isEnabled", &c->IsEnabled).Field("isGlobal", &c->IsGlobal).Field("maxDays", &c->MaxDays);
  // A list given replaces the whole list with fresh entries; one of another kind is reported and the
  // list kept.
  if (const nlohmann::json* devs = b.Find("devices"); devs != nullptr && (devs->is_array() || devs->is_null())) {
    // Starts empty, so no entry of the old list can survive. When the key is absent, neither
    // branch runs and the old list stays.
    std::vector<DeviceRetention> fresh;
    b.Records<DeviceRetention>(
        "devices", &fresh,
        [](json::Binder& e, DeviceRetention& d) { e.Field("deviceName", &d.DeviceName).Field("maxDays", &d.MaxDays); },
        "DeviceRetention");
    c->Devices = std::move(fresh);
  } else if (devs != nullptr) {
    // Called only so that the binder records the wrong kind; the list itself is thrown away.
    std::vector<DeviceRetention> ignored;
    b.Records<DeviceRetention>("devices", &ignored, [](json::Binder&, DeviceRetention&) {}, "DeviceRetention");
  }
  b.Field("excludeDevices", &c->ExcludeDevices);
  AdvanceSettings& adv = c->Advance;
  b.Object(
      "advanceSettings",
      [&](json::Binder& a) {
        duration(a, "flushInterval", &adv.FlushInterval);
        duration(a, "syncInterval", &adv.SyncInterval);
        a.Field("syncRecordCount", &adv.SyncRecordCount);
        duration(a, "jitterWindow", &adv.JitterWindow);
        a.Field("compressionEnabled", &adv.CompressionEnabled);
        duration(a, "compressionAge", &adv.CompressionAge);
        a.Field("cacheEnabled", &adv.CacheEnabled);
        duration(a, "cacheWindowDuration", &adv.CacheWindowDuration);
        a.Field("cacheRetentionHours", &adv.CacheRetentionHours);
      },
      "AdvanceSettings");
  return durations;
}

// Takes the system sources out of the device list and returns those whose maxDays differs from the
// enforced one. If "sys" is held at 7 days, a user entry with 7 disappears silently, one with 30
// is returned for logging, and neither remains in the config.
std::vector<DeviceRetention> stripSystemSourcesFromConfig(
    HistoryConfig* c, const std::map<std::string, SourceConfig, std::less<>>& system_sources) {
  std::vector<DeviceRetention> differing;
  std::vector<DeviceRetention> kept;
  kept.reserve(c->Devices.size());
  for (auto& d : c->Devices) {
    auto it = system_sources.find(d.DeviceName);
    if (it == system_sources.end()) {
      kept.push_back(std::move(d));
    } else if (d.MaxDays != it->second.MaxDays) {
      differing.push_back(std::move(d));
    }
  }
  c->Devices = std::move(kept);
  return differing;
}

// The caller must hold mu_ exclusively. The maps are rebuilt from nothing, so devices gone from
// the record lose their old entries. Setting currentConfig_ is also what makes GetConfig stop
// reading the database.
void Adapter::installFiltersLocked(const HistoryConfig& c) {
  currentConfig_ = c;
  isEnabled_ = c.IsEnabled;
  isGlobal_ = c.IsGlobal;
  excludeDevices_.clear();
  excludeDevices_.insert(c.ExcludeDevices.begin(), c.ExcludeDevices.end());
  sources_.clear();
  for (const auto& d : c.Devices) sources_.try_emplace(d.DeviceName, SourceConfig{d.MaxDays});  // first wins
}

base::Status Adapter::applyConfig(HistoryConfig c, bool filters_only) {
  // Held to the end, the save included, so two concurrent changes cannot leave memory, store and
  // database with different records.
  std::unique_lock lock(mu_);
  if (!systemSources_.empty()) {
    for (const auto& d : stripSystemSourcesFromConfig(&c, systemSources_)) {
      // The lookup in the arguments cannot miss, because only devices found in systemSources_ are
      // returned by the strip.
      rlog::Trace(5, kSetTag, "Ignoring user-supplied maxDays={} for system source {} (enforced={})", d.MaxDays,
                  platform::text::Quote(d.DeviceName), systemSources_.find(d.DeviceName)->second.MaxDays);
    }
  }
  AdvanceSettings& a = c.Advance;
  // The sync interval is raised to at least the flush interval: flush 10 s with sync 5 s becomes
  // sync 10 s. The raised value is what gets installed and saved.
  if (a.SyncInterval < a.FlushInterval) a.SyncInterval = a.FlushInterval;
  // Leaves before the checks, the store update and the save, so only the adapter's own view of the
  // settings changes.
  if (filters_only) {
    installFiltersLocked(c);
    return base::Ok();
  }

  // Every store setting the record leads to, checked before anything changes.
  std::map<std::string, SourceConfig, std::less<>> sources;
  // The first of two equal device names wins, as in installFiltersLocked, so store and filters use
  // the same limit.
  for (const auto& d : c.Devices) sources.try_emplace(d.DeviceName, SourceConfig{d.MaxDays});
  config::RuntimeConfigUpdate per_source = sourcesUpdateLocked(c.IsGlobal, sources);
  config::DiskConfigUpdate disk;
  disk.FlushInterval = a.FlushInterval;
  disk.SyncInterval = a.SyncInterval;
  disk.SyncRecordCount = a.SyncRecordCount;
  disk.JitterWindow = a.JitterWindow;
  disk.CompressionEnabled = a.CompressionEnabled;
  disk.CompressionAge = a.CompressionAge;
  // A negative number of days becomes a zero duration; 30 becomes 720 hours.
  disk.RetentionDefault = c.MaxDays >= 0 ? DaysToDuration(c.MaxDays) : base::Duration();
  config::CacheConfigUpdate cache;
  cache.Enabled = a.CacheEnabled;
  cache.L2WindowDuration = a.CacheWindowDuration;
  cache.L3RetentionHours = a.CacheRetentionHours;
  config::RuntimeConfigUpdate settings{.Disk = std::move(disk), .Cache = std::move(cache)};

  auto refused = [](const base::Error& e) {
    rlog::Error(kSetTag, "Failed to update storage config: {}", e.Text());
    return base::Fail(base::Error("failed to update storage config: " + e.Text(), e));
  };
  // Both updates are checked before the first change, so a refusal here leaves the adapter's
  // current config as it was. InitConfig depends on that.
  if (auto st = settings.Validate(); !st) return refused(st.error());
  if (auto st = per_source.Validate(); !st) return refused(st.error());

  installFiltersLocked(c);
  if (auto st = store_->UpdateConfig(&per_source); !st) return refused(st.error());
  if (auto st = store_->UpdateConfig(&settings); !st) return refused(st.error());
  // Comes last, so a record that the store refuses is not written to the database.
  if (auto st = save(c); !st) {
    rlog::Error(kSetTag, "Failed to persist config: {}", st.error().Text());
    return base::Fail(base::Error("failed to persist config: " + st.error().Text(), st.error()));
  }
  return base::Ok();
}

void InitConfig() {
  // Starts with the defaults. They are saved when no record exists, and they fill in whatever a
  // failed load did not supply.
  HistoryConfig c;
  if (auto st = load(&c); !st) {
    if (st.error().Is(kvdb::ErrNotFound)) {
      if (auto saved = save(c); !saved) {
        rlog::Error("datastore.InitConfig", "Failed to persist default config: {}", saved.error().Text());
      }
    } else {
      rlog::Error("datastore.InitConfig", "Failed to load config: {}", st.error().Text());
    }
  }
  auto adapter = ActiveAdapter();
  if (!adapter) return;
  // Passes a copy, because the second attempt still needs the record. An empty current config
  // after a failure means that the settings were turned down before being installed.
  if (auto st = adapter->applyConfig(c, false); !st && !adapter->currentConfig()) {
    // The store refused the stored settings: run with its own, but keep the record's choice of sources.
    (void)adapter->applyConfig(std::move(c), true);
  }
}

// Prefers the adapter's config in force. Without an adapter, or before one has accepted a config,
// the stored record is read over the defaults, and a failed load leaves the defaults where nothing
// was bound.
HistoryConfig GetConfig() {
  if (auto adapter = ActiveAdapter()) {
    if (auto c = adapter->currentConfig()) return std::move(*c);
  }
  HistoryConfig c;
  (void)load(&c);
  return c;
}

base::Status SetConfig(HistoryConfig c) {
  auto adapter = ActiveAdapter();
  if (!adapter) return base::Ok();
  return adapter->applyConfig(std::move(c), false);
}

}  // namespace vaxo::datastore
