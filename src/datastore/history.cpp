// History reads: one store query per node, optionally reduced per window by a stream calculation, and
// written either as JSON text (JSONTsBuilder) or into a data table (TableBuilder).

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

#include "datastore/adapter.h"
#include "datastore/internal.h"
#include "platform/json/writer.h"
#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datastore {

namespace chan = platform::chan;
namespace timefmt = platform::timefmt;

namespace {

// What Read answers when its time range does not parse.
constexpr std::string_view kEmptySeries = "[\n\t{\n\t\t\"name\":\"\",\n\t\t\"data\": [\n\n\t\t]\n\t}\n]";

// Builds the "/node/metric" form that groupByNode takes apart, so "n1" and "temp" give "/n1/temp".
// The two extra bytes reserved are the slashes.
std::string streamName(std::string_view node, std::string_view metric_name) {
  std::string s;
  s.reserve(node.size() + metric_name.size() + 2);
  s += '/';
  s += node;
  s += '/';
  s += metric_name;
  return s;
}

// One integer or float point is enough, so a mixed series counts as numeric. An empty series does
// not, and therefore gets no calculation.
bool isNumeric(const std::vector<tsmem::DataPoint>& points) {
  return std::any_of(points.begin(), points.end(), [](const tsmem::DataPoint& p) {
    return p.DataType == tsmem::DataType::Int64 || p.DataType == tsmem::DataType::Float64;
  });
}

std::vector<metric::Metric> toMetrics(const std::vector<tsmem::DataPoint>& points) {
  std::vector<metric::Metric> out;
  out.reserve(points.size());
  for (const auto& p : points) out.push_back(dataPointToMetric(p));
  return out;
}

base::Result<std::vector<tsmem::DataPoint>> query(tsmem::Store& store, const std::string& node,
                                                  std::vector<std::string> attrs, const base::Time& start,
                                                  const base::Time& end) {
  return store.Query(chan::Context::Background(), {tsmem::WithQuerySources({node}),
                                                   tsmem::WithQueryAttributes(std::move(attrs)),
                                                   tsmem::WithQueryTimeRange(start, end)});
}

// The streams of each node, nodes in the order they first appear, a node's metrics in list order (each
// once). A stream needs a leading slash, a node and a metric; parts after a further slash are ignored.
struct NodeStreams {
  std::string node;
  std::vector<std::string> metrics;
};

std::vector<NodeStreams> groupByNode(const std::vector<std::string>& streams) {
  std::vector<NodeStreams> out;
  for (const auto& s : streams) {
    // These views point into the stream's own text, so what is kept in the result is copied into
    // strings. "/n1/temp/x" splits into "", "n1", "temp" and "x", and only the second and third
    // are used. "n1/temp" gives two parts and is skipped.
    std::vector<std::string_view> parts;
    std::string_view rest = s;
    for (;;) {
      size_t slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    if (parts.size() < 3) continue;
    auto it = std::find_if(out.begin(), out.end(), [&](const NodeStreams& n) { return n.node == parts[1]; });
    if (it == out.end()) it = out.insert(out.end(), NodeStreams{std::string(parts[1]), {}});
    if (std::find(it->metrics.begin(), it->metrics.end(), parts[2]) == it->metrics.end()) {
      it->metrics.emplace_back(parts[2]);
    }
  }
  return out;
}

// Splits one node's query result into a list per metric, keeping the order of the points within
// each list. The calculation and the builders work on one stream at a time, so this must come
// before them.
std::map<std::string, std::vector<tsmem::DataPoint>, std::less<>> byAttribute(std::vector<tsmem::DataPoint> points) {
  std::map<std::string, std::vector<tsmem::DataPoint>, std::less<>> out;
  for (auto& p : points) out[p.Attr].push_back(std::move(p));
  return out;
}

// Writes one value as JSON. Finite doubles and Booleans go out bare, and kinds without a branch of
// their own become quoted text.
void appendValue(std::string* out, const metric::Any& v) {
  namespace json = platform::json;
  if (const double* f = std::get_if<double>(&v)) {
    if (std::isfinite(*f)) {
      platform::text::AppendFloat(*out, *f);
    } else {
      *out += "null";  // JSON has no form for them
    }
  } else if (const bool* b = std::get_if<bool>(&v)) {
    *out += *b ? "true" : "false";
  } else if (const std::string* s = std::get_if<std::string>(&v)) {
    json::AppendQuoted(out, *s, false);
  } else if (const metric::LatLon* ll = std::get_if<metric::LatLon>(&v)) {
    json::AppendQuoted(out, ll->String(), false);
  } else {
    json::AppendQuoted(out, metric::FormatAny(v), false);
  }
}

}  // namespace

// ---- Pieces ----------------------------------------------------------------------------------------------

base::Result<std::pair<base::Time, base::Time>> parseTimeRange(std::string_view from, std::string_view to) {
  // Both ends are given to the minute. The end is moved to the last second of its minute, so a
  // range from 07:15 to 07:15 covers 07:15:00 to 07:15:59 and is not empty.
  auto start = timefmt::Parse(timefmt::kRangeMinute, from);
  if (!start) return std::unexpected(start.error());
  auto end = timefmt::Parse(timefmt::kRangeMinute, to);
  if (!end) return std::unexpected(end.error());
  return std::make_pair(*start, end->Add(base::Duration::Seconds(59)));
}

// Opens the object for one stream. The quotes around the name are part of the literals here, and
// only the name's characters go through the escaper.
void JSONTsBuilder::StartSession() {
  isFirstData_ = true;
  jsonStrB_ += "{\n \"name\": \"";
  platform::json::AppendEscaped(&jsonStrB_, name_, false);
  jsonStrB_ += "\",\n \"data\": [";
}

void JSONTsBuilder::NewData(const metric::Metric& m) {
  // Leaving before the separator is written keeps the commas right: a skipped point neither adds a
  // comma nor uses up the first-value state.
  if (m.Time().IsZero() || m.IsEmpty()) return;
  jsonStrB_ += isFirstData_ ? "\n    [\"" : ",\n    [\"";
  isFirstData_ = false;
  jsonStrB_ += m.TimeAsISO8601();
  jsonStrB_ += "\", ";
  appendValue(&jsonStrB_, m.Data());
  jsonStrB_ += ']';
}

// Closes the array and object that StartSession opened, so the text is complete JSON only after
// this call.
void JSONTsBuilder::EndSession() {
  isFirstData_ = false;
  jsonStrB_ += "\n\t]\n}";
}

void TableBuilder::NewData(const metric::Metric& m) {
  if (m.Time().IsZero() || m.IsEmpty()) return;
  // Set for ReadStacked, whose table is written out as JSON, where NaN and infinity have no form.
  // Values that are not numbers pass this test untouched.
  if (dropNonFinite_) {
    if (auto [f, ok] = m.AsNum(); ok && !std::isfinite(f)) return;
  }
  (void)dtable_->AddValue(m.Time().UnixMilliseconds(), name_, m.Data());  // kinds a table cannot hold are passed over
}

// Returns the writer that the points must be fed to. With fn_type 0 or a series that is not
// numeric, that is `w` itself and the holder stays empty. Otherwise it is a new calculation that
// passes its results on to `w`. The holder owns the calculation, so both it and `w` must live
// until feeding has ended.
streamcalc::Writer* createStreamCalcPipeline(streamcalc::Writer* w, int fn_type, int interval, bool numeric,
                                             std::unique_ptr<streamcalc::StreamCalc>* holder) {
  if (fn_type == 0 || !numeric) return w;
  // Interval 2 is an hour and 3 is a day; any other value, 0 included, falls back to one minute.
  base::Duration window = interval == 2   ? base::Duration::Hours(1)
                          : interval == 3 ? base::Duration::Hours(24)
                                          : base::Duration::Minutes(1);
  *holder = streamcalc::NewStreamCalc({streamcalc::WithIntervalType(streamcalc::kIntervalByTime),
                                       streamcalc::WithIntervalDuration(window),
                                       streamcalc::WithFnType(static_cast<streamcalc::CalcFnType>(fn_type))});
  (*holder)->SetWriter(w);
  return holder->get();
}

// Runs one full session for one stream. The start and end calls are made for an empty list too,
// which is how a stream without data still yields a well-formed JSON object.
void feedDataPoints(streamcalc::Writer* w, const std::vector<metric::Metric>& values) {
  w->StartSession();
  for (const auto& m : values) w->NewData(m);
  w->EndSession();
}

// ---- Reads -----------------------------------------------------------------------------------------------

std::string Adapter::Read(std::string_view /*logger_type*/, const std::vector<std::string>& nodes,
                          std::string_view metric_name, std::string_view from, std::string_view to, int interval,
                          int fn_type) {
  // The range is parsed once for all nodes. If it is bad no query is made, and the caller gets the
  // fixed empty series instead of an error.
  auto range = parseTimeRange(from, to);
  if (!range) {
    rlog::Error("datastore.Read", "Error parsing time range: {}", range.error().Text());
    return std::string(kEmptySeries);
  }
  std::string out = "[\n";
  for (size_t i = 0; i < nodes.size(); ++i) {
    std::string path = streamName(nodes[i], metric_name);
    // A fresh builder per node, since its text and its first-value state belong to a single
    // stream.
    JSONTsBuilder builder(path);
    auto points = query(*store_, nodes[i], {std::string(metric_name)}, range->first, range->second);
    if (!points) {
      rlog::Error("datastore.Read", "Error querying storage for {}: {}", path, points.error().Text());
      // The error is recorded on the adapter as well as logged, because the returned text does not
      // show that the query failed.
      addError(base::Error("error querying storage for " + path + ": " + points.error().Text(), points.error()));
      feedDataPoints(&builder, {});  // the node still answers, with no data
    } else {
      // Declared after the builder, so it is destroyed first and never outlives the writer it
      // points to.
      std::unique_ptr<streamcalc::StreamCalc> calc;
      streamcalc::Writer* w = createStreamCalcPipeline(&builder, fn_type, interval, isNumeric(*points), &calc);
      feedDataPoints(w, toMetrics(*points));
    }
    // Each node adds exactly one object, even after a failed query, so a comma before all but the
    // first is enough.
    if (i > 0) out += ",\n";
    out += builder.Str();
  }
  out += "\n]";
  return out;
}

namespace {

// Shared by ReadTable and ReadStacked. It makes one query per node for all of that node's metrics,
// then feeds each metric into the table as its own stream. A range that does not parse leaves the
// table as it was passed in.
void fillTable(Adapter& a, datatable::DataTable* table, const std::vector<std::string>& streams,
               std::string_view from, std::string_view to, int interval, int fn_type, bool drop_non_finite) {
  auto range = parseTimeRange(from, to);
  if (!range) {
    rlog::Error("datastore.ReadTable", "Error parsing time range: {}", range.error().Text());
    return;
  }
  for (const auto& ns : groupByNode(streams)) {
    auto points = query(a.store(), ns.node, ns.metrics, range->first, range->second);
    if (!points) {
      rlog::Error("datastore.ReadTable", "Error querying storage adapter for node {}: {}", ns.node,
                  points.error().Text());
      a.addError(base::Error("error querying storage for node " + ns.node + ": " + points.error().Text(), points.error()));
      // Only this node's streams stay without values; the remaining nodes are still read.
      continue;
    }
    auto grouped = byAttribute(std::move(*points));
    for (const auto& m : ns.metrics) {
      auto it = grouped.find(m);
      // Gives `pts` something to refer to when the metric returned no points, so that the found
      // list can be used by reference without a copy.
      const std::vector<tsmem::DataPoint> none;
      const auto& pts = it == grouped.end() ? none : it->second;
      TableBuilder builder(table, streamName(ns.node, m), drop_non_finite);
      std::unique_ptr<streamcalc::StreamCalc> calc;
      // Numeric or not is decided per metric, so a text metric of the same node passes through
      // while its numeric neighbours are reduced.
      streamcalc::Writer* w = createStreamCalcPipeline(&builder, fn_type, interval, isNumeric(pts), &calc);
      feedDataPoints(w, toMetrics(pts));
    }
  }
}

}  // namespace

std::unique_ptr<datatable::DataTable> Adapter::ReadTable(std::string_view /*logger_type*/,
                                                         const std::vector<std::string>& streams,
                                                         std::string_view from, std::string_view to, int interval,
                                                         int fn_type) {
  auto table = std::make_unique<datatable::DataTable>(streams);
  // Non-finite numbers are passed on to the table here, unlike in ReadStacked.
  fillTable(*this, table.get(), streams, from, to, interval, fn_type, false);
  return table;
}

// Same reading as ReadTable, but handed back as JSON text. If the table cannot be written,
// whatever the stream already holds is discarded and an empty array is returned.
std::string Adapter::ReadStacked(std::string_view /*logger_type*/, const std::vector<std::string>& streams,
                                 std::string_view from, std::string_view to, int interval, int fn_type) {
  datatable::DataTable table(streams);
  fillTable(*this, &table, streams, from, to, interval, fn_type, true);
  std::ostringstream out;
  if (!table.WriteJSON(out)) return "[]";
  return out.str();
}

// Works in three passes: scan each node for up to `limit` distinct times, merge those times into
// the page's rows, then feed each stream's values that lie on the page through the calculation
// into the table. A limit of 0 or less means no limit, and a cursor of 0 or less means the start
// of the range. When no row is found, the page keeps its empty table and its initial
// last_timestamp.
HistoryStore::Page Adapter::ReadTablePaginated(std::string_view /*logger_type*/, const std::vector<std::string>& streams,
                                               std::string_view from, std::string_view to, int interval, int fn_type,
                                               int64_t limit, int64_t cursor, bool reverse) {
  Page page;
  page.table = std::make_unique<datatable::DataTable>(streams);
  auto range = parseTimeRange(from, to);
  if (!range) {
    rlog::Error("datastore.ReadTablePaginated", "Error parsing time range: {}", range.error().Text());
    return page;
  }
  // A page is a number of rows (times), however many streams have a value at it. Each node is read in
  // the page's order from the cursor on, and only until it has given `limit` distinct times: the page's
  // rows are the first `limit` times of all the nodes together, which lie among the first `limit` of
  // each. A node that had a further time stopped short, so rows follow the page.
  struct Kept {
    std::string name;
    std::vector<metric::Metric> values;
  };
  // One entry per stream, in groupByNode's order. A node's entries are adjacent and follow its
  // metrics list, which the index arithmetic in the scan callback relies on.
  std::vector<Kept> kept;
  std::vector<int64_t> times;
  int64_t start = range->first.UnixMilliseconds();
  int64_t end = range->second.UnixMilliseconds();
  // The cursor can only narrow the range, never widen it. Reading forward, a cursor of 1000 makes
  // the range start at 1001, so the row at 1000 is not repeated. Reading backward, the cursor
  // becomes the range's end.
  if (cursor > 0) {
    if (reverse) {
      end = std::min(end, cursor);
    } else {
      start = std::max(start, cursor + 1);
    }
  }
  std::vector<int64_t> node_times;
  for (const auto& ns : groupByNode(streams)) {
    // Index of this node's first entry in `kept`, used to place its values and to clear them on
    // failure.
    const size_t first = kept.size();
    for (const auto& m : ns.metrics) kept.push_back(Kept{streamName(ns.node, m), {}});
    // Happens when the cursor has used up the range, or when the range is reversed. No scan is
    // made then.
    if (start >= end) continue;
    node_times.clear();
    bool cut = false;
    size_t rows_read = 0;
    auto st = store_->Scan(
        chan::Context::Background(),
        {tsmem::WithQuerySources({ns.node}), tsmem::WithQueryAttributes(ns.metrics),
         tsmem::WithQueryTimeRange(base::Time::UnixMilli(start), base::Time::UnixMilli(end))},
        reverse, [&](tsmem::DataPoint&& p) {
          // The position in the metrics list is also the offset from `first` in `kept`. Points of
          // other attributes are passed over without ending the scan.
          auto at = std::find(ns.metrics.begin(), ns.metrics.end(), p.Attr);
          if (at == ns.metrics.end()) return true;
          metric::Metric v = dataPointToMetric(p);
          // The same test as in TableBuilder::NewData. A point that the builder would skip must
          // not take one of the page's places here.
          if (v.Time().IsZero() || v.IsEmpty()) return true;
          // Without a calculation a value the table cannot hold makes no row, so it takes no place.
          if (fn_type == 0 && !datatable::NewValue(v.Data())) return true;
          // Comparing with the last time alone is enough because the scan delivers points in time
          // order. With limit 2 and times 10, 10, 20, 30, the second 10 adds no time, 20 fills the
          // page and 30 ends the scan. Stopping only at a new time means that all points sharing
          // the last kept time are still taken.
          if (node_times.empty() || node_times.back() != p.Timestamp) {
            if (limit > 0 && static_cast<uint64_t>(node_times.size()) == static_cast<uint64_t>(limit)) {
              cut = true;  // the node has a time past the page
              return false;
            }
            node_times.push_back(p.Timestamp);
          }
          kept[first + static_cast<size_t>(at - ns.metrics.begin())].values.push_back(std::move(v));
          return true;
        },
        pagedRowsRead_ != nullptr ? &rows_read : nullptr);
    // Added before the status is checked, so rows read by a failed scan are counted too. Relaxed
    // order is enough for a plain counter.
    if (pagedRowsRead_ != nullptr) pagedRowsRead_->fetch_add(rows_read, std::memory_order_relaxed);
    if (!st) {
      rlog::Error("datastore.ReadTablePaginated", "Error querying storage adapter for node {}: {}", ns.node,
                  st.error().Text());
      addError(base::Error("error querying storage adapter for node " + ns.node + ": " + st.error().Text(),
                           st.error()));
      // Points that arrived before the failure are dropped, and the node's times are not merged. A
      // half-read node therefore neither adds rows nor moves the page's end.
      for (size_t i = first; i < kept.size(); ++i) kept[i].values.clear();
      continue;
    }
    times.insert(times.end(), node_times.begin(), node_times.end());
    page.more = page.more || cut;
  }
  // std::unique removes only neighbouring duplicates, so the sort must come first. The list is
  // turned round only afterwards, so that cutting it at `limit` keeps the newest times of a
  // backward page.
  std::sort(times.begin(), times.end());
  times.erase(std::unique(times.begin(), times.end()), times.end());
  if (reverse) std::reverse(times.begin(), times.end());
  // Nodes that each fit the limit can exceed it together: times 10, 20 and 10, 30 with limit 2
  // merge to 10, 20, 30. The page then keeps 10 and 20 and reports more, though neither scan was
  // cut.
  if (limit > 0 && static_cast<uint64_t>(times.size()) > static_cast<uint64_t>(limit)) {
    times.resize(static_cast<size_t>(limit));
    page.more = true;
  }
  if (times.empty()) return page;
  // The time furthest along in reading order: the latest when reading forward, the earliest when
  // reading backward.
  const int64_t last = times.back();
  page.last_timestamp = last;
  for (auto& k : kept) {
    // Each stream's values came in the page's order.
    std::erase_if(k.values, [&](const metric::Metric& v) {
      // Removes values beyond the last row, such as the one at 30 in a page that ends at 20. This
      // is done before feeding, so a calculation sees only the values of this page.
      int64_t t = v.Time().UnixMilliseconds();
      return reverse ? t < last : t > last;
    });
    TableBuilder builder(page.table.get(), k.name);
    std::unique_ptr<streamcalc::StreamCalc> calc;
    streamcalc::Writer* w = createStreamCalcPipeline(&builder, fn_type, interval, true, &calc);
    feedDataPoints(w, k.values);
  }
  return page;
}

// With fn_type 0 no calculation is placed in the pipeline, so the points come out unreduced and
// the interval has no effect.
std::string Adapter::ExportData(std::string_view logger_type, const std::vector<std::string>& nodes,
                                std::string_view metric_name, std::string_view from, std::string_view to) {
  return Read(logger_type, nodes, metric_name, from, to, 0, 0);
}

}  // namespace vaxo::datastore
