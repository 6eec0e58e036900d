/*
 * Keeps live monitors and their stored records in step behind one process-wide registry. A change
 * looks the monitor up in the cache, applies it to the live object, then reads that object's
 * configuration back and writes it in a transaction. Initialize stops whatever ran before, opens
 * the store, and either adds the default monitor or rebuilds the live ones from their records.
 * Shutdown empties the same shared state. The registry lock guards only the cache, the store
 * handle and the current identifier, so database work runs without it.
 */
#include "monitor/monitor.h"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "db/db.h"
#include "monitor/pinger/pinger.h"
#include "platform/ids/ids.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::monitor {

namespace kvdb = platform::kvdb;
namespace record = platform::record;
using platform::base::Error;
using platform::base::Fail;
using platform::base::Ok;

namespace {

using record::F;

// Stored only: the routes answer the monitors' own configurations.
constexpr auto kMonitorFields = record::Fields<MonitorRec>(
    F("ID", "", &MonitorRec::ID, record::kKey),
    F("Name", "", &MonitorRec::Name),
    F("Type", "", &MonitorRec::Type),
    F("IsEnable", "", &MonitorRec::IsEnable),
    F("Config", "", &MonitorRec::Config));

// The registry: live monitors by identifier, and the store.
struct Monitor {
  // Held only for short lookups and swaps. A monitor must not call into the registry while holding
  // its own lock, because cachePut asks a monitor for its identifier with this mutex held.
  std::shared_mutex monCacheMutex;
  MonitorCache monCache;                // under monCacheMutex
  std::optional<kvdb::Node> monStore;   // under monCacheMutex
  std::string currentID;                // under monCacheMutex
};

// Emptied by Shutdown (the stop sequence), which stops every monitor's schedule and pings.
Monitor& registry() {
  // Built on the first call; the language makes that first construction safe when several threads
  // arrive together.
  static Monitor m;
  return m;
}

// Hands out a copy of the node handle, so callers start transactions after the lock is released.
// Before Initialize and after Shutdown there is no handle, and the caller gets ErrClosed.
Result<kvdb::Node> store() {
  std::shared_lock lock(registry().monCacheMutex);
  if (!registry().monStore) return std::unexpected(kvdb::ErrClosed);
  return *registry().monStore;
}

void setCurrent(const std::string& id) {
  std::unique_lock lock(registry().monCacheMutex);
  registry().currentID = id;
}

void cachePut(const std::shared_ptr<MonitorIntf>& m) {
  std::unique_lock lock(registry().monCacheMutex);
  registry().monCache[m->GetID()] = m;
}

// Runs the writes of one stored change in a transaction; `what` is the error the contexts wrap.
Status inTx(std::string_view what, const std::function<Status(const kvdb::Node&)>& write) {
  // The fixed text goes after the colon of the returned error, as in "Save DB failed: Error adding
  // monitor". The database's own error text goes to the trace log only.
  const Error inner{std::string(what)};
  auto n = store();
  auto tx = n ? n->Begin() : Result<kvdb::Node>(std::unexpected(n.error()));
  if (!tx) {
    rlog::Trace(7, "Monitor.store", "Error in starting transaction: {}", tx.error().Text());
    return Fail(Error::Wrap("DB error", inner));
  }
  if (auto st = write(*tx); !st) {
    rlog::Trace(7, "Monitor.store", "Error in saving monitor: {}", st.error().Text());
    (void)tx->Rollback();
    // The rollback comes first, so a record written before a later step failed does not stay: in
    // AddMonitor a failing UpdateField also undoes the Save.
    return Fail(Error::Wrap("Save DB failed", inner));
  }
  if (auto st = tx->Commit(); !st) {
    rlog::Trace(7, "Monitor.store", "Error in committing monitor: {}", st.error().Text());
    return Fail(Error::Wrap("Commit DB failed", inner));
  }
  return Ok();
}

// Update of the stored record: empty fields of `rec` keep their stored values, then IsEnable on its own.
Status storeUpdate(const MonitorRec& rec) {
  return inTx(kErrUpdate, [&](const kvdb::Node& tx) -> Status {
    MonitorRec changes = rec;
    changes.Type = 0;  // the stored type is kept
    if (auto st = tx.Update(changes); !st) return st;
    // A false flag counts as an empty field, which Update skips. Without this separate write a
    // disabled monitor would keep its stored true.
    return tx.UpdateField<MonitorRec>(rec.ID, "IsEnable", rec.IsEnable);
  });
}

// Rebuilds one live monitor per usable record. A record of an unknown type or with a refused
// configuration is skipped, so it does not keep the others from loading; only a failed read ends
// the load with an error.
Status loadCacheFromDB() {
  constexpr std::string_view kTag = "Monitor.loadCacheFromDB";
  std::vector<MonitorRec> recs;
  auto n = store();
  Status st = n ? n->All(&recs) : Status(std::unexpected(n.error()));
  if (!st) {
    rlog::Error(kTag, "Error in reading database while loading memory with stored Monitor");
    return Fail(Error::Wrap("loading cache failed, cannot load monitors", st.error()));
  }
  for (const MonitorRec& r : recs) {
    auto m = NewMonitor(r.Type);
    if (!m) continue;
    // Set before the configuration is read, so the last record of a known type ends up current,
    // whether or not its text is accepted.
    setCurrent(r.ID);
    // The record's values go in before UpdateConfig because members absent from the text keep what
    // the monitor already holds. The default text names only "controller", so identifier, name and
    // type come from these calls.
    m->SetID(r.ID);
    m->SetName(r.Name);
    m->Status(r.IsEnable);
    m->SetType(r.Type);
    if (auto u = m->UpdateConfig(r.ID, r.Config); !u) {
      rlog::Warning(kTag, "Error in loading configuration for the monitor from database");
      continue;
    }
    // Run state is reset before Start, so the schedule does not begin with state saved by the
    // previous run.
    m->InitState();
    (void)m->Start();
    cachePut(m);
  }
  return Ok();
}

// The store update after a target change.
Status storeMonitor(const std::shared_ptr<MonitorIntf>& m) {
  // Takes name and flag from the live monitor, not from the record. An empty live name leaves the
  // stored name in place, since the update skips empty fields.
  auto cfg = m->GetConfig();
  if (!cfg) return std::unexpected(cfg.error());
  return UpdateMonitorStore(m->GetID(), m->GetName(), m->GetType(), m->GetStatus(), *cfg);
}

}  // namespace

const kvdb::Schema<MonitorRec>& MonitorRec::RecordSchema() {
  static const auto s = record::MakeSchema<MonitorRec>("MonitorRec", kMonitorFields);
  return s;
}

// Init gives the monitor a fresh identifier, which both callers here replace through SetID with
// the one the record uses.
std::shared_ptr<MonitorIntf> NewMonitor(int type) {
  if (type != pinger::kMonitorType) return nullptr;
  auto p = std::make_shared<pinger::PINGER>();
  p->Init(type);
  return p;
}

void Shutdown() {
  Monitor& reg = registry();
  MonitorCache previous;
  {
    std::unique_lock lock(reg.monCacheMutex);
    // The monitors are moved out under the lock and stopped after it is released, so stopping them
    // does not block other registry calls. From here on lookups find nothing.
    previous.swap(reg.monCache);
    reg.monStore.reset();
    reg.currentID.clear();
  }
  // The order matters: schedules stop first so they start no more pings, then the pings under way
  // end, and only then are the publisher and other dependencies they use let go.
  for (auto& [id, m] : previous) (void)m->Stop();
  pinger::StopPings();
  pinger::Open({});
}

Status Initialize(bool newDB, pinger::Deps pings) {
  Monitor& reg = registry();
  // A restart inside the process: the previous run's monitors stop, so no old schedule goes on pinging.
  Shutdown();
  pinger::Open(std::move(pings));

  auto handle = db::Handle();
  Result<kvdb::Node> node = handle ? handle->From("Monitor", kvdb::Codec::MsgPack)
                                   : Result<kvdb::Node>(std::unexpected(kvdb::ErrClosed));
  if (node) {
    // A failed Init is folded into `node`, so a missing database, a failed open and a failed Init
    // share the one error path below.
    if (auto st = node->Init<MonitorRec>(); !st) node = std::unexpected(st.error());
  }
  if (!node) {
    rlog::Warning("Monitor.initDB", "Error in intializing database for monitor");
    rlog::Error("Monitor.Initialize", "Error in initializing database for monitor");
    return Fail(Error::Wrap("monitor instance initialization failed", node.error()));
  }
  {
    std::unique_lock lock(reg.monCacheMutex);
    reg.monStore = *node;
    reg.monCache.clear();
  }
  if (newDB) {
    // Goes through the ordinary AddMonitor path, so the default monitor is checked, stored, cached
    // and started like any other. On failure the current identifier is left empty.
    auto id = AddMonitor(std::string(kDefaultPingerName), pinger::kMonitorType, true,
                         std::string(kDefaultPingerConfig));
    setCurrent(id ? *id : std::string());
    if (!id) {
      rlog::Warning("Monitor.Initialize", "Error adding default ping monitor while startup");
      return std::unexpected(id.error());
    }
    return Ok();
  }
  return loadCacheFromDB();
}

Result<std::string> AddMonitor(const std::string& name, int type, bool isEnable, const std::string& config) {
  auto m = NewMonitor(type);
  if (!m) return Fail(std::string(kErrInvalidType));
  const std::string id = platform::ids::NewString();
  m->SetName(name);
  m->SetID(id);
  m->Status(isEnable);
  m->SetType(type);
  // Checked before anything is written, so a refused text leaves neither a record nor a cache
  // entry. The monitor is cached only after the commit, for the same reason.
  if (auto st = m->UpdateConfig(id, config); !st) return Fail(Error::Wrap("Invalid data provided", st.error()));
  MonitorRec rec{.ID = id, .Name = name, .Type = type, .IsEnable = isEnable, .Config = config};
  auto st = inTx(kErrAdd, [&](const kvdb::Node& tx) -> Status {
    if (auto s = tx.Save(rec); !s) return s;
    return tx.UpdateField<MonitorRec>(id, "IsEnable", isEnable);
  });
  if (!st) return std::unexpected(st.error());
  cachePut(m);
  if (isEnable) (void)m->Start();
  return id;
}

// The shared pointer keeps the monitor alive for the caller even if Shutdown empties the cache
// meanwhile.
Result<std::shared_ptr<MonitorIntf>> GetMonitor(const std::string& id) {
  std::shared_lock lock(registry().monCacheMutex);
  auto it = registry().monCache.find(id);
  if (it == registry().monCache.end()) return Fail(std::string(kErrNotFound));
  return it->second;
}

Status UpdateMonitor(const std::string& id, const std::string& name, int, bool isEnable, const std::string& config) {
  auto m = GetMonitor(id);
  if (!m) return std::unexpected(m.error());
  // Applied before SetName and Status, since the text may carry its own "name" and "isEnabled";
  // the arguments then win.
  if (auto st = (*m)->UpdateConfig(id, config); !st) return Fail(std::string(kErrUpdate));
  (*m)->SetName(name);
  (*m)->Status(isEnable);
  // Stores the merged configuration, not the text given: settings the caller left out and the
  // existing targets are part of it.
  auto cfg = (*m)->GetConfig();
  if (!cfg) return Fail(std::string(kErrUpdate));
  if (auto st = storeUpdate({.ID = id, .Name = name, .Type = 0, .IsEnable = isEnable, .Config = *cfg}); !st) {
    return st;
  }
  cachePut(*m);
  (void)(*m)->Stop();
  (void)(*m)->Start();
  return Ok();
}

// The lookup tells a missing record apart, which answers "Monitor not found". With the store
// closed the lookup is passed over and storeUpdate reports "DB error: Error updating monitor".
Status UpdateMonitorStore(const std::string& id, const std::string& name, int, bool isEnable,
                          const std::string& config) {
  MonitorRec rec;
  auto n = store();
  if (n) {
    auto got = n->Get<MonitorRec>(id);
    if (!got && got.error().Is(kvdb::ErrNotFound)) return Fail(std::string(kErrNotFound));
    if (got) rec = std::move(*got);
  }
  rec.ID = id;
  rec.Name = name;
  rec.IsEnable = isEnable;
  rec.Config = config;
  return storeUpdate(rec);
}

Result<std::string> AddTarget(const std::string& monid, bool enabled, const std::string& name,
                              const std::string& options) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  auto id = (*m)->AddTarget(enabled, name, options);
  if (!id) return id;
  // Reached only when the monitor accepted the target, so a refused one, such as an unresolvable
  // address, causes no write.
  if (auto st = storeMonitor(*m); !st) return std::unexpected(st.error());
  return id;
}

Status DelTarget(const std::string& monid, const std::string& tgtid) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  (*m)->DelTarget(tgtid);
  // An unknown target still leads to a rewrite of the unchanged configuration and to success, so
  // deleting twice is no error.
  return storeMonitor(*m);
}

Result<std::string> GetTarget(const std::string& monid, const std::string& tgtid) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  return (*m)->GetTarget(tgtid);
}

Status UpdateTarget(const std::string& monid, const std::string& tgtid, bool enabled, const std::string& name,
                    const std::string& options) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  if (auto st = (*m)->UpdateTarget(tgtid, enabled, name, options); !st) return st;
  return storeMonitor(*m);
}

Status ListTargets(const std::string& monid, std::vector<std::string>* out) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  return (*m)->ListTargets(out);
}

Status EnableTarget(const std::string& monid, const std::string& tgtid) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  if (auto st = (*m)->EnableTarget(tgtid); !st) return st;
  return storeMonitor(*m);
}

Status DisableTarget(const std::string& monid, const std::string& tgtid) {
  auto m = GetMonitor(monid);
  if (!m) return std::unexpected(m.error());
  if (auto st = (*m)->DisableTarget(tgtid); !st) return st;
  return storeMonitor(*m);
}

std::string CurrentMonitorID() {
  std::shared_lock lock(registry().monCacheMutex);
  return registry().currentID;
}

}  // namespace vaxo::monitor
