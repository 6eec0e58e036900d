// An in-memory table of metric values: one row per point in time (milliseconds since the Unix epoch),
// one column per metric path (/node/metric). The storage adapter fills one from history and the data
// cache from its rings of recent values; history queries then page through it with Query, and the
// stacked history read writes it out with WriteJSON.
//
// Thread safety: a DataTable may be shared between threads. AddValue takes the table's lock
// exclusively; Query, WriteCSV and WriteJSON hold it shared for their whole run, so a long write-out
// delays adders but not other readers.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "metric/metric.h"
#include "platform/base/error.h"
#include "platform/chan/context.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::datatable {

namespace base = platform::base;
namespace types = rulesengine::reportgen::pkg::types;

// ---- Cells -----------------------------------------------------------------------------------------------
// Each cell kind has its text form (String), its kind code (Type) and its typed value (Value).

struct ValueBool {
  bool value = false;
  std::string String() const { return value ? "true" : "false"; }
  int Type() const { return 1; }
  types::SeriesValue Value() const { return value; }
};

struct ValueFloat64 {
  double value = 0;
  // Shortest round-trip form, exponent notation from a million up and below 0.0001 (1e+06, 2.5e-05).
  std::string String() const;
  int Type() const { return 14; }
  types::SeriesValue Value() const { return value; }
};

// Raw JSON text, embedded as it is by the JSON writer.
struct ValueJSON {
  std::string value;
  std::string String() const { return value; }
  int Type() const { return 21; }
  types::SeriesValue Value() const { return types::RawJSON{value}; }
};

struct ValueString {
  std::string value;
  std::string String() const { return value; }
  int Type() const { return 24; }
  types::SeriesValue Value() const { return value; }
};

// One cell of the table.
using Value = std::variant<ValueBool, ValueFloat64, ValueJSON, ValueString>;

// The cell's String, Type and Value, whatever its kind.
std::string CellString(const Value& v);
int CellType(const Value& v);
types::SeriesValue CellValue(const Value& v);

// The cell for a value: a Boolean, a number or a text. Any other kind (an integer, a position, nothing)
// fails with "unsupported value type: <kind name>".
base::Result<Value> NewValue(const metric::Any& v);
// Raw JSON always makes a ValueJSON (it is checked only when the table is written as JSON).
base::Result<Value> NewValue(const types::RawJSON& v);

// Output options. Without options a table is written with its header line and plain millisecond times.
struct CSVOpts {
  // Write the header line ("timestamp" and the column names) or header array first.
  bool Header = false;
  // A time layout (platform/timefmt notation) for the row times, written in the server's local zone;
  // empty for decimal milliseconds.
  std::string TimeFormat;
};

class DataTable {
 public:
  // A table with the given columns, in order, and no rows.
  explicit DataTable(std::vector<std::string> columns = {});
  DataTable(const DataTable&) = delete;
  DataTable& operator=(const DataTable&) = delete;

  // Puts `value` into the row at `time_ms` under `column`, adding the column (last) and the row when
  // they are new; a cell already there is replaced. A value the table cannot hold fails as NewValue does
  // and changes nothing.
  base::Status AddValue(int64_t time_ms, std::string_view column, const metric::Any& value);
  base::Status AddValue(int64_t time_ms, std::string_view column, const types::RawJSON& value);

  // The rows the query asks for, oldest first (newest first with SortDesc), within the range's resolved
  // ends (both included; a range given only by a duration filters nothing, and a resolved start without
  // a resolved end filters on the start alone), after Cursor, at most Limit
  // of them; NextCursor is set when more rows exist. Each requested series gets one value per row,
  // null where the table has no column or no cell for it. The caller's query is not changed.
  // Fails with "invalid time range: <reason>" when the range does not validate. A done `ctx` is not an
  // error: the rows gathered until then are returned.
  base::Result<types::TimeSeriesData> Query(const platform::chan::Context& ctx,
                                            const types::QueryConfig& config) const;

  // Writes the table as CSV: the header line (with Header), then one line per row in ascending time,
  // the row time and each column's cell text (empty for no cell). Fields are quoted when they hold a
  // comma, a double quote, CR or LF, or begin with white space. A table without columns writes nothing.
  // Output goes through a 4096-byte buffer; a failing destination fails with "write failed" ("error
  // writing header: write failed" while the header is written), and lines written before stay written.
  base::Status WriteCSV(std::ostream& out) const;
  base::Status WriteCSV(std::ostream& out, const CSVOpts& opts) const;

  // Writes the table as one compact JSON array: the header array of texts (with Header), then per row
  // the row time as a JSON text and the cells' values (null for no cell), padded to the column count.
  // A table without columns writes nothing. An encoding failure (NaN, an infinity, invalid raw JSON)
  // returns the encoder's error and writes nothing; the text goes to `out` in one write, and a failing
  // destination fails with "write failed".
  base::Status WriteJSON(std::ostream& out) const;
  base::Status WriteJSON(std::ostream& out, const CSVOpts& opts) const;

 private:
  using Row = std::vector<std::optional<Value>>;

  base::Status Put(int64_t time_ms, std::string_view column, Value cell);
  // The row time as written by WriteCSV and WriteJSON.
  static std::string RowTime(int64_t time_ms, const CSVOpts& opts);
  // Position of the first column named `name`, or -1.
  int GetColumnIndex(std::string_view name) const;

  mutable std::shared_mutex lock_;
  std::vector<std::string> header_;
  // Row time to row; the map's order is the table's time index. A row may be shorter than header_.
  std::map<int64_t, Row> rows_;
};

}  // namespace vaxo::datatable
