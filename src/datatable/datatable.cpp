/*
 * Turns metric values into typed cells, files them into rows keyed by millisecond time, and reads
 * them back page by page. Both AddValue forms build the cell first and hand it to Put, which
 * extends the header and the rows under the exclusive lock. Query holds the lock shared, finds the
 * column of each requested series once, then walks the ordered rows in either direction and adds
 * one value per series for each row it takes.
 */
#include "datatable/datatable.h"

#include <fmt/format.h>

#include <mutex>

#include "platform/text/number.h"

namespace vaxo::datatable {

namespace text = platform::text;

std::string ValueFloat64::String() const { return text::FormatFloat(value); }

std::string CellString(const Value& v) {
  return std::visit([](const auto& c) { return c.String(); }, v);
}

int CellType(const Value& v) {
  return std::visit([](const auto& c) { return c.Type(); }, v);
}

types::SeriesValue CellValue(const Value& v) {
  return std::visit([](const auto& c) { return c.Value(); }, v);
}

namespace {

// Puts the cell's value into *out in place (no temporary variant is moved).
void SetSeriesValue(types::SeriesValue* out, const Value& v) {
  struct Visitor {
    types::SeriesValue* out;
    void operator()(const ValueBool& c) const { out->emplace<bool>(c.value); }
    void operator()(const ValueFloat64& c) const { out->emplace<double>(c.value); }
    // RawJSON keeps the text apart from a plain string, which SeriesValue would otherwise hold in
    // the same way.
    void operator()(const ValueJSON& c) const { out->emplace<types::RawJSON>(types::RawJSON{c.value}); }
    void operator()(const ValueString& c) const { out->emplace<std::string>(c.value); }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace

// Normalizing first lets a dynamic value holding a float match the double branch. An integer is
// not converted, so it falls through to the error.
base::Result<Value> NewValue(const metric::Any& v) {
  metric::Any known = metric::Normalize(v);
  if (auto b = std::get_if<bool>(&known)) return ValueBool{*b};
  if (auto f = std::get_if<double>(&known)) return ValueFloat64{*f};
  if (auto s = std::get_if<std::string>(&known)) return ValueString{*s};
  return base::Fail(fmt::format("unsupported value type: {}", metric::TypeNameOf(known)));
}

base::Result<Value> NewValue(const types::RawJSON& v) { return ValueJSON{v.text}; }

DataTable::DataTable(std::vector<std::string> columns) : header_(std::move(columns)) {}

base::Status DataTable::AddValue(int64_t time_ms, std::string_view column, const metric::Any& value) {
  // The cell is made before Put is called, so a refused value adds neither a column nor a row.
  auto cell = NewValue(value);
  if (!cell) return base::Fail(cell.error());
  return Put(time_ms, column, std::move(*cell));
}

base::Status DataTable::AddValue(int64_t time_ms, std::string_view column, const types::RawJSON& value) {
  auto cell = NewValue(value);
  if (!cell) return base::Fail(cell.error());
  return Put(time_ms, column, std::move(*cell));
}

base::Status DataTable::Put(int64_t time_ms, std::string_view column, Value cell) {
  std::unique_lock lock(lock_);
  int index = GetColumnIndex(column);
  if (index < 0) {
    header_.emplace_back(column);
    index = static_cast<int>(header_.size()) - 1;
  }
  const auto pos = static_cast<size_t>(index);
  auto it = rows_.find(time_ms);
  if (it == rows_.end()) {
    // A new row gets a slot for each known column, including one added just above.
    it = rows_.emplace(time_ms, Row(header_.size())).first;
  } else if (it->second.size() <= pos) {
    // Older rows grow only when written to: a row of one cell that gets column 2 grows to three,
    // and slot 1 stays empty. Readers must therefore check a row's size.
    it->second.resize(pos + 1);
  }
  it->second[pos] = std::move(cell);
  return base::Ok();
}

// Takes no lock itself; the caller must already hold lock_.
int DataTable::GetColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < header_.size(); ++i) {
    if (header_[i] == name) return static_cast<int>(i);
  }
  return -1;
}

base::Result<types::TimeSeriesData> DataTable::Query(const platform::chan::Context& ctx,
                                                     const types::QueryConfig& config) const {
  std::shared_lock lock(lock_);
  // Validate works on a copy because it can resolve the textual ends into StartTime and EndTime,
  // and the caller's config must stay as it was.
  types::TimeRange range = config.TimeRange;
  if (auto st = range.Validate(); !st) return base::Fail(base::Error::Wrap("invalid time range", st.error()));

  // One list per distinct series key, filled once per row (a series asked for twice is still one list
  // with one value per row), from the column named by the series' metric path.
  struct Series {
    // Points into answer.Metrics, so adding later keys must not move the lists already there.
    std::vector<types::SeriesValue>* values;
    int column;
  };
  types::TimeSeriesData answer;
  std::vector<Series> series;
  for (const auto& id : config.Metrics) {
    auto [it, added] = answer.Metrics.try_emplace(id.String());
    if (!added) continue;
    std::string path;
    path.reserve(id.NodeID.size() + id.MetricName.size() + 2);
    path.append("/").append(id.NodeID).append("/").append(id.MetricName);
    // A column that does not exist gives -1 here, and the series then gets null for each row.
    series.push_back({&it->second, GetColumnIndex(path)});
  }

  const bool limited = config.Limit >= 1;
  // One row beyond the limit is gathered as proof that more exist; it is cut off again below.
  const size_t budget = limited ? static_cast<size_t>(config.Limit) + 1 : 0;
  const bool desc = config.SortDesc;
  const std::optional<int64_t> start =
      range.StartTime ? std::optional(range.StartTime->UnixMilliseconds()) : std::nullopt;
  const std::optional<int64_t> end =
      range.StartTime && range.EndTime ? std::optional(range.EndTime->UnixMilliseconds()) : std::nullopt;

  std::vector<int64_t> row_times;
  // Returns false when the walk is over.
  auto take = [&](int64_t t, const Row& row) {
    if (ctx.Done() || (limited && row_times.size() >= budget)) return false;
    // The cursor is the last row of the page before, so that row is skipped too: ascending from 2
    // starts at 3.
    if (config.Cursor && (desc ? t >= *config.Cursor : t <= *config.Cursor)) return true;
    if (start) {
      // Rows before the near end are skipped, and the first row past the far end stops the walk.
      // Descending over 2 to 4, row 5 is skipped and row 1 ends it.
      if (desc) {
        if (end && t > *end) return true;
        if (t < *start) return false;
      } else {
        if (t < *start) return true;
        if (end && t > *end) return false;
      }
    }
    row_times.push_back(t);
    answer.Timestamps.push_back(base::Time::UnixMilli(t).Local());
    for (const auto& s : series) {
      types::SeriesValue& slot = s.values->emplace_back();  // null unless the row has the cell
      const auto col = static_cast<size_t>(s.column);
      // The sign is tested first because -1 cast to size_t is a huge index.
      if (s.column >= 0 && col < row.size() && row[col]) SetSeriesValue(&slot, *row[col]);
    }
    return true;
  };
  if (desc) {
    for (auto it = rows_.rbegin(); it != rows_.rend() && take(it->first, it->second); ++it) {
    }
  } else {
    for (auto it = rows_.begin(); it != rows_.end() && take(it->first, it->second); ++it) {
    }
  }

  // A negative Limit wraps here, so limit may be used only where limited is true.
  const auto limit = static_cast<size_t>(config.Limit);
  if (limited && row_times.size() > limit) {
    // The cursor names the last row kept, not the extra one: with limit 2 over rows 1 to 5, rows
    // 1, 2 and 3 are gathered, 3 is dropped and the cursor is 2.
    answer.NextCursor = row_times[limit - 1];
    answer.Timestamps.resize(limit);
    for (auto& s : series) s.values->resize(limit);
  }
  return answer;
}

}  // namespace vaxo::datatable
