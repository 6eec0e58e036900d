// The views of the cache that the dashboard data routes read.
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "datacache/cache.h"
#include "datacache/values.h"
#include "platform/json/codec.h"
#include "platform/json/writer.h"

namespace vaxo::datacache {

std::string DCache::RdAllDataJSON(std::string_view node, std::string_view metric_name) const {
  std::string out = "{\n \"name\": ";
  platform::json::AppendQuoted(&out, node);
  out += ",\n \"data\": [";
  auto [samples, found] = RdAllData(node, metric_name);
  bool first = true;
  for (const auto& s : samples) {
    // Skipped before first is touched, so the commas follow the entries written, not the samples
    // read; a skipped leading sample leaves no stray comma.
    if (s.Time().IsZero()) continue;
    out += first ? "\n    [\"" : ",\n    [\"";
    first = false;
    out += s.TimeAsISO8601();
    out += "\", ";
    out += ValueText(s.Data());
    out += "]";
  }
  out += "\n  ]\n}";
  return out;
}

std::string DCache::LegacyRdAllDataJSON(std::string_view path) const {
  PathParts p;
  // A path that does not split still gives an object of the usual shape, with an empty name.
  if (!SplitPath(path, &p)) return RdAllDataJSON("", "");
  return RdAllDataJSON(p.node, p.metric);
}

// Builds a table with a header row, then one row per millisecond in which some path has a sample.
// If p has 1 at 1000, and q has 5 at 1000 and 6 at 2000, the rows are ["timestamp", p, q],
// ["1000", 1, 5] and ["2000", null, 6].
std::string DCache::ReadLatestBufferAsJSON(const std::vector<std::string>& paths) const {
  if (paths.empty()) return "[]";
  struct Source {
    std::shared_ptr<Metric> metric;
    size_t pos;
  };
  std::vector<Source> sources;
  int64_t newest = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    PathParts p;
    if (!SplitPath(paths[i], &p)) continue;
    auto m = findMetric(p.node, p.metric);
    if (!m) continue;
    newest = std::max(newest, m->LastTS());
    // Keeps the index in paths, not in sources: a path that is malformed or unknown still owns its
    // column, which stays empty.
    sources.push_back({std::move(m), i});
  }
  if (sources.empty() || newest == 0) return "[]";

  // The window ends at the newest sample of all the paths, not at the current time, so old data
  // still shows. With newest 1000000 it starts at 700000.
  const int64_t since = newest - kWindowMillis;
  std::map<int64_t, base::ValueList> rows;  // ordered by time, ascending
  for (const auto& src : sources) {
    for (const auto& s : src.metric->RdDataSince(since)) {
      auto [it, added] = rows.try_emplace(SampleMillis(s));
      // A new row gets a cell for every path at once; the write at src.pos below relies on that
      // size.
      if (added) it->second.resize(paths.size());
      it->second[src.pos] = metric::ToValue(s.Data());  // a later write of the same millisecond wins
    }
  }
  base::ValueList table;
  table.reserve(rows.size() + 1);
  base::ValueList header{base::Value("timestamp")};
  for (const auto& p : paths) header.emplace_back(p);
  table.emplace_back(std::move(header));
  for (auto& [ms, cells] : rows) {
    base::ValueList row;
    row.reserve(cells.size() + 1);
    row.emplace_back(fmt::format("{}", ms));
    for (auto& c : cells) row.push_back(std::move(c));
    table.emplace_back(std::move(row));
  }
  auto text = platform::json::Encode(base::Value(std::move(table)));
  return text ? *text : "[]";
}

std::string DCache::LegacyRdHistoryDataJSON(std::string_view path, std::string_view from, std::string_view to,
                                            int resolution, int downsampling) const {
  // No history store and a malformed path both give an empty text, not empty JSON.
  if (!history_) return "";
  PathParts p;
  if (!SplitPath(path, &p)) return "";
  return history_->Read("byUTC", {p.node}, p.metric, from, to, resolution, downsampling);
}

}  // namespace vaxo::datacache
