/*
 * Keeps the table of known devices in memory, backed by a database node for the registered ones,
 * and watches each for silence. Open must come first: it prepares the node, creates the time-out
 * sweep and loads the stored records. After that, activity goes through markSeen, which updates
 * the live counter and re-arms the time-out, while an expired time-out comes back through
 * handleTimeoutEviction, which publishes a message and arms it again. The table lock is released
 * before a found record is used, and shared pointers keep that record alive even if it is removed
 * meanwhile.
 */
#include "devicemgr/registry.h"

#include <mutex>

#include "devicemgr/admin.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"

namespace vaxo::devicemgr {

namespace base = platform::base;
namespace chan = platform::chan;
namespace kvdb = platform::kvdb;

namespace {

// The activity time-outs' sweep: a wake-up every 10 s (on the background pool) whether any time-out
// is armed or not; arming one from the data path then costs only an entry in a map.
constexpr auto kSweepPeriod = base::Duration::Seconds(10);
constexpr std::string_view kNodeName = "devicemgr";

}  // namespace

// The system clock is not owned here, so the shared pointer gets a deleter that does nothing.
Registry::Registry() : clock_(std::shared_ptr<chan::Clock>(&chan::SystemClock(), [](chan::Clock*) {})) {}

Registry::~Registry() {
  // The sweep ends first: a hand-off in progress gives up, and no callback reaches the members below.
  timeouts_.reset();
}

Status Registry::Open(Options options) {
  rlog::Trace(4, "devicemgr.Initialize", "Initializing device manager");
  // node_ is set only after Init succeeds, so it marks a finished preparation: a second Open is
  // refused, while one that failed earlier may be tried again.
  if (node_) return base::Fail("devicemgr: device manager already initialized");
  if (!options.db) return base::Fail(kvdb::ErrClosed);
  auto node = options.db->From(kNodeName);
  if (!node) return std::unexpected(node.error());
  if (auto st = node->Init<DeviceRecord>(); !st) return st;
  if (options.clock) clock_ = options.clock;
  options_ = std::move(options);
  node_ = *node;
  // The callback captures this, which relies on the registry staying at one address; its copy
  // operations are deleted.
  timeouts_ = std::make_unique<internal::TimeoutCache>(
      clock_, kSweepPeriod,
      [this](const std::string& key, std::stop_token stop) { handleTimeoutEviction(key, std::move(stop)); });

  std::vector<DeviceRecord> stored;
  // Clearing also drops rows read before the failure, so the loop below neither loads nor deletes
  // anything in that case.
  if (auto st = node_->All(&stored); !st) stored.clear();
  for (auto& s : stored) {
    s.LastError.clear();
    if (!s.IsRegistered) {
      (void)node_->Delete<DeviceRecord>(s.ID);
      continue;
    }
    auto rec = std::make_shared<DeviceRecord>(s);
    // Compiled before put, so no other thread can find the record while its expressions lack their
    // programs.
    rec->CompileAll();
    put(rec);
    // ApplyTimeout reads fields the record's lock guards. The lock is taken after put has released
    // the table, which keeps to the lock order.
    std::shared_lock lock(rec->GetLock());
    ApplyTimeout(*rec);
  }
  (void)SerializeDevices();
  return base::Ok();
}

base::Time Registry::Now() const { return clock_->Now(); }

std::shared_ptr<DeviceRecord> Registry::find(std::string_view device_id) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceRecord> Registry::findByAlias(std::string_view alias) const {
  std::shared_lock lock(mu_);
  // A linear scan that locks one record at a time under the table's lock. The caller must hold no
  // record's lock, or the lock order is broken.
  for (const auto& [id, rec] : devices_) {
    std::shared_lock rlock(rec->GetLock());
    if (rec->Alias == alias) return rec;
  }
  return nullptr;
}

std::shared_ptr<DeviceRecord> Registry::findByIDOrAlias(std::string_view name) const {
  // An identifier wins over another device's equal alias, and the scan over aliases runs only when
  // this lookup misses.
  if (auto rec = find(name)) return rec;
  return findByAlias(name);
}

std::pair<std::shared_ptr<DeviceRecord>, bool> Registry::LoadOrStore(std::shared_ptr<DeviceRecord> rec) {
  std::unique_lock lock(mu_);
  // try_emplace leaves an existing entry untouched, so the first caller's record stays and a later
  // caller gets that one with false.
  auto [it, inserted] = devices_.try_emplace(rec->DeviceID, rec);
  return {it->second, inserted};
}

void Registry::put(std::shared_ptr<DeviceRecord> rec) {
  std::unique_lock lock(mu_);
  std::string key = rec->DeviceID;
  devices_[std::move(key)] = std::move(rec);
}

// Touches the table alone: an armed time-out stays until RemoveTimeout, and if it expires first,
// handleTimeoutEviction finds no record and returns without arming it again.
std::shared_ptr<DeviceRecord> Registry::Remove(std::string_view device_id) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return nullptr;
  auto rec = std::move(it->second);
  devices_.erase(it);
  return rec;
}

// Returns a snapshot of pointers, so callers can lock records one by one without holding the
// table's lock.
std::vector<std::shared_ptr<DeviceRecord>> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<DeviceRecord>> out;
  out.reserve(devices_.size());
  for (const auto& [id, rec] : devices_) out.push_back(rec);
  return out;
}

// With a Timeout of 60 and a sweep every 10 seconds, silence is reported 60 to 70 seconds after
// the last activity. Before Open there is no time-out table and the call does nothing.
void Registry::ApplyTimeout(const DeviceRecord& rec) {
  if (!timeouts_) return;
  if (rec.IsEnabled && rec.Timeout > 0) {
    timeouts_->Arm(rec.DeviceID, base::Duration::Seconds(rec.Timeout));
  } else {
    timeouts_->Remove(rec.DeviceID);
  }
}

void Registry::RemoveTimeout(const std::string& device_id) {
  if (timeouts_) timeouts_->Remove(device_id);
}

bool Registry::TimeoutArmed(const std::string& device_id) const { return timeouts_ && timeouts_->Armed(device_id); }

uint64_t Registry::TimeoutSweeps() const { return timeouts_ ? timeouts_->Sweeps() : 0; }

base::Status Registry::Store(DeviceRecord& rec) const {
  if (!node_) return base::Fail("devicemgr: device manager not initialized");
  return node_->Save(rec);
}

void Registry::handleTimeoutEviction(const std::string& device_id, std::stop_token stop) {
  if (!options_.publish_timeout) return;
  auto rec = find(device_id);
  if (!rec) return;
  int64_t timeout = 0;
  {
    std::shared_lock lock(rec->GetLock());
    if (!rec->IsEnabled || rec->Timeout <= 0) return;
    // Copied out so that the record's lock is free during publish_timeout, which may block for
    // long and whose normalising may need that same lock.
    timeout = rec->Timeout;
  }
  rlog::Trace(4, "devicemgr.handleTimeoutEviction", "Device {} timed out", device_id);
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcRuleAction;  // 10: the registry's activity time-out
  m->SetCtx(msg::kCtxDeviceID, device_id);
  m->SetCtx(msg::kCtxTimestamp, clock_->Now().UTC());
  m->SetCtx(msg::kCtxDataCollectorName, "System");
  m->DataMap[std::string(kTimedout)] = true;
  options_.publish_timeout(std::move(m), stop);
  // Arming again is what makes a device that stays silent be reported repeatedly; the early
  // returns above end that cycle.
  if (timeouts_) timeouts_->Arm(device_id, base::Duration::Seconds(timeout));
}

Result<std::shared_ptr<DeviceRecord>> Registry::RegisterDevice(std::string_view device_id) {
  if (!node_) return base::Fail("devicemgr: device manager not initialized");
  if (auto rec = find(device_id)) return rec;
  auto rec = std::make_shared<DeviceRecord>();
  rec->ID = platform::ids::NewString();
  rec->DeviceID = std::string(device_id);
  rec->Alias = DerivedAlias(device_id);
  rec->IsEnabled = true;
  rec->CreatedAt = NowUnix();
  rec->UpdatedAt = rec->CreatedAt;
  // Another thread may have registered the identifier since the lookup above. LoadOrStore settles
  // it: the losing record is dropped and both callers share the stored one.
  return LoadOrStore(std::move(rec)).first;
}

Status Registry::RegisterMetricForRecord(DeviceRecord& rec, std::string_view name, std::string_view type) {
  if (rec.Metrics.find(std::string(name)) != rec.Metrics.end()) return base::Ok();
  MetricConfig config;
  config.Alias = DerivedAlias(name);
  config.Type = std::string(type);
  // Added in memory before the write, so a failing Store does not undo it, and the next call for
  // this name returns at the check above without trying the write again.
  rec.Metrics.emplace(std::string(name), std::move(config));
  if (!rec.IsRegistered) return base::Ok();
  return Store(rec);
}

// Activity of `rec` at `unix_seconds`: its live last-seen counter, and its time-out re-armed when it is
// enabled with one.
void Registry::markSeen(DeviceRecord& rec, int64_t unix_seconds) {
  // The counter is atomic and needs no lock; the shared lock that follows is for IsEnabled and
  // Timeout. Callers must not hold this record's lock, since a shared_mutex cannot be taken twice
  // by one thread.
  rec.StoreLastSeen(unix_seconds);
  std::shared_lock lock(rec.GetLock());
  if (rec.IsEnabled && rec.Timeout > 0) ApplyTimeout(rec);
}

void Registry::UpdateLastSeen(std::string_view device_id, int64_t unix_seconds) {
  if (auto rec = find(device_id)) markSeen(*rec, unix_seconds);
}

std::shared_ptr<DeviceRecord> Registry::GetDevice(std::string_view device_id) const { return find(device_id); }

std::shared_ptr<DeviceRecord> Registry::GetDeviceByIDOrAlias(std::string_view name) const {
  return findByIDOrAlias(name);
}

std::shared_ptr<DeviceRecord> Registry::FindAndMarkSeen(std::string_view name) {
  auto rec = findByIDOrAlias(name);
  // The lookup has released its locks by now, so markSeen can lock the record itself.
  if (rec) markSeen(*rec, NowUnix());
  return rec;
}

}  // namespace vaxo::devicemgr
