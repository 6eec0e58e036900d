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
// There is one registry per process, made by Initialize; a later Initialize (an in-process restart)
// replaces it and stops the previous one's sweep. Before Initialize every lookup finds nothing.
//
// Thread safety: every function may be called from any thread. Lock order: the registry's table, then
// one record's lock, then the time-out table; nobody takes the registry's table while holding a record's
// lock, nor two records' locks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "devicemgr/record.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/clock.h"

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

// What the registry uses, handed to it when it is made (Initialize); it keeps them until it goes.
struct Options {
  // Tells the time of records and drives the activity time-outs; the system clock when null.
  std::shared_ptr<platform::chan::Clock> clock;
  // Takes the messages of expired activity time-outs; none: a time-out produces nothing.
  PublishTimeoutFunc publish_timeout;
  // The latest cached value of a metric path, for the metric list of the nodes' route; none: no values.
  ReadLatestFunc read_latest;
};

// Makes the registry (start-up; `new_database` changes nothing): opens the database node "devicemgr",
// loads the registered records (last errors cleared, expressions compiled, time-outs armed for enabled
// devices with a time-out), deletes stored records that are not registered, and rewrites the export file.
// When the stored records cannot be read the registry starts empty. Fails only when there is no database
// or the node cannot be prepared; the previous registry, if any, then stays in place.
Status Initialize(bool new_database, Options options = {});

// The stop sequence: drops the process's registry, which ends its activity time-out sweep (once no caller
// holds the registry any more). Until the next Initialize the package's functions find no registry.
void Stop();

// The registry clock's current time (the system clock's before Initialize).
platform::base::Time Now();

// The record of `device_id`, made when unknown: a new id, the derived alias, enabled, unregistered, no
// metrics, created and updated now; kept in memory only. When two callers register one identifier at the
// same moment, both get the same record. Fails before Initialize.
Result<std::shared_ptr<DeviceRecord>> RegisterDevice(std::string_view device_id);

// Adds a discovered metric to `rec` (the caller holds its write lock): alias = the derived alias of
// `name`, type = `type`, all else empty. A name that is configured already is left alone. A registered
// record is then written to the database, and that write's failure returned (the metric stays configured
// in memory).
Status RegisterMetricForRecord(DeviceRecord& rec, std::string_view name, std::string_view type);

// Records activity of the device with identifier `device_id` (no alias lookup; unknown ones are ignored):
// stores the seconds in its live last-seen counter and, when it is enabled with a time-out, re-arms it.
void UpdateLastSeen(std::string_view device_id, int64_t unix_seconds);

// The record of exactly this identifier, or nullptr.
std::shared_ptr<DeviceRecord> GetDevice(std::string_view device_id);

// The record whose identifier is `name`, else one whose alias is `name` (exact; which one is unspecified
// when several share it), or nullptr.
std::shared_ptr<DeviceRecord> GetDeviceByIDOrAlias(std::string_view name);

// GetDeviceByIDOrAlias, then, when one is found, UpdateLastSeen of it at the registry clock's Now: what
// the data path does for each message, with one look at the registry instead of three.
std::shared_ptr<DeviceRecord> FindAndMarkSeen(std::string_view name);

}  // namespace vaxo::devicemgr
