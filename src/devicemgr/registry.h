// The device registry: every device that has sent data or that a user has set up, one DeviceRecord per
// device identifier, with its activity time-out.
//
// A device appears when its first message passes the normaliser (discovered: enabled, unregistered, in
// memory only). A device that a user creates or saves is registered: stored in the database node
// "devicemgr" and loaded again at the next start. A device with a time-out above zero that sends nothing
// for that long produces a data message {"Timedout": true}, which Options::publish_timeout takes; a
// silent device is reported between its time-out and its time-out plus the 10-second sweep period after
// its last message, and again after each further period.
//
// Start-up makes one Registry, owns it and hands it to what uses it (the normaliser, the data cache's
// metric interface, the device routes, the rule actions); tests make their own. A registry that is not
// opened yet finds nothing and registers nothing.
//
// Thread safety: every member may be called from any thread once Open has returned. Lock order: the
// registry's table, then one record's lock, then the time-out table; nobody takes the registry's table
// while holding a record's lock, nor two records' locks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devicemgr/admin.h"
#include "devicemgr/record.h"
#include "devicemgr/timeouts.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/clock.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::devicemgr {

// ---- What the registry and its users are handed -----------------------------------------------------

// Normalises one message in place (the normaliser's Process).
using ProcessMessageFunc = std::function<Status(msg::Msg* m)>;
// Applies a known device's per-metric settings to a data table (the normaliser's ProcessMetrics).
using ProcessMetricsFunc = std::function<Status(std::string_view device, msg::ValueTable& data)>;
// The latest cached value of a metric path and its time, or nothing (the data cache's Get).
struct LatestValue {
  platform::base::Value value;
  platform::base::Time time;
};
using ReadLatestFunc = std::function<std::optional<LatestValue>(const std::string& path)>;
// Takes the message of an expired activity time-out: normalises it and hands it to the rules engine,
// blocking while that queue is full. `stop` is requested when the registry goes (restart), so a blocked
// hand-off can give up and let the message go back to the pool.
using PublishTimeoutFunc = std::function<void(msg::MsgPtr m, std::stop_token stop)>;

// ---- The registry -------------------------------------------------------------------------------------

// What the registry uses, handed to it when it opens; it keeps them until it goes.
struct Options {
  // The database whose node "devicemgr" holds the registered devices (start-up's is the process's
  // database file). Required.
  std::shared_ptr<platform::kvdb::DB> db;
  // Tells the time of records and drives the activity time-outs; the system clock when null.
  std::shared_ptr<platform::chan::Clock> clock;
  // Takes the messages of expired activity time-outs; none: a time-out produces nothing.
  PublishTimeoutFunc publish_timeout;
};

class Registry {
 public:
  // An empty registry, not opened: every lookup finds nothing and RegisterDevice fails until Open.
  Registry();
  // Ends the activity time-out sweep, waiting for a hand-off in progress (its stop token is requested).
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Opens the registry (once, before it is handed on): opens the node "devicemgr" of `options.db`, loads
  // the registered records (last errors cleared, expressions compiled, time-outs armed for enabled devices
  // with a time-out), deletes stored records that are not registered, rewrites the export file and starts
  // the time-out sweep. When the stored records cannot be read the registry starts empty. Fails only when
  // there is no database or the node cannot be prepared; the registry then stays unopened.
  Status Open(Options options);

  // The registry clock's current time (the system clock's before Open).
  platform::base::Time Now() const;

  // The record of `device_id`, made when unknown: a new id, the derived alias, enabled, unregistered, no
  // metrics, created and updated now; kept in memory only. When two callers register one identifier at
  // the same moment, both get the same record. Fails before Open.
  Result<std::shared_ptr<DeviceRecord>> RegisterDevice(std::string_view device_id);

  // Adds a discovered metric to `rec` (the caller holds its write lock): alias = the derived alias of
  // `name`, type = `type`, all else empty. A name that is configured already is left alone. A registered
  // record is then written to the database, and that write's failure returned (the metric stays
  // configured in memory).
  Status RegisterMetricForRecord(DeviceRecord& rec, std::string_view name, std::string_view type);

  // Records activity of the device with identifier `device_id` (no alias lookup; unknown ones are
  // ignored): stores the seconds in its live last-seen counter and, when it is enabled with a time-out,
  // re-arms it.
  void UpdateLastSeen(std::string_view device_id, int64_t unix_seconds);

  // The record of exactly this identifier, or nullptr.
  std::shared_ptr<DeviceRecord> GetDevice(std::string_view device_id) const;

  // The record whose identifier is `name`, else one whose alias is `name` (exact; which one is unspecified
  // when several share it), or nullptr.
  std::shared_ptr<DeviceRecord> GetDeviceByIDOrAlias(std::string_view name) const;

  // GetDeviceByIDOrAlias, then, when one is found, UpdateLastSeen of it at the registry clock's Now: what
  // the data path does for each message, with one look at the registry instead of three.
  std::shared_ptr<DeviceRecord> FindAndMarkSeen(std::string_view name);

  // ---- Listings (admin.h tells what they answer) ----

  Result<std::vector<MetricRow>> ListMetrics(std::string_view search, std::string_view type, int64_t limit,
                                             std::span<const std::string> exclusions = {}) const;
  Result<NodeListing> ListNodes(bool refresh) const;
  Status SerializeDevices() const;

  // ---- What the package's routes work with ----

  int64_t NowUnix() const { return Now().UnixSec(); }
  // Whether Open succeeded: the routes answer "device manager not initialized" until then.
  bool Opened() const { return node_.has_value(); }
  // The database node "devicemgr" (once opened).
  const platform::kvdb::Node& Node() const { return *node_; }
  // Inserts `rec` under its DeviceID unless a record is there; returns the record that is there now and
  // whether it is `rec`.
  std::pair<std::shared_ptr<DeviceRecord>, bool> LoadOrStore(std::shared_ptr<DeviceRecord> rec);
  // Removes and returns the record of `device_id`, or nullptr.
  std::shared_ptr<DeviceRecord> Remove(std::string_view device_id);
  // Every record, in no particular order.
  std::vector<std::shared_ptr<DeviceRecord>> All() const;
  // Arms the time-out of `rec` when it is enabled with a time-out above zero, else removes any armed one.
  // The caller holds the record's lock.
  void ApplyTimeout(const DeviceRecord& rec);
  void RemoveTimeout(const std::string& device_id);
  bool TimeoutArmed(const std::string& device_id) const;
  // Sweeps completed so far (tests: lets a caller wait for the sweep of a tick).
  uint64_t TimeoutSweeps() const;
  // Writes a record to the node (insert or replace by id). The caller holds the record's lock.
  Status Store(DeviceRecord& rec) const;

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };

  std::shared_ptr<DeviceRecord> find(std::string_view device_id) const;
  std::shared_ptr<DeviceRecord> findByAlias(std::string_view alias) const;
  std::shared_ptr<DeviceRecord> findByIDOrAlias(std::string_view name) const;
  void markSeen(DeviceRecord& rec, int64_t unix_seconds);
  // Puts `rec` under its DeviceID, replacing any entry (loading at Open).
  void put(std::shared_ptr<DeviceRecord> rec);
  void handleTimeoutEviction(const std::string& device_id, std::stop_token stop);

  Options options_;
  std::shared_ptr<platform::chan::Clock> clock_;
  std::optional<platform::kvdb::Node> node_;  // set by Open
  mutable std::shared_mutex mu_;  // guards devices_
  std::unordered_map<std::string, std::shared_ptr<DeviceRecord>, StringHash, std::equal_to<>> devices_;
  mutable std::mutex serialize_mu_;  // one rewrite of the export file at a time
  std::unique_ptr<internal::TimeoutCache> timeouts_;  // last: its sweep stops before the members above go
};

}  // namespace vaxo::devicemgr
