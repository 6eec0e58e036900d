// The records in which the time-series engine's changeable settings travel: a snapshot of the settings
// in force (RuntimeConfig), a partial update (RuntimeConfigUpdate with a disk part and a cache part), the
// range checks an update must pass before anything is changed, and Duration, a span of time that JSON
// carries as short text ("100ms", "1h30m") and reads from text or from a number of nanoseconds.
//
// The records are plain values: copy them freely; a record shared between threads must not be changed
// while another thread reads it. Every function here is safe to call from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::platform::json {
class Binder;
class Writer;
}  // namespace vaxo::platform::json

namespace vaxo::tsmem::pkg::config {

namespace base = vaxo::platform::base;

// A signed count of nanoseconds whose JSON form is the short duration text.
struct Duration {
  int64_t ns = 0;

  constexpr Duration() = default;
  constexpr Duration(base::Duration d) : ns(d.ns) {}  // NOLINT: implicit on purpose
  constexpr auto operator<=>(const Duration&) const = default;

  // The count as a plain duration.
  constexpr base::Duration Plain() const { return {ns}; }

  // The short text: "0s" for zero; else whole hours, minutes, seconds and milliseconds, each only when
  // above zero ("1h30m", "1s500ms", "720h"), parts below a millisecond dropped; a negative span or one
  // below a millisecond in the standard duration text ("-5s", "500µs").
  std::string String() const;

  // String() as a JSON string, quotes included: "\"100ms\"".
  std::string MarshalJSON() const;

  // Reads one JSON value: a number is nanoseconds (a fraction dropped toward zero, values beyond the
  // 64-bit range held at its ends); a string is a duration text ("1h30m", "1.5s", "0"). Fails with
  // `invalid duration string "<text>": <parser message>` or `invalid duration type: <kind>` for any
  // other JSON value, or with the JSON syntax error; on failure the count is unchanged.
  base::Status UnmarshalJSON(std::string_view json_text);
};

// Maps from a source name, or a source-name pattern, to a retention period. Sorted, as JSON writes them.
using RetentionTable = std::map<std::string, Duration, std::less<>>;

// The disk layer's settings in force.
struct DiskRuntimeConfig {
  Duration FlushInterval;
  Duration SyncInterval;
  int64_t SyncRecordCount = 0;
  Duration JitterWindow;
  bool CompressionEnabled = false;
  Duration CompressionAge;
  Duration RetentionDefault;
  RetentionTable RetentionBySource;
  RetentionTable RetentionByPrefix;
};

// The cache's settings in force.
struct CacheRuntimeConfig {
  bool Enabled = false;
  Duration L2WindowDuration;
  int64_t L3RetentionHours = 0;
};

// A snapshot of every changeable setting.
struct RuntimeConfig {
  DiskRuntimeConfig Disk;
  CacheRuntimeConfig Cache;
};

// Changes to the disk layer's settings: only the fields present are applied.
struct DiskConfigUpdate {
  std::optional<Duration> FlushInterval;
  std::optional<Duration> SyncInterval;
  std::optional<int64_t> SyncRecordCount;
  std::optional<Duration> JitterWindow;
  std::optional<bool> CompressionEnabled;
  std::optional<Duration> CompressionAge;
  std::optional<Duration> RetentionDefault;
  RetentionTable RetentionBySource;   // entries to add or replace
  RetentionTable RetentionByPrefix;   // entries to add or replace
  bool ClearRetentionOverrides = false;  // empty both tables before adding the entries above

  // The first failing range check, as the text of its ValidationError; bounds are inclusive and only
  // present fields are checked, in declared order, then the per-source entries, then the per-prefix ones:
  //   flushInterval 10ms..1h, syncInterval 100ms..1h, syncRecordCount 1..100000, jitterWindow 1s..1h,
  //   compressionAge 1h..168h, retentionDefault and each per-source entry 1h..87600h unless 0 (kept for
  //   ever), each per-prefix entry 1h..87600h (0 refused).
  base::Status Validate() const;
};

// Changes to the cache's settings: only the fields present are applied.
struct CacheConfigUpdate {
  std::optional<bool> Enabled;
  std::optional<Duration> L2WindowDuration;
  std::optional<int64_t> L3RetentionHours;

  // l2WindowDuration 1s..1h, l3RetentionHours 1..168, when present.
  base::Status Validate() const;
};

// A partial update of the settings; an absent part changes nothing of its layer.
struct RuntimeConfigUpdate {
  std::optional<DiskConfigUpdate> Disk;
  std::optional<CacheConfigUpdate> Cache;

  // The disk part's checks, then the cache part's; the first failure.
  base::Status Validate() const;
  // True when the disk part is present and sets a field, names a table entry, or clears the tables.
  bool HasDiskUpdates() const;
  // True when the cache part is present and sets a field.
  bool HasCacheUpdates() const;
  bool IsEmpty() const { return !HasDiskUpdates() && !HasCacheUpdates(); }
};

// A refused setting: its name ("disk.flushInterval", `disk.retentionBySource["vSensor"]`), the value
// given (a Duration or an integer) and why.
struct ValidationError {
  std::string Field;
  base::Value Value;
  std::string Message;

  // "config: invalid <field> (<value>): <message>", the value in its default text (durations as
  // 1h0m0s, integers in decimal).
  std::string Error() const;
  base::Error ToError() const { return base::Error(Error()); }
};

// JSON documents of the records, compact, members in declared order with the keys "disk", "cache",
// "flushInterval", "syncInterval", "syncRecordCount", "jitterWindow", "compressionEnabled",
// "compressionAge", "retentionDefault", "retentionBySource", "retentionByPrefix",
// "clearRetentionOverrides", "enabled", "l2WindowDuration", "l3RetentionHours". The snapshot leaves out
// empty tables; the update leaves out absent parts and fields, empty tables and a false clear flag.
std::string ToJSON(const RuntimeConfig& c);
std::string ToJSON(const RuntimeConfigUpdate& u);

// Reads an update from JSON by the system's lenient rules (keys matched without regard to case,
// unknown keys ignored); a field given as null stays absent. Fails with the first binding error or
// duration error; `out` is then unspecified.
base::Status FromJSON(std::string_view json_text, RuntimeConfigUpdate* out);

// For records of other packages that hold a Duration: writes it under `key` as its JSON string, and
// binds the member `key` (absent or null leaves `*out` as it was; a bad value fails with the texts of
// UnmarshalJSON).
void WriteMember(platform::json::Writer& w, std::string_view key, Duration d);
base::Status BindMember(const platform::json::Binder& b, std::string_view key, Duration* out);

}  // namespace vaxo::tsmem::pkg::config
