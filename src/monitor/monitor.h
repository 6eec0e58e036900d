// The registry of network monitors. One process-wide registry holds every live monitor by identifier and
// stores each as a MonitorRec in the database node "Monitor" (MessagePack records, bucket "MonitorRec").
// On a new database Initialize creates the default ping monitor "DefaultPinger"; on every other start it
// loads and starts the stored monitors. Every change to a monitor or one of its targets goes through
// here: the monitor applies it, then its whole configuration is written back to the store.
//
// Callers: the start sequence (Initialize) and the REST handlers (handlers.h). The only monitor type is 1,
// the ping monitor (monitor/pinger).
//
// Errors read as "<context>: <inner>" when wrapped ("Save DB failed: Error adding monitor").
//
// Thread safety: every function may be called from any thread; the cache has its own reader-writer lock
// and each store change runs in its own transaction. The REST handlers additionally serialise changes.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "monitor/intf/intf.h"
#include "monitor/pinger/pinger.h"
#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::monitor {

// Fixed error texts.
inline constexpr std::string_view kErrNotFound = "Monitor not found";
inline constexpr std::string_view kErrAdd = "Error adding monitor";
inline constexpr std::string_view kErrUpdate = "Error updating monitor";
inline constexpr std::string_view kErrInvalidType = "Invalid type provided";

// The configuration text of the default ping monitor, stored as it stands.
inline constexpr std::string_view kDefaultPingerConfig =
    R"({"controller":{"status":true,"options":{"type":3,"at":"","duration":3,"unit":2,"readTimeout":10,)"
    R"("numPackets":5,"maxPercentageLoss":50,"MaxRTT":20.0}}})";
inline constexpr std::string_view kDefaultPingerName = "DefaultPinger";

// One stored monitor (key ID).
struct MonitorRec {
  std::string ID;
  std::string Name;
  int Type = 0;
  bool IsEnable = false;
  std::string Config;  // the monitor's configuration text

  static const platform::kvdb::Schema<MonitorRec>& RecordSchema();
};

using MonitorCache = std::map<std::string, std::shared_ptr<MonitorIntf>>;

// Opens the store, then creates the default monitor (new database) or loads and starts the stored ones,
// whose pings use `pings`. Monitors of an earlier run in this process are stopped first. Errors are
// logged here too.
Status Initialize(bool newDB, pinger::Deps pings = {});

// A new monitor of `type` (1: the ping monitor, initialised), or nullptr for any other type.
std::shared_ptr<MonitorIntf> NewMonitor(int type);

Result<std::string> AddMonitor(const std::string& name, int type, bool isEnable, const std::string& config);
Result<std::shared_ptr<MonitorIntf>> GetMonitor(const std::string& id);
// Applies the monitor's own settings, stores them and restarts the monitor. `type` is not used.
Status UpdateMonitor(const std::string& id, const std::string& name, int type, bool isEnable,
                     const std::string& config);
// Rewrites the stored record (the stored type stays).
Status UpdateMonitorStore(const std::string& id, const std::string& name, int type, bool isEnable,
                          const std::string& config);

// Target operations: the monitor applies the change, then the registry stores its configuration (the
// change stays applied in memory when storing fails).
Result<std::string> AddTarget(const std::string& monid, bool enabled, const std::string& name,
                              const std::string& options);
Status DelTarget(const std::string& monid, const std::string& tgtid);
Result<std::string> GetTarget(const std::string& monid, const std::string& tgtid);
Status UpdateTarget(const std::string& monid, const std::string& tgtid, bool enabled, const std::string& name,
                    const std::string& options);
// On a failure *out holds the targets gathered before it.
Status ListTargets(const std::string& monid, std::vector<std::string>* out);
Status EnableTarget(const std::string& monid, const std::string& tgtid);
Status DisableTarget(const std::string& monid, const std::string& tgtid);

// The monitor that GET /v1/monitor shows.
std::string CurrentMonitorID();

// Stops every monitor, ends the pings under way and joins their threads (pinger::StopPings), lets go of
// what the pings used, and empties the registry (the store is let go): the stop sequence, before the
// database closes.
void Shutdown();

}  // namespace vaxo::monitor
