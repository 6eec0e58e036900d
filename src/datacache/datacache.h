// The live data cache: the latest 300 values of every metric of every node, written through to the
// history store, offered as live-data events, and reachable by the rest of the server through the
// MetricReadWriter interface.
//
//   auto cache = std::make_shared<datacache::DataCache>(history);  // start sequence: datacache/history's Open
//   cache->WriteMetric("boiler", "temp", 21.5);
//   auto latest = cache->Get("/boiler/temp");
//   cache->Stop();                                                  // stop sequence; closes the history store
//
// Start-up owns the server's cache and hands it to what reads and writes it (the transform and rules
// engines, the collectors, the web, metric and MCP routes); a restart makes a new one. Thread safety:
// every method may be called from any thread at once; see cache.h for the lock order.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "datacache/cache.h"
#include "datacache/events.h"
#include "msg/msg.h"
#include "platform/chan/context.h"
#include "types/metric_read_writer.h"

namespace vaxo::devicemgr {
class Registry;
}

namespace vaxo::datacache {

namespace rtypes = rulesengine::reportgen::pkg::types;

class DataCache final : public types::MetricReadWriter {
 public:
  // `history` may be null (rings only). `give_up`: how long a live-data event waits for a reader.
  explicit DataCache(std::shared_ptr<datastore::HistoryStore> history,
                     base::Duration give_up = base::Duration::Seconds(1));
  // With the device registry whose devices and metrics the listings (ListMetrics, ListNodes, the
  // dashboards' sources) show; it must outlive the cache. Without one they are empty.
  DataCache(std::shared_ptr<datastore::HistoryStore> history, const devicemgr::Registry& devices,
            base::Duration give_up = base::Duration::Seconds(1));
  DataCache(const DataCache&) = delete;
  DataCache& operator=(const DataCache&) = delete;

  // The stop sequence: ends the live-data sender and stops the history store (flushes and closes it).
  // Every writer (the transform engine, the rules engine, the collectors) must be stopped first.
  void Stop();

  // The history store's Writable; Ok without history.
  base::Status StorageWritable() const override {
    const auto* history = cache_.History();
    return history != nullptr ? history->Writable() : base::Ok();
  }
  // The history store's Keeps; false without history.
  bool HistoryKeeps(std::string_view node) const override {
    const auto* history = cache_.History();
    return history != nullptr && history->Keeps(node);
  }

  // The device registry the cache was made with, or nullptr.
  const devicemgr::Registry* Devices() const { return devices_; }
  DCache& Cache() { return cache_; }
  const DCache& Cache() const { return cache_; }
  // The live-data queue the MQTT broker reads (unbuffered).
  std::shared_ptr<EventQueue> MQTTPubCh() const { return events_.Queue(); }
  Publisher& Events() { return events_; }

  // Caches every data entry as /node/<key> at `t` and writes it to history, then publishes one live-data
  // event for the whole map. Nothing at all for an empty data map. `collector` is not used.
  void ProcessData(std::string_view collector, const std::string& node, base::Time t, const msg::Msg& m);
  // Caches one value of a metric path at the current time / at `t`; no event. Nothing for a path of fewer
  // than three parts.
  void Set(std::string_view path, metric::Any value) override;
  void ResetDataStream(std::string_view path) override { cache_.ResetDataStream(path); }
  void DelDataStream(std::string_view path) override { cache_.DelDataStream(path); }
  void SetWithTime(std::string_view path, metric::Any value, base::Time t);
  // Newest / second-newest sample of a metric path; nothing when the node or metric is not held. A metric
  // with one sample has an empty (zero time, no value) previous sample.
  std::optional<metric::Metric> Get(std::string_view path) const;
  std::optional<metric::Metric> GetPrevious(std::string_view path) const;

  // Creates the stream: a first value (0.0 for "number", "" for "string", false for "boolean", none for
  // any other type) at the current UTC time, cached, stored and published like a message.
  void AddDataStream(std::string_view path, std::string_view property_type);

  // History queries. Query: the history store's raw points of the identified metrics between the range's
  // resolved ends, through the data table's query ("start and end time must be specified" without both).
  base::Result<rtypes::TimeSeriesData> Query(const platform::chan::Context& ctx, const rtypes::QueryConfig& cfg);
  // As Query, one page: at most cfg.Limit rows (each with every identified series) after cfg.Cursor
  // (before it with SortDesc), keeping no more of the store's values than the page needs; NextCursor, the
  // time of the page's last row, only while rows of the range follow it.
  base::Result<rtypes::TimeSeriesData> QueryPaginated(const platform::chan::Context& ctx,
                                                      const rtypes::QueryConfig& cfg);
  // The last five minutes held in the rings (before the newest write among the paths), one row per
  // millisecond, with the config's SortDesc, Cursor and Limit; from and to play no part.
  rtypes::TimeSeriesData ReadLatestBufferAsTimeSeriesData(const std::vector<std::string>& paths,
                                                          const rtypes::QueryConfig& cfg) const;

  // ---- MetricReadWriter ----
  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view search, std::string_view type,
                                                        int64_t limit,
                                                        const std::vector<std::string>& exclude) override;
  base::Result<types::NodeList> ListNodes(bool refresh) override;
  base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view metric) override;
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistory(std::string_view query_type,
                                                          const std::vector<std::string>& paths, int64_t from,
                                                          int64_t to, bool descending) override;
  base::Result<rtypes::TimeSeriesData> ReadMetricsHistoryPaginated(std::string_view query_type,
                                                                   const std::vector<std::string>& paths,
                                                                   int64_t from, int64_t to, int64_t limit,
                                                                   std::optional<int64_t> cursor,
                                                                   bool descending) override;
  base::Result<metric::Any> ReadPreviousMetric(std::string_view node, std::string_view metric) override;
  base::Result<metric::Any> ReadPreviousMetricBefore(std::string_view node, std::string_view metric, base::Time t,
                                                     const base::Value& value) override;
  void WriteData(const msg::Msg& m) override;
  void WriteDataAs(std::string_view node, const msg::Msg& m) override;
  base::Status WriteMetric(std::string_view node, std::string_view metric, metric::Any value) override;
  base::Status WriteMetricWithTimestamp(std::string_view node, std::string_view metric, metric::Any value,
                                        base::Time t) override;
  // One node lookup, the ring writes in order, one history hand-off and one live-data event for them all.
  void WriteMetrics(std::string_view node, std::span<const std::pair<std::string, metric::Any>> values,
                    base::Time t) override;
  // Passed to the history store (the history stage holds this thread's hand-offs until the outermost
  // EndBatch).
  void BeginBatch() override;
  void EndBatch() override;

 private:
  const devicemgr::Registry* devices_ = nullptr;
  DCache cache_;
  Publisher events_;
};

}  // namespace vaxo::datacache
