// The history settings: whether values are stored at all, for every device or only listed ones, how
// long they are kept (in general and per device), which devices are left out, and how the time-series
// store writes, compresses and caches. One record, HistoryConfig, kept in the database node "datastore"
// (bucket "datastore", key "config") and applied to the package-wide storage adapter (adapter.h) and to
// the store's run-time settings.
//
// A change is all or nothing: SetConfig first builds and checks every store setting the record leads
// to, and only when all of them pass saves the record and puts it in force. A refused record changes
// nothing, neither in memory nor in the database.
//
// Every function is safe to call from any thread; changes are serialised by the adapter's lock.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tsmem/pkg/config/config.h"

namespace vaxo::platform::json {
class Binder;
}

namespace vaxo::datastore {

namespace base = platform::base;
using HistoryDuration = tsmem::pkg::config::Duration;

// The retention of one source registered by another component, in days.
struct SourceConfig {
  int64_t MaxDays = 0;
};

// One listed device: its name and retention in days (0: kept for ever; below 0: the default applies).
struct DeviceRetention {
  std::string DeviceName;
  int64_t MaxDays = 0;

  bool operator==(const DeviceRetention&) const = default;
};

// The store's own settings. Durations are written as short texts ("100ms", "2h").
struct AdvanceSettings {
  HistoryDuration FlushInterval = base::Duration::Milliseconds(100);
  HistoryDuration SyncInterval = base::Duration::Milliseconds(500);
  int64_t SyncRecordCount = 500;
  HistoryDuration JitterWindow = base::Duration::Seconds(5);
  bool CompressionEnabled = true;
  HistoryDuration CompressionAge = base::Duration::Hours(2);
  bool CacheEnabled = true;
  HistoryDuration CacheWindowDuration = base::Duration::Hours(1);
  int64_t CacheRetentionHours = 24;

  bool operator==(const AdvanceSettings&) const = default;
};

// The record. A default-made record holds the defaults a fresh database receives.
// JSON keys, in this order: "isEnabled", "isGlobal", "maxDays", "devices" ({"deviceName", "maxDays"}),
// "excludeDevices", "advanceSettings" ("flushInterval", "syncInterval", "syncRecordCount",
// "jitterWindow", "compressionEnabled", "compressionAge", "cacheEnabled", "cacheWindowDuration",
// "cacheRetentionHours").
struct HistoryConfig {
  bool IsEnabled = true;
  bool IsGlobal = true;
  int64_t MaxDays = 7;  // default retention in days; 0 or less: never expire
  std::vector<DeviceRetention> Devices;
  std::vector<std::string> ExcludeDevices;
  AdvanceSettings Advance;

  bool operator==(const HistoryConfig&) const = default;
};

// The record as compact JSON (lists written as [] when empty). Never fails.
std::string ToJSON(const HistoryConfig& c);

// Binds a JSON object onto `c` by the system's lenient rules: absent keys keep their values, a list
// present in the object replaces the whole list (null empties it). Type errors are recorded in the
// binder; a duration that cannot be read is returned (binding of the other members goes on). The
// binder belongs to the caller.
base::Status BindHistoryConfig(platform::json::Binder& b, HistoryConfig* c);

// Loads the record from the database (storing the defaults when none is stored) and applies it to the
// package-wide adapter. Called by NewAdapter; failures are logged, never returned.
void InitConfig();

// The settings in force: the adapter's current record while an adapter holds one, else the defaults
// overlaid with the stored record (read failures ignored). The result is a copy.
HistoryConfig GetConfig();

// Applies `c` to the package-wide adapter and the store, and saves it. Before anything changes, system
// sources are dropped from the device list and a sync interval shorter than the flush interval is
// raised to it; then every store setting is checked. Errors, each leaving everything as it was:
//   "failed to update storage config: <the store's validation message>"
//   "failed to persist config: <the database's message>"
// Without an adapter nothing happens and the result is success.
base::Status SetConfig(HistoryConfig c);

// Removes from `c`'s device list every entry named in `system_sources`, keeping the order of the rest.
// Returns the removed entries whose days differ from the enforced ones (for the caller to report).
std::vector<DeviceRetention> stripSystemSourcesFromConfig(HistoryConfig* c,
                                                          const std::map<std::string, SourceConfig, std::less<>>& system_sources);

// Days as a span for the store: days times 24 hours, held at the largest span when that overflows.
base::Duration DaysToDuration(int64_t days);

}  // namespace vaxo::datastore
