// The stored transforms: records of type TransformConfig in the database node "datacollectors" (shared
// with the collector records, each type in its own bucket), encoded with the compact MessagePack codec.
// Identifiers sort by creation time, so the store's key order is creation order, which the engine takes
// as its execution order at start.
//
// ConfigStore is a cheap handle; any thread may use it (the database serialises its own transactions).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::transforms {

using platform::base::Error;
using platform::base::Result;
using platform::base::Status;

// One stored transform; also what the profile packages import and export.
// JSON: {"id": ..., "transformType": ..., "config": <the configuration object as received>}.
struct TransformConfig {
  std::string ID;             // 20-character sortable identifier; the record's key
  std::string TransformType;  // the kind as it was sent ("compute", "Translate", ...)
  std::string Config;         // the kind's configuration: JSON text, kept exactly as received

  static const platform::kvdb::Schema<TransformConfig>& RecordSchema();
  bool operator==(const TransformConfig&) const = default;
};

// Writes the record as one JSON object; an empty Config is written as null.
void WriteJSON(platform::json::Writer& w, const TransformConfig& tc);

// Errors of the store, with their fixed texts (tested with Is()).
extern const Error ErrAddTransform;     // "Error adding transform configuration to database"
extern const Error ErrUpdateTransform;  // "Error updating transform configuration to database"
extern const Error ErrTransformNotFound;  // "Transform with ID not found"
extern const Error ErrDeleteTransform;  // "Error deleting transform configuration from database"

class ConfigStore {
 public:
  // A store over `node` (the "datacollectors" node in the MessagePack codec); with no node every
  // operation fails ("database not open").
  explicit ConfigStore(std::optional<platform::kvdb::Node> node) : dbNode_(std::move(node)) {}

  // The store of the process's database (db::Handle()).
  static ConfigStore Open();

  // Saves a new record in one write transaction. Failures wrap ErrAddTransform: "Database error: ..."
  // (the transaction cannot start), "database error while saving to database: ...", "database error
  // while commiting to database: ...".
  Status Add(std::string_view id, std::string_view transform_type, std::string_view config) const;

  // Appends every record to *out in key order. On failure *out holds what was read and the error is
  // "error while loading configurations from database: <why>".
  Status List(std::vector<TransformConfig>* out) const;

  // The record with identifier `id`; ErrTransformNotFound on any failure.
  Result<TransformConfig> Get(std::string_view id) const;

  // Overwrites the record found under `id` with one carrying `new_id`. ErrTransformNotFound when there
  // is none; else failures are ErrUpdateTransform, wrapped by "Update db failed" or "Commit db failed"
  // when saving or committing fails.
  Status Update(std::string_view id, std::string_view new_id, std::string_view transform_type,
                std::string_view config) const;

  // Removes the record. ErrTransformNotFound when there is none, ErrDeleteTransform when removing fails.
  Status Delete(std::string_view id) const;

 private:
  Result<platform::kvdb::Node> node() const;

  std::optional<platform::kvdb::Node> dbNode_;
};

}  // namespace vaxo::transforms
