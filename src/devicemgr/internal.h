// The registry object behind the package's functions. Internal to devicemgr.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "devicemgr/record.h"
#include "devicemgr/registry.h"
#include "devicemgr/timeouts.h"
#include "platform/chan/clock.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::devicemgr::internal {

// The rules every created or saved device body must pass (other keys are allowed), embedded from
// device.schema.json.
std::string_view DeviceSchema();

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

class Registry {
 public:
  // `options.clock` is set.
  Registry(Options options, platform::kvdb::Node node)
      : options_(std::move(options)), clock_(options_.clock), node_(std::move(node)) {}
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  platform::chan::Clock& Clock() const { return *clock_; }
  int64_t NowUnix() const { return clock_->Now().UnixSec(); }
  const platform::kvdb::Node& Node() const { return node_; }
  // The latest cached value of `path` (Options::read_latest), or nothing.
  std::optional<LatestValue> ReadLatest(const std::string& path) const {
    return options_.read_latest ? options_.read_latest(path) : std::nullopt;
  }

  // Starts the activity time-out sweep; `self` is this registry (the sweep holds it only while it runs
  // a callback).
  void StartTimeouts(const std::shared_ptr<Registry>& self);

  std::shared_ptr<DeviceRecord> Find(std::string_view device_id) const;
  std::shared_ptr<DeviceRecord> FindByAlias(std::string_view alias) const;
  // Inserts `rec` under its DeviceID unless a record is there; returns the record that is there now and
  // whether it is `rec`.
  std::pair<std::shared_ptr<DeviceRecord>, bool> LoadOrStore(std::shared_ptr<DeviceRecord> rec);
  // Puts `rec` under its DeviceID, replacing any entry (loading at start).
  void Put(std::shared_ptr<DeviceRecord> rec);
  // Removes and returns the record of `device_id`, or nullptr.
  std::shared_ptr<DeviceRecord> Remove(std::string_view device_id);
  // Every record, in no particular order.
  std::vector<std::shared_ptr<DeviceRecord>> All() const;

  // Arms the time-out of `rec` when it is enabled with a time-out above zero, else removes any armed one.
  // The caller holds the record's lock.
  void ApplyTimeout(const DeviceRecord& rec);
  void RemoveTimeout(const std::string& device_id);
  bool TimeoutArmed(const std::string& device_id) const;
  uint64_t TimeoutSweeps() const;

  // Writes a record to the node (insert or replace by id). The caller holds the record's lock.
  platform::base::Status Store(DeviceRecord& rec) const;

 private:
  void handleTimeoutEviction(const std::string& device_id, std::stop_token stop);

  const Options options_;
  std::shared_ptr<platform::chan::Clock> clock_;
  platform::kvdb::Node node_;
  mutable std::shared_mutex mu_;  // guards devices_
  std::unordered_map<std::string, std::shared_ptr<DeviceRecord>, StringHash, std::equal_to<>> devices_;
  std::unique_ptr<TimeoutCache> timeouts_;  // last: its sweep stops before the members above go
};

// The process-wide registry, or nullptr before Initialize.
std::shared_ptr<Registry> Current();

}  // namespace vaxo::devicemgr::internal
