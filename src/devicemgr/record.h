// The device record: what the registry knows about one device, and the per-metric settings that the
// normaliser applies to its readings.
//
// A DeviceRecord is the same document everywhere: in the database node "devicemgr", in the device
// routes' answers and in the export file devices/devices.json. JSON keys, in this order: "id",
// "deviceId", "alias", "description", "isEnabled", "isRegistered", "timeout", "tags", "location",
// "metrics", "createdAt", "updatedAt", "lastSeen", "lastError". A MetricConfig's keys: "alias", "units",
// "description", "type", "expression", "setPrecision", "precision".
//
// Thread safety: the registry shares each record between the normaliser, the time-out sweep and the
// device handlers. Every field is guarded by the record's reader-writer lock (GetLock) except the live
// last-seen counter, which is atomic. A copy of a record is a separate object with a lock of its own; take
// the source's lock (shared is enough) while copying.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/expr/expr.h"
#include "platform/json/writer.h"
#include "platform/kvdb/schema.h"

namespace vaxo::devicemgr {

using platform::base::Result;
using platform::base::Status;

// Metric types the normaliser enforces. Any other word, or none, means "no conversion".
inline constexpr std::string_view kTypeNumber = "number";
inline constexpr std::string_view kTypeBool = "bool";
inline constexpr std::string_view kTypeString = "string";
inline constexpr std::string_view kTypeLatLon = "latlon";

// The data entry that tells the rules whether a message reports an expired activity time-out.
inline constexpr std::string_view kTimedout = "Timedout";

struct MetricConfig {
  std::string Alias;        // name the metric is stored and shown under instead of its received name
  std::string Units;
  std::string Description;
  std::string Type;         // "number", "bool", "string", "latlon"; empty: no conversion
  std::string Expression;   // over the received value; empty: none
  bool SetPrecision = false;
  int64_t Precision = 0;    // decimals kept when SetPrecision is on (0 to 4)

  // Compiles Expression (undefined names allowed: they evaluate to nil) and keeps the program. An empty
  // expression leaves no program. A compile error is returned and leaves no program.
  Status Compile();
  // The compiled expression, or nullptr when there is none. Valid while this config is unchanged.
  const platform::expr::Program* GetProgram() const { return program_ ? &*program_ : nullptr; }

  static const platform::kvdb::Schema<MetricConfig>& RecordSchema();

 private:
  std::optional<platform::expr::Program> program_;  // shared with copies; not stored
};

class DeviceRecord {
 public:
  std::string ID;           // 20-character sortable id; the database key
  std::string DeviceID;     // identifier the collectors report; unique; never changes
  std::string Alias;        // replaces DeviceID in messages and metric paths when not empty
  std::string Description;
  bool IsEnabled = false;   // a disabled device's messages are refused
  bool IsRegistered = false;  // created or saved by a user; only registered records are stored
  int64_t Timeout = 0;      // activity time-out in seconds; 0: none
  std::string Tags;         // comma-separated, kept as one text
  std::string Location;
  std::map<std::string, MetricConfig> Metrics;  // by metric name as received
  int64_t CreatedAt = 0;    // Unix seconds
  int64_t UpdatedAt = 0;    // Unix seconds of creation or of the last change by a user
  int64_t LastSeen = 0;     // copy of the live counter, refreshed when the record is answered or exported
  std::string LastError;    // last normalisation problem; empty when the last message passed cleanly

  DeviceRecord() = default;
  // Copies every field and the live counter; the copy has a lock of its own. Hold `other`'s lock.
  DeviceRecord(const DeviceRecord& other);
  DeviceRecord& operator=(const DeviceRecord& other);

  // The last error, set and read under the record's lock (each takes the lock itself).
  void SetLastError(std::string text);
  std::string GetLastError() const;

  // The lock that guards every field. Callers never hold two records' locks at once.
  std::shared_mutex& GetLock() const { return mu_; }

  // The live last-seen counter (Unix seconds of the last message; 0 after creation or loading).
  int64_t GetLastSeen() const { return live_last_seen_.load(std::memory_order_relaxed); }
  void StoreLastSeen(int64_t unix_seconds) { live_last_seen_.store(unix_seconds, std::memory_order_relaxed); }

  // Compiles every metric's expression under the record's write lock. A metric whose expression does not
  // compile is traced ("devicemgr.CompileAll") and runs without an expression.
  void CompileAll();

  // Node name: the alias, else the identifier. The caller holds the lock.
  const std::string& NodeName() const { return Alias.empty() ? DeviceID : Alias; }

  // Writes the record as one JSON object (keys above). The caller holds the lock.
  void WriteJSON(platform::json::Writer& w) const;

  static const platform::kvdb::Schema<DeviceRecord>& RecordSchema();

 private:
  mutable std::shared_mutex mu_;
  std::atomic<int64_t> live_last_seen_{0};
};

// The alias the registry gives a new device or a discovered metric: every character (UTF-8; an
// undecodable byte counts as one) other than an ASCII letter, digit, "-" or "_" becomes one "_"; empty
// when that changes nothing. "AA:01" -> "AA_01", "x°" -> "x_", "ab-1_X" -> "".
std::string DerivedAlias(std::string_view name);

// The name of one data stream: "/" + node + "/" + metric.
std::string MetricPath(std::string_view node, std::string_view metric);

// Decodes a JSON device record (keys matched exactly, else without regard to letter case; unknown keys
// ignored; absent keys keep their defaults). Fails when the text is not JSON or a value does not fit its
// field.
Result<DeviceRecord> DecodeDeviceRecord(std::string_view json);

}  // namespace vaxo::devicemgr
