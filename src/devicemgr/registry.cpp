#include "devicemgr/registry.h"

#include <atomic>
#include <mutex>

#include "db/db.h"
#include "devicemgr/admin.h"
#include "devicemgr/internal.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"

namespace vaxo::devicemgr {

namespace base = platform::base;
namespace chan = platform::chan;
namespace kvdb = platform::kvdb;

namespace internal {

namespace {

// The activity time-outs' sweep: a wake-up every 10 s (on the background pool) whether any time-out
// is armed or not; arming one from the data path then costs only an entry in a map.
constexpr auto kSweepPeriod = base::Duration::Seconds(10);
constexpr std::string_view kNodeName = "devicemgr";

std::atomic<std::shared_ptr<Registry>> current;

}  // namespace

std::shared_ptr<Registry> Current() { return current.load(std::memory_order_acquire); }

void Registry::StartTimeouts(const std::shared_ptr<Registry>& self) {
  std::weak_ptr<Registry> weak = self;
  timeouts_ = std::make_unique<TimeoutCache>(clock_, kSweepPeriod, [weak](const std::string& key, std::stop_token stop) {
    // Holding the registry for the callback keeps it whole even if a restart drops it meanwhile.
    if (auto reg = weak.lock()) reg->handleTimeoutEviction(key, std::move(stop));
  });
}

std::shared_ptr<DeviceRecord> Registry::Find(std::string_view device_id) const {
  std::shared_lock lock(mu_);
  auto it = devices_.find(device_id);
  return it == devices_.end() ? nullptr : it->second;
}

std::shared_ptr<DeviceRecord> Registry::FindByAlias(std::string_view alias) const {
  std::shared_lock lock(mu_);
  for (const auto& [id, rec] : devices_) {
    std::shared_lock rlock(rec->GetLock());
    if (rec->Alias == alias) return rec;
  }
  return nullptr;
}

std::pair<std::shared_ptr<DeviceRecord>, bool> Registry::LoadOrStore(std::shared_ptr<DeviceRecord> rec) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = devices_.try_emplace(rec->DeviceID, rec);
  return {it->second, inserted};
}

void Registry::Put(std::shared_ptr<DeviceRecord> rec) {
  std::unique_lock lock(mu_);
  std::string key = rec->DeviceID;
  devices_[std::move(key)] = std::move(rec);
}

std::shared_ptr<DeviceRecord> Registry::Remove(std::string_view device_id) {
  std::unique_lock lock(mu_);
  auto it = devices_.find(device_id);
  if (it == devices_.end()) return nullptr;
  auto rec = std::move(it->second);
  devices_.erase(it);
  return rec;
}

std::vector<std::shared_ptr<DeviceRecord>> Registry::All() const {
  std::shared_lock lock(mu_);
  std::vector<std::shared_ptr<DeviceRecord>> out;
  out.reserve(devices_.size());
  for (const auto& [id, rec] : devices_) out.push_back(rec);
  return out;
}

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

base::Status Registry::Store(DeviceRecord& rec) const { return node_.Save(rec); }

void Registry::handleTimeoutEviction(const std::string& device_id, std::stop_token stop) {
  if (!options_.publish_timeout) return;
  auto rec = Find(device_id);
  if (!rec) return;
  int64_t timeout = 0;
  {
    std::shared_lock lock(rec->GetLock());
    if (!rec->IsEnabled || rec->Timeout <= 0) return;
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
  if (timeouts_) timeouts_->Arm(device_id, base::Duration::Seconds(timeout));
}

}  // namespace internal

using internal::Current;
using internal::Registry;

Status Initialize(bool /*new_database*/, Options options) {
  rlog::Trace(4, "devicemgr.Initialize", "Initializing device manager");
  if (!options.clock) options.clock = std::shared_ptr<chan::Clock>(&chan::SystemClock(), [](chan::Clock*) {});

  auto handle = db::Handle();
  if (!handle) return base::Fail(kvdb::ErrClosed);
  auto node = handle->From(internal::kNodeName);
  if (!node) return std::unexpected(node.error());
  if (auto st = node->Init<DeviceRecord>(); !st) return st;

  auto reg = std::make_shared<Registry>(std::move(options), *node);
  reg->StartTimeouts(reg);

  std::vector<DeviceRecord> stored;
  if (auto st = node->All(&stored); !st) stored.clear();
  for (auto& s : stored) {
    s.LastError.clear();
    if (!s.IsRegistered) {
      (void)node->Delete<DeviceRecord>(s.ID);
      continue;
    }
    auto rec = std::make_shared<DeviceRecord>(s);
    rec->CompileAll();
    reg->Put(rec);
    std::shared_lock lock(rec->GetLock());
    reg->ApplyTimeout(*rec);
  }

  // The previous registry (a restart) goes here; its sweep stops with it.
  auto previous = internal::current.exchange(std::move(reg), std::memory_order_acq_rel);
  previous.reset();
  (void)SerializeDevices();
  return base::Ok();
}

void Stop() {
  auto previous = internal::current.exchange(nullptr, std::memory_order_acq_rel);
  previous.reset();  // its sweep stops with it
}

base::Time Now() {
  if (auto reg = Current()) return reg->Clock().Now();
  return chan::SystemClock().Now();
}

Result<std::shared_ptr<DeviceRecord>> RegisterDevice(std::string_view device_id) {
  auto reg = Current();
  if (!reg) return base::Fail("devicemgr: device manager not initialized");
  if (auto rec = reg->Find(device_id)) return rec;
  auto rec = std::make_shared<DeviceRecord>();
  rec->ID = platform::ids::NewString();
  rec->DeviceID = std::string(device_id);
  rec->Alias = DerivedAlias(device_id);
  rec->IsEnabled = true;
  rec->CreatedAt = reg->NowUnix();
  rec->UpdatedAt = rec->CreatedAt;
  return reg->LoadOrStore(std::move(rec)).first;
}

Status RegisterMetricForRecord(DeviceRecord& rec, std::string_view name, std::string_view type) {
  if (rec.Metrics.find(std::string(name)) != rec.Metrics.end()) return base::Ok();
  MetricConfig config;
  config.Alias = DerivedAlias(name);
  config.Type = std::string(type);
  rec.Metrics.emplace(std::string(name), std::move(config));
  if (!rec.IsRegistered) return base::Ok();
  auto reg = Current();
  if (!reg) return base::Fail("devicemgr: device manager not initialized");
  return reg->Store(rec);
}

namespace {

// Activity of `rec` at `unix_seconds`: its live last-seen counter, and its time-out re-armed when it is
// enabled with one.
void markSeen(Registry& reg, DeviceRecord& rec, int64_t unix_seconds) {
  rec.StoreLastSeen(unix_seconds);
  std::shared_lock lock(rec.GetLock());
  if (rec.IsEnabled && rec.Timeout > 0) reg.ApplyTimeout(rec);
}

std::shared_ptr<DeviceRecord> findByIDOrAlias(const Registry& reg, std::string_view name) {
  if (auto rec = reg.Find(name)) return rec;
  return reg.FindByAlias(name);
}

}  // namespace

void UpdateLastSeen(std::string_view device_id, int64_t unix_seconds) {
  auto reg = Current();
  if (!reg) return;
  if (auto rec = reg->Find(device_id)) markSeen(*reg, *rec, unix_seconds);
}

std::shared_ptr<DeviceRecord> GetDevice(std::string_view device_id) {
  auto reg = Current();
  return reg ? reg->Find(device_id) : nullptr;
}

std::shared_ptr<DeviceRecord> GetDeviceByIDOrAlias(std::string_view name) {
  auto reg = Current();
  return reg ? findByIDOrAlias(*reg, name) : nullptr;
}

std::shared_ptr<DeviceRecord> FindAndMarkSeen(std::string_view name) {
  auto reg = Current();
  if (!reg) return nullptr;
  auto rec = findByIDOrAlias(*reg, name);
  if (rec) markSeen(*reg, *rec, reg->Clock().Now().UnixSec());
  return rec;
}

}  // namespace vaxo::devicemgr
