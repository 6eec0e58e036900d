// The live data cache's store: per node and metric the latest 300 samples in a ring, the views the
// dashboards read, and the administration of data streams.
//
//   DCache c(history);                      // history may be null: rings only
//   c.WrData("byUTC", "boiler", "temp", m); // ring write, then history write
//   auto [latest, found] = c.RdNewData("boiler", "temp");
//
// A metric path is "/node/metric": split at every slash, the second part is the node and the third the
// metric; further parts are ignored and a path of fewer than three parts names nothing.
//
// Thread safety: every method may be called from any thread at once. Lock order: the cache's node-table
// lock (shared for lookups, exclusive while a node is made, deleted or all are cleared), then a node's
// reader-writer lock, then a metric's mutex. History writes run after every cache lock is released.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/adapter.h"
#include "metric/metric.h"
#include "platform/base/error.h"

namespace vaxo::datacache {

namespace history {
class Queue;
}  // namespace history

namespace base = platform::base;

inline constexpr size_t kRingSize = 300;

// Node and metric of a metric path; false for a path of fewer than three parts.
struct PathParts {
  std::string node;
  std::string metric;
};
bool SplitPath(std::string_view path, PathParts* out);

// Milliseconds since the Unix epoch of a sample's time (whole seconds times 1000 plus whole ms).
int64_t SampleMillis(const metric::Metric& m);

// The ring of one metric: 300 slots made at creation, overwritten in place. "Newest" and "previous"
// follow the order of writes, not the samples' times. Safe to share; every operation holds its mutex.
class Metric {
 public:
  explicit Metric(std::string name);
  Metric(const Metric&) = delete;
  Metric& operator=(const Metric&) = delete;

  const std::string& Name() const { return name_; }
  void WrData(const metric::Metric& m);
  void WrData(metric::Metric&& m);
  // The newest / second-newest write; an empty sample (zero time, no value) when there is none.
  metric::Metric RdNewData() const;
  metric::Metric RdPrevData() const;
  // The sample written just before the newest write holding exactly time `t` and value `v`: what
  // RdPrevData gave while that write was the newest. An empty sample when nothing was written before it;
  // nullopt when no held write has that time and value, or it is the oldest that a full ring holds (what
  // came before it may have been written over).
  std::optional<metric::Metric> RdPrevDataBefore(base::Time t, const metric::Any& v) const;
  // Every written sample, oldest write first.
  std::vector<metric::Metric> RdAllData() const;
  // Milliseconds of the sample written last (0 before the first write).
  int64_t LastTS() const;
  // Walking back from the newest write, the samples until the first one older than `since_ms` (a sample
  // at exactly `since_ms` is kept), oldest first.
  std::vector<metric::Metric> RdDataSince(int64_t since_ms) const;
  // Writes the zero of the newest sample's kind (0.0, false or "") at that sample's time; nothing for
  // any other kind or an empty ring.
  void Reset();
  // Asks for what a write touches (the name, the lock, the counters and the slot it fills) to be
  // brought into this thread's cache. Changes nothing.
  void Prefetch() const noexcept;

 private:
  template <typename M>
  void writeLocked(M&& m);

  // The name, the lock and the counters come first, on the lines every write touches; the ring last.
  const std::string name_;
  mutable std::mutex mu_;
  size_t next_ = 0;                            // under mu_: the slot the next write fills
  size_t count_ = 0;                           // under mu_: written slots, at most kRingSize
  int64_t lastTS_ = 0;                         // under mu_
  // &buf_[next_], for Prefetch: written under mu_, read without it (a hint; always a slot of buf_).
  std::atomic<const metric::Metric*> nextSlot_;
  std::array<metric::Metric, kRingSize> buf_;  // under mu_
};

// The metrics of one node. Safe to share.
class Node {
 public:
  explicit Node(std::string name) : name_(std::move(name)) {}
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& Name() const { return name_; }
  // Makes the metric when absent, stamps the node's last update with the current time, writes the ring.
  void WrData(const std::string& metric_name, metric::Metric m) { WrData(metric_name, std::move(m), base::Time::Now()); }
  // The same with the current time given (the values of one message share one reading of the clock).
  void WrData(const std::string& metric_name, metric::Metric m, base::Time now);
  // WrData of each value in order, under one hold of the node's lock.
  void WrDataAll(std::span<const std::pair<std::string, metric::Metric>> values, base::Time now);
  // The metric's ring, or null when it does not exist.
  std::shared_ptr<Metric> Find(std::string_view metric_name) const;
  base::Result<std::shared_ptr<Metric>> GetMetric(std::string_view metric_name) const;  // "Metric not found"
  void DelMetric(std::string_view metric_name);
  void ResetMetric(std::string_view metric_name);
  void DelAllMetrics();
  // Metric names in byte order.
  std::vector<std::string> List() const;
  bool Empty() const;
  base::Time LastUpdated() const;

 private:
  const std::string name_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Metric>, std::less<>> metrics_;  // under mu_
  base::Time lastUpdated_;                                              // under mu_
  // Under mu_: the metrics of the last WrDataAll, in the order of its values. A device sends the same
  // metrics in the same order message after message, so the next write finds each of them here with
  // one comparison of its name instead of a search of metrics_. Entries of metrics_ only: emptied
  // whenever a metric leaves metrics_.
  std::vector<Metric*> recent_;
};

class DCache {
 public:
  // `history` receives every written sample; null runs the cache on its rings alone.
  explicit DCache(std::shared_ptr<datastore::HistoryStore> history);
  DCache(const DCache&) = delete;
  DCache& operator=(const DCache&) = delete;

  datastore::HistoryStore* History() const { return history_.get(); }

  // Writes one sample into the ring of node/metric (made on first write), then hands it to history;
  // history failures are the adapter's to log.
  void WrData(std::string_view logger_type, const std::string& node, const std::string& metric_name,
              const metric::Metric& m);
  // The same for a node already looked up with getOrCreateNode (a message's values share one lookup).
  void WrData(Node& node, std::string_view logger_type, const std::string& metric_name, const metric::Metric& m,
              base::Time now);
  // The values of one message of `node`, in order: every ring write, then the history writes of them all
  // at once (the history store takes the values over, and `ack`, which it finishes once they are written
  // or known not to be stored; without a history it is done here).
  void WrDataAll(Node& node, std::string_view logger_type, std::vector<std::pair<std::string, metric::Metric>> values,
                 base::Time now, base::Ack ack = {});
  // A vector for the values of a next WrDataAll, given back by the history lanes when history is the
  // history queue (see history::Queue::TakeValues: its elements, if any, are left from an earlier write,
  // to be overwritten or dropped); else a new one.
  std::vector<std::pair<std::string, metric::Metric>> TakeValues();
  // WrData after splitting `path`; nothing for a path of fewer than three parts.
  void LegacyWrData(std::string_view logger_type, std::string_view path, const metric::Metric& m);

  // Newest / second-newest sample and whether the node and metric exist.
  std::pair<metric::Metric, bool> RdNewData(std::string_view node, std::string_view metric_name) const;
  std::pair<metric::Metric, bool> RdPrevData(std::string_view node, std::string_view metric_name) const;
  // Metric::RdPrevDataBefore of node/metric, and whether the node and metric exist.
  std::pair<std::optional<metric::Metric>, bool> RdPrevDataBefore(std::string_view node, std::string_view metric_name,
                                                                  base::Time t, const metric::Any& v) const;
  std::pair<std::vector<metric::Metric>, bool> RdAllData(std::string_view node, std::string_view metric_name) const;
  std::shared_ptr<Node> getNode(std::string_view name) const;
  std::shared_ptr<Metric> findMetric(std::string_view node, std::string_view metric_name) const;
  // The node, made when absent. This thread holds it until its next call of getOrCreateNode (see below),
  // so the reference stays good until then even when the node leaves the table meanwhile.
  Node& getOrCreateNode(std::string_view name);
  void DelNode(std::string_view name);
  void ClearNodes();
  // Node names in byte order.
  std::vector<std::string> NodeNames() const;

  // ---- Views (views.cpp) ----
  // {"name": node, "data": [["<time>", value], ...]} of the ring, oldest first; samples at the zero time
  // are left out. The header and the closing text alone for a node or metric not held.
  std::string RdAllDataJSON(std::string_view node, std::string_view metric_name) const;
  std::string LegacyRdAllDataJSON(std::string_view path) const;
  // The last five minutes (before the newest write among the paths) as a compact JSON table: a header
  // ["timestamp", path...] then one row per millisecond, ascending: "<ms>", one value or null per path.
  // "[]" when no path is held or a value cannot be encoded.
  std::string ReadLatestBufferAsJSON(const std::vector<std::string>& paths) const;
  // The history read of one path; the empty text without a history store.
  std::string LegacyRdHistoryDataJSON(std::string_view path, std::string_view from, std::string_view to,
                                      int resolution, int downsampling) const;

  // ---- Data streams (streams.cpp) ----
  // Resets: the metric's Reset (ring only). Delete: removes the metric, and the node once it holds none.
  void ResetDataStream(std::string_view path);
  void DelDataStream(std::string_view path);

 private:
  std::shared_ptr<datastore::HistoryStore> history_;
  history::Queue* const queue_;  // history_ when that is the history queue, else null
  mutable std::shared_mutex nodesMu_;
  std::map<std::string, std::shared_ptr<Node>, std::less<>> nodes_;  // under nodesMu_
  // getOrCreateNode keeps, for each thread, the nodes it has found, so that the writers do not take
  // nodesMu_ for every message. They are tied to this cache by its number (unique in the process) and
  // dropped when a node leaves nodes_ (which counts up nodesGen_, under nodesMu_).
  const uint64_t number_;
  std::atomic<uint64_t> nodesGen_{0};
};

}  // namespace vaxo::datacache
