// MetricReadWriter: the one way in which the metric API, the MCP server's metric tools and the transform
// engine reach metrics: list them, read the newest and the previous value, read history, and write single
// values or whole messages.
//
// The live data cache implements it; the start sequence hands each user a reference to the cache after
// the cache is made and before any collector starts. Users keep the reference for the life of the process.
//
// Implementations must be safe to call from any number of threads at once: callers are the transform
// worker, HTTP handlers, MCP tool handlers and report jobs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "metric/metric.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "rulesengine/reportgen/pkg/types/types.h"

namespace vaxo::types {

// What ListNodes answers: the node names, sorted (a name that two devices share appears twice), and per
// node name a map with "description", "isEnabled", "isRegistered", "timeout", "lastSeen", "lastError" and
// "metricCount".
struct NodeList {
  std::vector<std::string> Names;
  platform::base::ValueMap Details;
};

class MetricReadWriter {
 public:
  virtual ~MetricReadWriter() = default;

  // The device registry's metric rows, each a map with the texts "node", "metric", "path" and "type".
  // A non-empty `search` keeps the rows whose path contains it (any letter case), a non-empty `type`
  // the rows of exactly that type, a `limit` above zero the first that many rows; `exclude` holds the
  // words "disabled" and "unregistered" to leave those devices out.
  virtual platform::base::Result<std::vector<platform::base::ValueMap>> ListMetrics(
      std::string_view search, std::string_view type, int64_t limit, const std::vector<std::string>& exclude) = 0;

  // The registry's node names and details (see NodeList); `refresh` changes nothing.
  virtual platform::base::Result<NodeList> ListNodes(bool refresh) = 0;

  // The newest cached sample of node/metric, value and time. "metric not found" when the cache holds no
  // such node or metric.
  virtual platform::base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view metric) = 0;

  // History of the metric paths ("/node/metric") between `from` and `to` (milliseconds since the Unix
  // epoch). `query_type` is exactly "history" (the time-series store) or "memory" (the last five minutes
  // held in the cache), else "invalid query type".
  virtual platform::base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistory(
      std::string_view query_type, const std::vector<std::string>& paths, int64_t from, int64_t to,
      bool descending) = 0;

  // As ReadMetricsHistory, one page of at most `limit` rows (below 1: 1000; above 10000: 10000) after
  // `cursor` (before it when descending). The answer's NextCursor is set when more rows follow.
  virtual platform::base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistoryPaginated(
      std::string_view query_type, const std::vector<std::string>& paths, int64_t from, int64_t to, int64_t limit,
      std::optional<int64_t> cursor, bool descending) = 0;

  // The value of the second-newest sample of node/metric; no value (and no error) when the metric holds
  // a single sample. "metric not found" as for ReadMetric.
  virtual platform::base::Result<metric::Any> ReadPreviousMetric(std::string_view node, std::string_view metric) = 0;

  // What ReadPreviousMetric answered while the newest write of node/metric stamped `t` holding `value` was
  // the newest sample: the value written just before it, whatever was written since; no value (and no
  // error) when nothing was written before it. "metric not found" as for ReadMetric; "sample not found"
  // when no held sample has that time and value, or the one before it has been overwritten. Default:
  // ReadPreviousMetric, for caches that keep no times.
  virtual platform::base::Result<metric::Any> ReadPreviousMetricBefore(std::string_view node, std::string_view metric,
                                                                       platform::base::Time /*t*/,
                                                                       const platform::base::Value& /*value*/) {
    return ReadPreviousMetric(node, metric);
  }

  // Caches every data entry of `m` under the message's node (DeviceIP when DeviceIPAsID is true, else
  // DeviceID; "unknown" when that entry is missing or not text) at its Timestamp (now when it has none),
  // writes them to history and publishes one live-data event. The caller keeps the message.
  virtual void WriteData(const msg::Msg& m) = 0;
  // WriteData for a message whose node the caller has found already: `node` must be the one WriteData
  // would take from the message. A cache may skip finding it again. Default: WriteData.
  virtual void WriteDataAs(std::string_view /*node*/, const msg::Msg& m) { WriteData(m); }

  // Caches `value` as /node/metric at the current time, writes it to history and publishes it. No
  // normalisation and no rule evaluation take place. Write failures are not reported.
  virtual platform::base::Status WriteMetric(std::string_view node, std::string_view metric, metric::Any value) = 0;

  // As WriteMetric, at time `t`.
  virtual platform::base::Status WriteMetricWithTimestamp(std::string_view node, std::string_view metric,
                                                          metric::Any value, platform::base::Time t) = 0;

  // WriteMetricWithTimestamp for each value of `node`, in order, at time `t`. The cache writes them with one
  // hand-off to history and one live-data event; this form is the one-by-one fallback.
  virtual void WriteMetrics(std::string_view node, std::span<const std::pair<std::string, metric::Any>> values,
                            platform::base::Time t) {
    for (const auto& [name, value] : values) (void)WriteMetricWithTimestamp(node, name, value, t);
  }

  // The rule counters' metrics, kept by path ("/node/metric") in the cache: Set caches a value at the
  // current time (no live-data event), ResetDataStream empties the metric's samples and DelDataStream
  // removes it. Default: nothing.
  virtual void Set(std::string_view /*path*/, metric::Any /*value*/) {}
  virtual void ResetDataStream(std::string_view /*path*/) {}
  virtual void DelDataStream(std::string_view /*path*/) {}

  // Ok while history takes writes; else why not (a full disk, a write error), so that a producer that
  // answers a client refuses readings it could not keep. Default: always Ok.
  virtual platform::base::Status StorageWritable() const { return platform::base::Ok(); }
  // Whether history would keep a reading of `node` written now: a reading it would not keep (history off,
  // the node left out by the history settings) is taken whatever StorageWritable says. Default: true.
  virtual bool HistoryKeeps(std::string_view /*node*/) const { return true; }

  // From BeginBatch to the matching EndBatch, the history hand-offs of the writes that this thread makes
  // may be held back and made together at EndBatch: a writer of many messages in a row wakes the history
  // writer once for all of them. The cached values are readable at once as always. Pairs may nest (the
  // outermost EndBatch hands over). Default: nothing is held.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
};

}  // namespace vaxo::types
