// The manager's operations on whole collectors: add, get, list, update, enable, disable, delete.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "configs/configs.h"
#include "datacollectors/fieldcheck.h"
#include "datacollectors/internal.h"
#include "datacollectors/manager.h"
#include "memlogger/memlogger.h"
#include "platform/ids/ids.h"
#include "rlog/rlog.h"
#include "utils/secrets.h"

namespace vaxo::datacollectors {

namespace fs = std::filesystem;

namespace internal {

// Works from the deepest existing ancestor downwards: with only /a present, a call for /a/b/c
// recurses to /a, which returns true, then makes /a/b and after it /a/b/c. The test that the
// parent differs from the directory ends the recursion at the root, whose parent path is the root
// itself.
bool MkdirAll(const fs::path& dir, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  fs::path parent = dir.parent_path();
  if (!parent.empty() && parent != dir && !MkdirAll(parent, mode)) return false;
  // EEXIST is no failure, since another thread or process may have made the directory after the
  // check above. The last test then tells a directory from a plain file of the same name.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return false;
  return fs::is_directory(dir, ec);
}

}  // namespace internal

bool PortInUse(const Error& err) {
  // By the system's error number: the wording differs between the libraries that listen ("Address already
  // in use", "address already in use"). The texts are for failures that carry no number.
  const int code = err.Code();
  if (code == EADDRINUSE || code == EBUSY) return true;
  return err.Contains("Only one usage of each socket address") || err.Contains("busy") ||
         err.Contains("address already in use");
}

// The first match wins, so an error that fits both the port test and the certificate text is
// reported as a port in use. A refused connection has an answer of its own only when enabling;
// with enabling false, ECONNREFUSED falls through to ErrStartCollector.
Error MapStartError(const Error& err, bool enabling) {
  if (PortInUse(err)) return ErrPortInUse;
  if (err.Contains("certificate")) return ErrInvalidCertificates;
  if (enabling && (err.Code() == ECONNREFUSED || err.Contains("connection refused"))) return ErrConnectionRefused;
  return ErrStartCollector;
}

// Null stands for an unknown type, a description without a factory, and a factory that made
// nothing. The collector returned knows only its type; the caller still has to give it an id, a
// name and a configuration.
CollectorPtr DataCollectors::NewCollector(int type) {
  rlog::Trace(7, "datacollectors.NewCollector", "Creating new data collector of type {}", type);
  const TypeDescription* description = options_.types.Find(type);
  CollectorPtr c = description != nullptr && description->make ? description->make(options_.deps) : nullptr;
  if (c == nullptr) {
    rlog::Trace(7, "datacollectors.NewCollector", "not supported");
    return nullptr;
  }
  c->Init(type);
  return c;
}

// The checks run from the cheapest duplicate test to the collector's own validation, and nothing
// is stored until they have passed and the configuration is applied. existing_id may be null; it
// is written only when the name or a single-instance type is already taken.
Result<std::string> DataCollectors::AddDataCollector(const std::string& name, int type, bool enabled,
                                                     const std::string& config, std::string* existing_id) {
  if (auto rec = GetDataCollectorRecByName(name)) {
    if (existing_id) *existing_id = rec->ID;
    return std::unexpected(ErrNameExists);
  }
  const TypeDescription* description = options_.types.Find(type);
  std::string other;
  // one_instance serves as both flag and answer: when set, it holds the error returned for a
  // second collector of that type.
  if (description != nullptr && description->one_instance && typeStored(type, &other)) {
    if (existing_id) *existing_id = other;
    return std::unexpected(*description->one_instance);
  }
  CollectorPtr c = NewCollector(type);
  if (c == nullptr) return std::unexpected(ErrInvalidType);
  // What "Check configuration" refuses is not added either.
  if (auto st = CheckOptionFields(type, config); !st) return std::unexpected(st.error());
  if (auto st = c->ValidateConfig(config); !st) return std::unexpected(st.error());
  const std::string id = platform::ids::NewString();
  c->SetName(name);
  c->SetID(id);
  c->Status(enabled);
  c->SetType(type);
  c->SetInBandConfigFn(inBandFn());
  if (auto st = c->UpdateConfig(id, config); !st) return std::unexpected(st.error());
  // Set a second time because UpdateConfig ran in between: whatever it did to these fields, the
  // collector ends with the values of this call.
  c->SetID(id);
  c->SetName(name);
  c->SetType(type);
  c->Status(enabled);
  // description cannot be null here, as NewCollector would have returned null for an unknown type.
  // Clearing enabled as well as the status makes the record say disabled and skips the start
  // below.
  if (description->stored_disabled) {
    c->Status(false);
    enabled = false;
  }
  if (auto st = saveNew(DataCollectorRec{id, name, type, enabled, config}); !st) return std::unexpected(st.error());
  cacheAdd(c);
  if (enabled) {
    if (auto st = c->Start(); !st) {
      rlog::Trace(6, "datacollectors.AddDataCollector", "Error in starting datacollector {}: {}", name, st.error());
      c->Status(false);
      configs::SetBool("dapi", "Status", false);
      return std::unexpected(MapStartError(st.error(), false));
    }
  }
  return id;
}

Result<CollectorPtr> DataCollectors::GetDataCollector(const std::string& id) {
  auto c = cacheGet(id);
  if (!c) return std::unexpected(ErrNotFound);
  return c;
}

Result<std::vector<CollectorPtr>> DataCollectors::ListDataCollectors() { return cacheList(); }

// The type and enabled arguments are ignored: the collector keeps the type and state it has. The
// new configuration goes to the cached collector first, and what the collector then reports is
// written to the database.
base::Status DataCollectors::UpdateDataCollector(const std::string& id, const std::string& name, int, bool,
                                                 const std::string& given) {
  awaitBackgroundStart(id);
  auto found = cacheGet(id);
  if (!found) return std::unexpected(ErrCollectorNotFound);
  CollectorPtr c = *found;
  // Looked up only for a changed name, since an unchanged one would find the collector's own
  // record and be refused.
  if (name != c->GetName() && GetDataCollectorRecByName(name)) return std::unexpected(ErrNameExists);
  const bool status = c->GetStatus();
  const int type = c->GetType();
  // Secrets sent back masked, as the answers show them, keep their stored values.
  auto current = c->GetConfig();
  const std::string config = utils::KeepSecrets(given, current ? *current : std::string(), options_.types.SecretPaths(type));
  if (auto st = CheckOptionFields(type, config); !st) return st;
  if (auto st = c->ValidateConfig(config); !st) return st;
  if (auto st = c->UpdateConfig(id, config); !st) return st;
  c->SetID(id);
  c->SetName(name);
  c->SetType(type);
  c->Status(status);
  auto cfg = c->GetConfig();
  if (!cfg) return std::unexpected(cfg.error());

  DataCollectorRec rec{id, name, 0, status, *cfg};
  auto n = node();
  // A missing node is turned into a failed transaction, so the one test below covers both cases.
  auto tx = n ? n->Begin() : Result<platform::kvdb::Node>(std::unexpected(n.error()));
  if (!tx) return std::unexpected(Error::Wrap("DB error", ErrUpdateCollector));
  base::Status st = tx->Update(rec);
  // The enabled flag is written by a field update of its own, within the same transaction, so the
  // record and the flag are committed together or not at all.
  if (st) st = tx->UpdateField<DataCollectorRec>(id, "IsEnable", status);
  if (!st) {
    (void)tx->Rollback();
    return std::unexpected(Error::Wrap("Save to DB failed", ErrUpdateCollector));
  }
  if (auto committed = tx->Commit(); !committed) {
    return std::unexpected(Error::Wrap("Commit DB failed", ErrUpdateCollector));
  }
  cacheAdd(c);
  return base::Ok();
}

// The wait for a background start lives here and not in enableDataCollector, which goes to work at
// once.
base::Status DataCollectors::EnableDataCollector(const std::string& id) {
  awaitBackgroundStart(id);
  return enableDataCollector(id);
}

base::Status DataCollectors::enableDataCollector(const std::string& id) {
  auto found = cacheGet(id);
  if (!found) return std::unexpected(ErrCollectorNotFound);
  CollectorPtr c = *found;
  // A collector that is already on counts as success and is not started again.
  if (c->GetStatus()) return base::Ok();
  c->Status(true);
  if (!recByID(id)) return std::unexpected(ErrNotFound);
  if (!setEnable(id, true)) return std::unexpected(Error::Wrap("Update DB failed", ErrUpdateCollector));
  if (options_.reload_decoders) options_.reload_decoders();
  cacheAdd(c);
  if (auto st = c->Start(); !st) {
    rlog::Trace(6, "datacollectors.EnableDataCollector", "Error in starting datacollector {}: {}", id, st.error());
    c->Status(false);
    // Types marked slow_start hand back their own error unmapped and leave the dapi setting as it
    // was.
    if (const TypeDescription* type = options_.types.Find(c->GetType()); type != nullptr && type->slow_start) return st;
    configs::SetBool("dapi", "Status", false);
    return std::unexpected(MapStartError(st.error(), true));
  }
  configs::SetBool("dapi", "Status", true);
  return base::Ok();
}

// The new state is stored before Stop is called. If Stop fails, the collector's status and the
// dapi setting go back to true and the caller gets ErrStopCollector.
base::Status DataCollectors::DisableDataCollector(const std::string& id) {
  auto found = cacheGet(id);
  if (!found) return std::unexpected(ErrCollectorNotFound);
  CollectorPtr c = *found;
  if (!c->GetStatus()) return base::Ok();
  c->Status(false);
  if (!recByID(id)) return std::unexpected(ErrNotFound);
  if (!setEnable(id, false)) return std::unexpected(Error::Wrap("Update DB failed", ErrUpdateCollector));
  cacheAdd(c);
  if (auto st = c->Stop(); !st) {
    rlog::Trace(6, "datacollectors.DisableDataCollector", "Error in stopping datacollector {}: {}", id, st.error());
    c->Status(true);
    configs::SetBool("dapi", "Status", true);
    return std::unexpected(ErrStopCollector);
  }
  configs::SetBool("dapi", "Status", false);
  return base::Ok();
}

// Results are dropped so that one collector failing to stop does not keep the others running.
void DataCollectors::DisableDataCollectors() {
  for (const CollectorPtr& c : cacheList()) (void)DisableDataCollector(c->GetID());
}

// A running collector is stopped first, and if that fails the record, cache entry and certificates
// are left alone.
base::Status DataCollectors::DelDataCollector(const std::string& id) {
  auto found = cacheGet(id);
  if (!found) return std::unexpected(ErrNotFound);
  CollectorPtr c = *found;
  if (c->GetStatus()) {
    if (auto st = c->Stop(); !st) return std::unexpected(Error::Wrap("stopping collector failed", st.error()));
  }
  // Read before the delete, because the name in it is needed at the end to find the collector's
  // memory log.
  auto rec = recByID(id);
  if (!rec) return std::unexpected(ErrNotFound);
  auto n = node();
  if (!n || !n->Delete<DataCollectorRec>(id)) return std::unexpected(ErrDeleteCollector);
  cacheDel(id);
  const fs::path certs = CertificateDir(c->GetType(), id);
  std::error_code ec;
  if (fs::exists(certs, ec)) {
    fs::remove_all(certs, ec);
    if (ec) return base::Fail(ec.message());
  }
  memlogger::Delete(memlogger::CollectorSignature(rec->Name));
  return base::Ok();
}

}  // namespace vaxo::datacollectors
