// Belongs to time-series storage (row 2 of docs/map.md), not to the rules engine its folder sits under.
//
// The records in which a history query and its answer pass between the data table, the data cache's
// history queries, the report generator, the metric API and the MCP tools: the time range of a query,
// the name of one series, the query itself and its answer, and a field-level error record.
//
// Plain values without locks: copy them freely; one object must not be changed by one thread while
// another reads it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::json {
class Writer;
class Binder;
}  // namespace vaxo::platform::json

namespace vaxo::rulesengine::reportgen::pkg::types {

namespace base = platform::base;

// The range of a history query: either a fixed start and end ("range") or a span that ends now
// ("duration"), aligned to a window step.
//
// JSON form: {"type": ..., "start": ..., "end": ..., "duration": N, "window": N}, the spans as whole
// nanoseconds (null when absent); the resolved times have no JSON form.
struct TimeRange {
  // "range" or "duration"; only GetTimeRange looks at it.
  std::string Type;
  // The ends as ISO 8601 texts with a numeric offset (2024-05-01T13:45:07+02:00).
  std::string Start;
  std::string End;
  // The resolved ends (Validate fills them from Start and End). Absent and the zero time differ.
  std::optional<base::Time> StartTime;
  std::optional<base::Time> EndTime;
  // The length of a "duration" range and the step its ends are aligned to. Absent and zero differ.
  std::optional<base::Duration> Duration;
  std::optional<base::Duration> Window;

  // Checks the range and resolves Start and End into StartTime and EndTime (in UTC), in this order:
  //   a negative Window: "window size must be positive" (zero is fine);
  //   both resolved times present: valid unless the start is after the end ("start time cannot be
  //     after end time"); the texts and Duration are not looked at;
  //   Start or End not empty: both are parsed ("invalid start timestamp format provided", "invalid end
  //     timestamp format provided"), stored in UTC, and an end before the start fails with "end time
  //     cannot be before start time" (the resolved times stay stored);
  //   no Duration: "either time range or duration must be specified".
  // Type is never examined; a range given only by a Duration is valid whatever its sign.
  base::Status Validate();

  // The start and end the range stands for at the current time; see GetTimeRangeAt.
  base::Result<std::pair<base::Time, base::Time>> GetTimeRange() const;

  // The start and end the range stands for when the current time is `now`. The range is not changed.
  //   "range": the resolved times as stored when both are present; else, when Start and End are both
  //     given, both parsed (errors as in Validate) and returned in UTC; else two zero times.
  //   "duration": fails with "either range or duration must be provided" without a Duration. The end is
  //     `now` rounded down to a whole hour, or, for a Duration under 24 hours, to a whole Window (`now`
  //     itself without a Window or with a zero one), counted from year 1; the start is the end minus the
  //     Duration, moved back onto the Window's grid counted from 1970. Both in UTC.
  //   anything else: two zero times.
  base::Result<std::pair<base::Time, base::Time>> GetTimeRangeAt(base::Time now) const;
};

// The name of one series. JSON form {"nodeID": ..., "metricName": ...}.
struct MetricIdentifier {
  std::string NodeID;
  std::string MetricName;

  // The series key "node.metric", e.g. boiler1.temperature.
  std::string String() const {
    std::string key;
    key.reserve(NodeID.size() + MetricName.size() + 1);
    return key.append(NodeID).append(".").append(MetricName);
  }

  bool operator==(const MetricIdentifier&) const = default;
};

// A history query (built in code; no JSON form).
struct QueryConfig {
  types::TimeRange TimeRange;
  // The series wanted, in order.
  std::vector<MetricIdentifier> Metrics;
  // The most rows to return; 0 or less means no limit.
  int Limit = 0;
  // Newest first instead of oldest first.
  bool SortDesc = false;
  // Milliseconds since the Unix epoch: the last row of the previous page.
  std::optional<int64_t> Cursor;
};

// A JSON text taken into an answer as it is.
struct RawJSON {
  std::string text;

  bool operator==(const RawJSON&) const = default;
};

// One value of a series in an answer: null (no value in that row), a Boolean, a number, a text or raw
// JSON.
using SeriesValue = std::variant<std::monostate, bool, double, std::string, RawJSON>;

// The answer to a history query (built in code; no JSON form).
struct TimeSeriesData {
  // One time per returned row, in the order of the query.
  std::vector<base::Time> Timestamps;
  // Series key (MetricIdentifier::String) to one value per row, in the order of Timestamps. Every
  // requested series has an entry, also when it has no rows.
  std::map<std::string, std::vector<SeriesValue>> Metrics;
  // Set only when more rows exist beyond the limit: the time of the last row returned, in milliseconds,
  // to be passed as the next query's Cursor.
  std::optional<int64_t> NextCursor;
};

// A field-level validation error; its text is "<Field>: <Message>".
struct ValidationError {
  std::string Field;
  std::string Message;

  std::string Error() const { return Field + ": " + Message; }
};

// ---- JSON forms ------------------------------------------------------------------------------------------

// Writes the record as one JSON object (declared key order).
void WriteJSON(platform::json::Writer& w, const TimeRange& r);
void WriteJSON(platform::json::Writer& w, const MetricIdentifier& id);

// Binds the members of the object the binder reads into the record (keys matched leniently; absent or
// null members leave a field as it was, except that null clears Duration and Window).
void BindJSON(platform::json::Binder& b, TimeRange* r);
void BindJSON(platform::json::Binder& b, MetricIdentifier* id);

}  // namespace vaxo::rulesengine::reportgen::pkg::types
