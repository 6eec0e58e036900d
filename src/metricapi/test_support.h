// Shared by the package's tests: a metric store in memory behind MetricReadWriter that reads as the data
// cache does (history and memory rows, paging with a cursor, latest values, the registry's listings).
#pragma once

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "metric/metric.h"
#include "rulesengine/reportgen/pkg/types/types.h"
#include "types/metric_read_writer.h"

namespace vaxo::metricapi::testing_util {

namespace base = platform::base;
namespace rtypes = rulesengine::reportgen::pkg::types;

// Tests fill the public fields directly and the read methods work out their answers from them on
// each call. The write overrides accept their input and drop it, so a value written through the
// interface can't be read back; use SetLatest or the fields instead. History reads change reads
// and calls without a lock, so one instance must not be read from several threads at once.
class FakeStore : public types::MetricReadWriter {
 public:
  // History rows, oldest first: time in milliseconds and the series values ("node.metric") of the row.
  std::vector<std::pair<int64_t, std::map<std::string, rtypes::SeriesValue>>> rows;
  // The separator here is a slash, while the series names inside rows use a dot.
  std::map<std::string, metric::Metric> latest;  // "node/metric" -> newest value
  struct Record {
    std::string node, metric, type;
    bool disabled = false;
  };
  // ListMetrics walks this in place without sorting, so the order decides which records a limit
  // lets through.
  std::vector<Record> registry;  // sorted by node, then metric
  types::NodeList nodes;
  std::string fail_read;  // when set, history reads fail with this text
  // Counts failed history reads too, and an unpaged read counts once, because it goes through the
  // paginated method.
  int reads = 0;
  struct Call {
    std::string type;
    int64_t from = 0, to = 0, limit = 0;
    std::optional<int64_t> cursor;
    bool descending = false;
  };
  std::vector<Call> calls;

  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view search, std::string_view type, int64_t limit,
                                                        const std::vector<std::string>& exclude) override {
    // "disabled" is the one exclude entry that has an effect; other entries are ignored.
    bool skip_disabled = std::find(exclude.begin(), exclude.end(), "disabled") != exclude.end();
    std::vector<base::ValueMap> out;
    for (const Record& r : registry) {
      std::string path = "/" + r.node + "/" + r.metric;
      if (skip_disabled && r.disabled) continue;
      // The search is a substring match on the whole path, ignoring case, so it can span the
      // slash: "A/Te" finds "/nodea/temp".
      if (!search.empty() && lower(path).find(lower(std::string(search))) == std::string::npos) continue;
      if (!type.empty() && r.type != type) continue;
      out.push_back({{"node", r.node}, {"metric", r.metric}, {"path", path}, {"type", r.type}});
      // Checked after the push, so a limit of 1 gives one record. Zero or a negative limit means
      // no limit.
      if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    }
    return out;
  }
  base::Result<types::NodeList> ListNodes(bool) override { return nodes; }
  base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view name) override {
    auto it = latest.find(std::string(node) + "/" + std::string(name));
    if (it == latest.end()) return base::Fail("metric not found");
    return it->second;
  }
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistory(std::string_view type, const std::vector<std::string>& paths,
                                                          int64_t from, int64_t to, bool descending) override {
    return ReadMetricsHistoryPaginated(type, paths, from, to, -1, std::nullopt, descending);
  }
  // A limit of -1 stands for the unpaged read.
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistoryPaginated(std::string_view type,
                                                                   const std::vector<std::string>& paths, int64_t from,
                                                                   int64_t to, int64_t limit,
                                                                   std::optional<int64_t> cursor,
                                                                   bool descending) override {
    // Counting and recording come before the failure checks, so a test can inspect a read that
    // failed. The recorded limit is the one passed in, before it is adjusted below.
    ++reads;
    calls.push_back({std::string(type), from, to, limit, cursor, descending});
    if (!fail_read.empty()) return base::Fail(fail_read);
    if (type != "history" && type != "memory") return base::Fail("invalid query type");
    // Apart from -1, a limit below 1 becomes 1000 and one above 10000 is cut: 0 gives 1000, 25000
    // gives 10000.
    if (limit != -1) limit = std::clamp<int64_t>(limit < 1 ? 1000 : limit, 1, 10000);
    std::vector<std::string> keys;
    for (const std::string& p : paths) {
      // A path needs a leading slash and exactly one more; others are skipped without an error, so
      // the result simply lacks that series. "/n1/temp" becomes the key "n1.temp".
      if (std::count(p.begin(), p.end(), '/') != 2 || p[0] != '/') continue;
      std::string key = p.substr(1);
      key[key.find('/')] = '.';
      keys.push_back(key);
    }
    // Points into rows to avoid copying the maps, which holds because rows isn't changed during
    // the call.
    std::vector<const std::pair<int64_t, std::map<std::string, rtypes::SeriesValue>>*> picked;
    for (const auto& r : rows) {
      // Both ends of the range are inclusive. A "memory" read ignores from and to, but the cursor
      // below still applies to it.
      if (type == "history" && (r.first < from || r.first > to)) continue;
      // The comparison is strict, so the row that ended the previous page isn't returned again.
      if (cursor && (descending ? r.first >= *cursor : r.first <= *cursor)) continue;
      picked.push_back(&r);
    }
    // Must happen before the page is cut, so that a descending page starts with the newest rows.
    // It relies on rows being oldest first.
    if (descending) std::reverse(picked.begin(), picked.end());
    rtypes::TimeSeriesData out;
    // Creates an entry for each key up front, so a requested series is present, though empty, when
    // no row is picked.
    for (const auto& k : keys) out.Metrics[k];
    size_t take = limit == -1 ? picked.size() : std::min(picked.size(), static_cast<size_t>(limit));
    for (size_t i = 0; i < take; ++i) {
      out.Timestamps.push_back(base::Time::UnixMilli(picked[i]->first));
      for (const auto& k : keys) {
        auto it = picked[i]->second.find(k);
        // A row without this series adds a default value, which keeps the values lined up by index
        // with Timestamps.
        out.Metrics[k].push_back(it == picked[i]->second.end() ? rtypes::SeriesValue() : it->second);
      }
    }
    // Set only when rows are left over. With times 10, 20, 30 and a limit of 2, ascending, the
    // cursor is 20; the next read returns 30 and sets no cursor.
    if (take < picked.size() && take > 0) out.NextCursor = picked[take - 1]->first;
    return out;
  }
  // Fails for every metric, so code under test sees the case of no previous value.
  base::Result<metric::Any> ReadPreviousMetric(std::string_view, std::string_view) override {
    return base::Fail("metric not found");
  }
  void WriteData(const msg::Msg&) override {}
  base::Status WriteMetric(std::string_view, std::string_view, metric::Any) override { return {}; }
  base::Status WriteMetricWithTimestamp(std::string_view, std::string_view, metric::Any, base::Time) override {
    return {};
  }

  // The key must have the "node/metric" form that ReadMetric builds. An existing value is
  // replaced, even by one with an older time.
  void SetLatest(const std::string& node_metric, metric::Any v, int64_t ms) {
    metric::Metric m;
    m.SetTime(base::Time::UnixMilli(ms)).SetVal(std::move(v));
    latest[node_metric] = m;
  }

 private:
  static std::string lower(std::string s) {
    // Taking the character as unsigned matters, because std::tolower is undefined for negative
    // values other than EOF.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  }
};

}  // namespace vaxo::metricapi::testing_util
