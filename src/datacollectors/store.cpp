/*
 * Keeps the collector records in their database node and brings old configurations up to date. The
 * database operations start from node(), so a closed store is caught in one place, and most of
 * them replace database errors with the package's own. Whole-record writes run in a transaction
 * that also sets IsEnable as a separate field, so both changes land together or not at all.
 * upgrade() builds on this path: it converts a record's configuration and stores the result
 * through UpdateDataCollectorStore.
 */
#include "datacollectors/store.h"

#include "datacollectors/manager.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"
#include "utils/utils.h"

namespace vaxo::datacollectors {

namespace kvdb = platform::kvdb;
namespace record = platform::record;

namespace {

using record::F;

// Stored only: the routes answer the collectors' own configurations.
constexpr auto kCollectorFields = record::Fields<DataCollectorRec>(
    F("ID", "", &DataCollectorRec::ID, record::kKey),
    F("Name", "", &DataCollectorRec::Name),
    F("Type", "", &DataCollectorRec::Type),
    F("IsEnable", "", &DataCollectorRec::IsEnable),
    F("Config", "", &DataCollectorRec::Config));

}  // namespace

// The schema is built on the first call and lives until the program ends, so callers may keep the
// reference.
const kvdb::Schema<DataCollectorRec>& DataCollectorRec::RecordSchema() {
  static const auto s = record::MakeSchema<DataCollectorRec>("DataCollectorRec", kCollectorFields);
  return s;
}

// An empty dcStore_ means the store is not open; callers get ErrClosed instead of dereferencing
// it.
Result<kvdb::Node> DataCollectors::node() const {
  if (!dcStore_) return std::unexpected(kvdb::ErrClosed);
  return *dcStore_;
}

// Any failure comes back as ErrNotFound. The trace line is the only sign that a read failed for
// another reason; a closed store is not traced.
Result<DataCollectorRec> DataCollectors::GetDataCollectorRecByName(const std::string& name) {
  auto n = node();
  if (n) {
    auto rec = n->One<DataCollectorRec>("Name", name);
    if (rec) return rec;
    if (!rec.error().Is(kvdb::ErrNotFound)) {
      rlog::Trace(6, "datacollectors.GetDataCollectorRecByName", "Error in reading datacollector {}: {}", name,
                  rec.error());
    }
  }
  return std::unexpected(ErrNotFound);
}

Result<DataCollectorRec> DataCollectors::recByID(const std::string& id) {
  auto n = node();
  if (!n) return std::unexpected(ErrNotFound);
  auto rec = n->Get<DataCollectorRec>(id);
  if (!rec) return std::unexpected(ErrNotFound);
  return rec;
}

// False also covers a closed store and a failed read. id may be null, and is written only when the
// result is true.
bool DataCollectors::typeStored(int type, std::string* id) {
  auto n = node();
  if (!n) return false;
  auto rec = n->One<DataCollectorRec>("Type", type);
  if (!rec) return false;
  if (id != nullptr) *id = rec->ID;
  return true;
}

// A single-field write with no explicit transaction; unlike its neighbours it hands database
// errors on unchanged.
base::Status DataCollectors::setEnable(const std::string& id, bool enabled) {
  auto n = node();
  if (!n) return std::unexpected(n.error());
  return n->UpdateField<DataCollectorRec>(id, "IsEnable", enabled);
}

base::Status DataCollectors::saveNew(const DataCollectorRec& rec) {
  auto n = node();
  // A node error is carried into tx, so the one check below covers both a closed store and a
  // failed begin.
  auto tx = n ? n->Begin() : Result<kvdb::Node>(std::unexpected(n.error()));
  if (!tx) {
    rlog::Trace(7, "datacollectors.AddDataCollector", "Error in starting transaction: {}", tx.error());
    return std::unexpected(ErrAddCollector);
  }
  DataCollectorRec copy = rec;
  base::Status st = tx->Save(copy);
  // Runs only if the save succeeded; st then holds the first failure, and either one rolls back
  // both writes.
  if (st) st = tx->UpdateField<DataCollectorRec>(copy.ID, "IsEnable", copy.IsEnable);
  if (!st) {
    rlog::Trace(7, "datacollectors.AddDataCollector", "Error in saving datacollector: {}", st.error());
    (void)tx->Rollback();
    return std::unexpected(Error::Wrap("Save to db failed", ErrAddCollector));
  }
  if (auto c = tx->Commit(); !c) {
    rlog::Trace(7, "datacollectors.AddDataCollector", "Error in committing datacollector: {}", c.error());
    return std::unexpected(Error::Wrap("Commit db failed", ErrAddCollector));
  }
  return base::Ok();
}

// Takes the values from the cached collector, not from the database. If its configuration cannot
// be read, nothing is written.
base::Status DataCollectors::UpdateDataCollectorStore(const std::string& id) {
  auto c = cacheGet(id);
  if (!c) return std::unexpected(ErrCollectorNotFound);
  auto cfg = (*c)->GetConfig();
  if (!cfg) return std::unexpected(cfg.error());
  return UpdateDataCollectorStore(id, (*c)->GetName(), (*c)->GetType(), (*c)->GetStatus(), *cfg);
}

// The type argument is ignored: the record is read first and keeps its stored Type.
base::Status DataCollectors::UpdateDataCollectorStore(const std::string& id, const std::string& name, int,
                                                      bool enabled, const std::string& config) {
  auto rec = recByID(id);
  if (!rec) return std::unexpected(ErrNotFound);
  rec->ID = id;
  rec->Name = name;
  rec->IsEnable = enabled;
  rec->Config = config;
  auto n = node();
  auto tx = n ? n->Begin() : Result<kvdb::Node>(std::unexpected(n.error()));
  if (!tx) return std::unexpected(ErrUpdateCollector);
  if (auto st = tx->Update(*rec); !st) {
    (void)tx->Rollback();
    return std::unexpected(Error::Wrap("Update db failed", ErrUpdateCollector));
  }
  if (auto st = tx->UpdateField<DataCollectorRec>(id, "IsEnable", enabled); !st) {
    (void)tx->Rollback();
    return std::unexpected(Error::Wrap("Save to db failed", ErrUpdateCollector));
  }
  if (auto st = tx->Commit(); !st) return std::unexpected(Error::Wrap("Commit db failed", ErrUpdateCollector));
  return base::Ok();
}

DataCollectorRec DataCollectors::upgrade(DataCollectorRec rec) {
  // Without a version callback the text is empty, which fails the comparison below and leaves the
  // record as it is.
  const std::string recorded = options_.recorded_version ? options_.recorded_version() : std::string();
  const TypeDescription* type = options_.types.Find(rec.Type);
  if (recorded != "1.9.6" || type == nullptr || !type->upgrade_from_196 ||
      utils::CompareVersions(recorded, options_.running_version) != 1) {
    return rec;
  }
  auto changed = type->upgrade_from_196(rec.Config);
  if (!changed) return rec;
  // The new configuration is returned only once it is stored; after a failed write the caller gets
  // the old text, which is what it passed in.
  if (UpdateDataCollectorStore(rec.ID, rec.Name, rec.Type, rec.IsEnable, *changed)) rec.Config = *changed;
  return rec;
}

}  // namespace vaxo::datacollectors
