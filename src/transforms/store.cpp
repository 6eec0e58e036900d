/*
 * Keeps transform configurations as records in a key-value database node. One field table
 * describes the record both for the database schema and for its JSON form. Writes go through a
 * transaction that is begun, saved and committed, except for deletion, which is a single call on
 * the node. Low-level causes mostly go to the trace log, while callers receive fixed sentinel
 * errors they can test for. A store without a node can still be constructed; its operations then
 * fail.
 */
#include "transforms/store.h"

#include "db/db.h"
#include "platform/json/writer.h"
#include "platform/record/fields.h"
#include "rlog/rlog.h"

namespace vaxo::transforms {

namespace kvdb = platform::kvdb;

const Error ErrAddTransform = Error::Sentinel("Error adding transform configuration to database");
const Error ErrUpdateTransform = Error::Sentinel("Error updating transform configuration to database");
const Error ErrTransformNotFound = Error::Sentinel("Transform with ID not found");
const Error ErrDeleteTransform = Error::Sentinel("Error deleting transform configuration from database");

namespace {

using platform::record::F;
using TC = TransformConfig;

// ID is the record's key. Config already holds JSON text, so it is written raw; as an ordinary
// string it would come out quoted and escaped. A field added here reaches both the schema and the
// JSON output.
constexpr auto kTransformFields = platform::record::Fields<TC>(
    F("ID", "id", &TC::ID, platform::record::kKey),
    F("TransformType", "transformType", &TC::TransformType),
    F("Config", "config", &TC::Config, platform::record::kWriteOnly,
      platform::record::WriteRawOrNull));

}  // namespace

// Built on first use and kept for the life of the process, so the reference stays valid; the
// language makes this initialisation thread-safe.
const kvdb::Schema<TransformConfig>& TransformConfig::RecordSchema() {
  static const auto s = platform::record::MakeSchema<TC>("TransformConfig", kTransformFields);
  return s;
}

void WriteJSON(platform::json::Writer& w, const TransformConfig& tc) {
  platform::record::WriteObject(w, kTransformFields, tc);
}

// Does not report failure itself: a closed database or a node that cannot be opened gives a store
// without a node, and the error appears at the first operation.
ConfigStore ConfigStore::Open() {
  auto handle = db::Handle();
  if (handle == nullptr) return ConfigStore(std::nullopt);
  auto node = handle->From("datacollectors", kvdb::Codec::MsgPack);
  if (!node) return ConfigStore(std::nullopt);
  return ConfigStore(std::move(*node));
}

// Turns a missing node into ErrClosed, so callers need not test the optional themselves.
Result<kvdb::Node> ConfigStore::node() const {
  if (!dbNode_) return std::unexpected(kvdb::ErrClosed);
  return *dbNode_;
}

namespace {

// "<prefix>: <sentinel text>", keeping the sentinel for Is().
Error wrapped(std::string_view prefix, const Error& sentinel) { return Error::Wrap(prefix, sentinel); }

}  // namespace

// Each failing step has its own prefix before the same sentinel, for example "Database error:
// Error adding transform configuration to database". The underlying cause is only traced.
Status ConfigStore::Add(std::string_view id, std::string_view transform_type, std::string_view config) const {
  TransformConfig rec{std::string(id), std::string(transform_type), std::string(config)};
  auto n = node();
  if (!n) return std::unexpected(wrapped("Database error", ErrAddTransform));
  auto tx = n->Begin();
  if (!tx) {
    rlog::Trace(7, "transforms.store.Add", "begin failed: {}", tx.error());
    return std::unexpected(wrapped("Database error", ErrAddTransform));
  }
  // After a failed save the transaction is rolled back; the rollback's own result is dropped
  // because the save error is the one to report.
  if (auto st = tx->Save(rec); !st) {
    rlog::Trace(7, "transforms.store.Add", "save failed: {}", st.error());
    (void)tx->Rollback();
    return std::unexpected(wrapped("database error while saving to database", ErrAddTransform));
  }
  if (auto st = tx->Commit(); !st) {
    rlog::Trace(7, "transforms.store.Add", "commit failed: {}", st.error());
    return std::unexpected(wrapped("database error while commiting to database", ErrAddTransform));
  }
  return platform::base::Ok();
}

Status ConfigStore::List(std::vector<TransformConfig>* out) const {
  auto n = node();
  // A missing node is folded into the same status as a failed read, so both take the one error
  // path, which keeps the cause in the returned error.
  Status st = n ? n->All(out) : Status(std::unexpected(n.error()));
  if (!st) {
    rlog::Trace(6, "transforms.store.List", "reading transforms failed: {}", st.error());
    return std::unexpected(Error::Wrap("error while loading configurations from database", st.error()));
  }
  return platform::base::Ok();
}

// A closed database looks the same to the caller as an absent record; only a failed read leaves a
// trace.
Result<TransformConfig> ConfigStore::Get(std::string_view id) const {
  auto n = node();
  if (!n) return std::unexpected(ErrTransformNotFound);
  auto rec = n->Get<TransformConfig>(std::string(id));
  if (!rec) {
    rlog::Trace(6, "transforms.store.Get", "reading transform {} failed: {}", id, rec.error());
    return std::unexpected(ErrTransformNotFound);
  }
  return rec;
}

// Transforms::UpdateTransform passes the same identifier twice, so the save replaces the record
// under its existing key. It also holds its exclusive lock, which keeps the engine's other changes
// out between the lookup and the write.
Status ConfigStore::Update(std::string_view id, std::string_view new_id, std::string_view transform_type,
                           std::string_view config) const {
  if (!Get(id)) return std::unexpected(ErrTransformNotFound);
  TransformConfig rec{std::string(new_id), std::string(transform_type), std::string(config)};
  // Dereferencing dbNode_ is valid here because Get succeeds only when there is a node.
  auto tx = dbNode_->Begin();
  if (!tx) {
    rlog::Trace(7, "transforms.store.Update", "begin failed: {}", tx.error());
    return std::unexpected(ErrUpdateTransform);
  }
  if (auto st = tx->Save(rec); !st) {
    rlog::Trace(7, "transforms.store.Update", "save failed: {}", st.error());
    (void)tx->Rollback();
    return std::unexpected(wrapped("Update db failed", ErrUpdateTransform));
  }
  if (auto st = tx->Commit(); !st) {
    rlog::Trace(7, "transforms.store.Update", "commit failed: {}", st.error());
    return std::unexpected(wrapped("Commit db failed", ErrUpdateTransform));
  }
  return platform::base::Ok();
}

// Looks the record up first, to tell an absent record from a failed removal. The successful lookup
// also guarantees that dbNode_ is set.
Status ConfigStore::Delete(std::string_view id) const {
  if (!Get(id)) return std::unexpected(ErrTransformNotFound);
  rlog::Trace(3, "transforms.store.Delete", "Deleting from db");
  if (auto st = dbNode_->Delete<TransformConfig>(std::string(id)); !st) {
    rlog::Trace(7, "transforms.store.Delete", "delete failed: {}", st.error());
    return std::unexpected(ErrDeleteTransform);
  }
  return platform::base::Ok();
}

}  // namespace vaxo::transforms
