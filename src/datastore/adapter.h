// The storage adapter: the one way the rest of the server reaches the history of metric values.
//
// Start-up makes one adapter per start (NewAdapter on the "metrics" folder of the data directory, with the
// configuration file's Storage section, behind the history stage of datacache/history); the data cache
// hands it every value it caches (Write), reads history through it (Read, ReadStacked, ReadTable,
// ReadTablePaginated) and stops it at shutdown (Stop). The adapter owns the time-series store underneath
// and adds to it:
//   - the source rule, which decides from the history settings (history_config.h) which sources are
//     stored: never while history is off; system sources always; excluded devices never; then every
//     device, or only the listed ones;
//   - the mapping between Metric values and the store's data points, both ways;
//   - a ring of the last ten storage errors, shown by the web UI;
//   - a log handler that takes the store's own reports to the logging facility.
// The latest adapter made successfully is the package-wide one (ActiveAdapter), through which the
// storage routes and the sensor simulator reach it.
//
//   auto adapter = datastore::NewAdapter(data_dir + "/metrics", flags::Get().Storage);
//   if (!adapter) { /* run without history */ }
//   (*adapter)->Write("byUTC", "boiler", "temp", m);
//   std::string json = (*adapter)->Read("byUTC", {"boiler"}, "temp", "2024-05-01:10:00", "2024-05-01:10:05", 0, 0);
//   (*adapter)->Stop();
//
// Thread safety: every method may be called from any thread at once. Locks: mu_ guards the settings and
// the source maps (held for a whole settings change, and only for the source rule by Write); errMu_
// guards the error ring. The two are never held together, and neither is held while the package-wide
// adapter's own lock is.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "datastore/history_config.h"
#include "datatable/datatable.h"
#include "flags/flags.h"
#include "metric/metric.h"
#include "platform/base/ack.h"
#include "platform/base/error.h"
#include "platform/chan/clock.h"
#include "tsmem/store.h"

namespace vaxo::datastore {

// What the data cache needs of the history: one Write per cached value, the four history reads and the
// final Stop. The adapter implements it; tests of the data cache can stand in a fake.
class HistoryStore {
 public:
  virtual ~HistoryStore() = default;

  virtual base::Status Write(std::string_view logger_type, std::string_view node, std::string_view metric_name,
                             const metric::Metric& m) = 0;
  // The values of one message of `node`, in order: Write for each (an implementation may settle what is
  // common to them once). A refused value does not stop the others.
  virtual void WriteAll(std::string_view logger_type, std::string_view node,
                        std::span<const std::pair<std::string, metric::Metric>> values) {
    for (const auto& [name, m] : values) (void)Write(logger_type, node, name, m);
  }
  // WriteAll for values the caller gives up: an implementation that keeps them for later takes them over.
  // `ack` is their request's acknowledgement part: finished once every value that is stored has its line
  // in its file (write(2) returned), and at once for values that are not stored; failed when one is lost.
  virtual void WriteAllOwned(std::string_view logger_type, std::string_view node,
                             std::vector<std::pair<std::string, metric::Metric>> values, base::Ack ack = {}) {
    WriteAll(logger_type, node, values);
    ack.Done();
  }
  // The values of several messages, each of its own node, in order: WriteAll for each (an implementation
  // may hand them all to its store together). `ack`, when given, is finished as WriteAllOwned's.
  struct NodeValues {
    std::string_view node;
    std::span<const std::pair<std::string, metric::Metric>> values;
    base::Ack* ack = nullptr;
  };
  virtual void WriteMany(std::string_view logger_type, std::span<const NodeValues> messages) {
    for (const auto& m : messages) {
      WriteAll(logger_type, m.node, m.values);
      if (m.ack != nullptr) m.ack->Done();
    }
  }
  // Ok while the store takes writes; else why not (a full disk, a write error). Default: always Ok.
  virtual base::Status Writable() const { return base::Ok(); }
  // Whether a value of `node` written now would be kept (the history settings may leave the node out,
  // or history may be off). Default: every node is kept.
  virtual bool Keeps(std::string_view /*node*/) const { return true; }
  // See types::MetricReadWriter::BeginBatch: a store that queues its writes may hold this thread's writes
  // back until the outermost EndBatch and queue them together. Default: nothing is held.
  virtual void BeginBatch() {}
  virtual void EndBatch() {}
  virtual std::string Read(std::string_view logger_type, const std::vector<std::string>& nodes,
                           std::string_view metric_name, std::string_view from, std::string_view to, int interval,
                           int fn_type) = 0;
  virtual std::string ReadStacked(std::string_view logger_type, const std::vector<std::string>& streams,
                                  std::string_view from, std::string_view to, int interval, int fn_type) = 0;
  virtual std::unique_ptr<datatable::DataTable> ReadTable(std::string_view logger_type,
                                                          const std::vector<std::string>& streams,
                                                          std::string_view from, std::string_view to, int interval,
                                                          int fn_type) = 0;
  struct Page {
    std::unique_ptr<datatable::DataTable> table;
    int64_t last_timestamp = 0;  // ms of the page's last row, 0 when none
    bool more = false;           // rows follow the page's last one
  };
  virtual Page ReadTablePaginated(std::string_view logger_type, const std::vector<std::string>& streams,
                                  std::string_view from, std::string_view to, int interval, int fn_type, int64_t limit,
                                  int64_t cursor, bool reverse) = 0;
  virtual void Stop() = 0;
};

// How many tasks share a stage of the history writes (the data cache's history lanes, the disk writer's
// lanes) on this process's cores: half of them, 1 to 4 (1 on one or two cores), which leaves the rest to
// the data path's workers and the producers.
size_t LanesForCores();

// Test seams of NewAdapter.
struct AdapterOptions {
  // The present for the adapter's future-time check and for the store's writer, cache and background
  // work; the system clock when null. Must outlive the adapter.
  platform::chan::Clock* clock = nullptr;
  // When given, the rows that paged reads (ReadTablePaginated) read from the hour files are added to it.
  // Must outlive the adapter.
  std::atomic<uint64_t>* paged_rows_read = nullptr;
};

class Adapter final : public HistoryStore {
 public:
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;
  ~Adapter() override;

  // Stores one value of `node` (the source) and `metric_name` (the attribute); `logger_type` is ignored.
  // A source the source rule does not store: success, nothing done. Errors: "metric has nil value" (a
  // value without content), "metric has a future time greater than 24 hours" (stamped more than a day
  // ahead; logged), or the store's refusal unchanged (put into the error ring and logged).
  base::Status Write(std::string_view logger_type, std::string_view node, std::string_view metric_name,
                     const metric::Metric& m) override;
  // Write for each value, with the source settings looked up once for the message.
  void WriteAll(std::string_view logger_type, std::string_view node,
                std::span<const std::pair<std::string, metric::Metric>> values) override;
  // WriteAll for each message, with the values of them all handed to the store's writer together.
  void WriteMany(std::string_view logger_type, std::span<const NodeValues> messages) override;
  // The store's Writable.
  base::Status Writable() const override { return store_->Writable(); }
  // IsSourceStored.
  bool Keeps(std::string_view node) const override { return IsSourceStored(node); }

  // ---- History reads (history.cpp) ----
  // Times are "2024-05-01:13:45" (UTC, minute precision); the range runs from the from minute up to, not
  // including, 59 s after the to minute. `interval`: 2 one hour, 3 one day, else one minute. `fn_type`: 0
  // the stored values; 1 min, 2 max, 3 mean, 4 count, 5 first, 6 last, 7 sum of squared deviations per
  // window; any other code the mean. Text series are never reduced (except by the paged read). Reads
  // never fail: a failed store query is logged, put into the error ring, and leaves that node empty.

  // One JSON series per node, in list order: {"name": "/node/metric", "data": [["<time>", value], ...]}.
  // Always valid JSON: NaN and the infinities are written as null, a position as its "[lat,lon]" text.
  // A time text that does not parse gives one series with an empty name and no data.
  std::string Read(std::string_view logger_type, const std::vector<std::string>& nodes, std::string_view metric_name,
                   std::string_view from, std::string_view to, int interval, int fn_type) override;
  // ReadTable's table as a compact JSON list of rows (header row first; numbers that are not finite
  // are left out of the table, so they read as null); "[]" when the table cannot be written, the empty
  // text for a table without columns.
  std::string ReadStacked(std::string_view logger_type, const std::vector<std::string>& streams,
                          std::string_view from, std::string_view to, int interval, int fn_type) override;
  // A table with one column per stream ("/node/metric"), in the caller's order; one store query per
  // node, nodes taken in the order they first appear. Streams of fewer than three "/" parts are skipped.
  std::unique_ptr<datatable::DataTable> ReadTable(std::string_view logger_type, const std::vector<std::string>& streams,
                                                  std::string_view from, std::string_view to, int interval,
                                                  int fn_type) override;
  // As ReadTable, one page of rows: the values after `cursor` (before it with `reverse`, then newest
  // first; 0 or less: no cursor) at the first `limit` distinct times over all streams together (0 or
  // less: no limit), each row with every stream's value at that time. last_timestamp is the page's last
  // row, more whether rows follow it; passing last_timestamp back as the cursor gives the next page.
  // Without a function, values the table cannot hold (positions) make no row.
  Page ReadTablePaginated(std::string_view logger_type, const std::vector<std::string>& streams,
                          std::string_view from, std::string_view to, int interval, int fn_type, int64_t limit,
                          int64_t cursor, bool reverse) override;

  // Marks `source` as a system source with an enforced retention: stored whatever the settings say
  // (while history is on), never kept in the settings' device list. An empty name is ignored.
  void RegisterSystemSource(std::string_view source, SourceConfig cfg);

  // Closes the store (writes out what is queued); a failure is logged. The adapter stays reachable but
  // its store refuses everything afterwards. A second call does nothing.
  void Stop() override;

  // The texts of up to ten recent storage errors, oldest first; empty when none.
  std::vector<std::string> GetErrorsStringList() const;

  // ---- Data directory (datadir.cpp) ----
  // The folder the store was opened on.
  const std::string& BasePath() const { return basePath_; }
  // The listing of the store's day folders by source and of the legacy per-metric tree, as tab-indented
  // JSON. Errors: "No metrics present" (nothing to list), "Error in reading data directory filesystem".
  base::Result<std::string> ListDataDirAsJSON() const;
  // Removes the folders that the JSON list of listing nodes names ("context"."absPath"); only folders
  // strictly below the base path once links are resolved. Errors: "Error in parsing request data",
  // "Error in deleting data directories" (after every node was tried).
  base::Status DeleteDataDirs(std::string_view body) const;
  // The raw history of `metric_name` of `nodes` in Read's form.
  std::string ExportData(std::string_view logger_type, const std::vector<std::string>& nodes,
                         std::string_view metric_name, std::string_view from, std::string_view to);

  // ---- Internal to the package ----
  // Whether the source rule stores `source` now.
  bool IsSourceStored(std::string_view source) const;
  // Puts an error into the ring (overwriting the oldest when full).
  void addError(const base::Error& err);
  // The settings in force, or nothing before the first were applied.
  std::optional<HistoryConfig> currentConfig() const;
  // See SetConfig (history_config.h). `filters_only` installs the record's switches and lists without
  // touching the store or the database (used when a stored record is refused at start).
  base::Status applyConfig(HistoryConfig c, bool filters_only);
  tsmem::Store& store() { return *store_; }

 private:
  friend base::Result<std::shared_ptr<Adapter>> NewAdapter(const std::string&, const flags::StorageSection&,
                                                           const AdapterOptions&);
  Adapter(std::unique_ptr<tsmem::Store> store, std::string base_path, platform::chan::Clock& clock,
          std::atomic<uint64_t>* paged_rows_read);
  // IsSourceStored with mu_ held (shared at least).
  bool sourceStoredLocked(std::string_view source) const;
  // Write of a value whose source is stored.
  base::Status writeStored(std::string_view node, std::string_view metric_name, const metric::Metric& m);
  // The adapter's own checks of a value for the store (not empty, not more than a day ahead).
  base::Status checkStored(std::string_view metric_name, const metric::Metric& m) const;
  // The same with `settled`, a time a day past a reading of the present no later than the present: a
  // value not after it is not too far ahead, and only a later one needs the exact present. A batch reads
  // it once for all its values.
  base::Status checkStored(std::string_view metric_name, const metric::Metric& m, base::Time settled) const;
  // Records and logs a value the store refused.
  void storeFailed(std::string_view metric_name, const base::Error& err);

  // Per-source retentions for the store, built under mu_.
  tsmem::pkg::config::RuntimeConfigUpdate sourcesUpdateLocked(bool is_global,
                                                              const std::map<std::string, SourceConfig, std::less<>>& sources) const;
  void installFiltersLocked(const HistoryConfig& c);

  std::unique_ptr<tsmem::Store> store_;
  const std::string basePath_;
  platform::chan::Clock& clock_;
  std::atomic<uint64_t>* const pagedRowsRead_;  // AdapterOptions::paged_rows_read

  mutable std::shared_mutex mu_;
  bool isEnabled_ = true;                                            // under mu_
  bool isGlobal_ = false;                                            // under mu_
  std::optional<HistoryConfig> currentConfig_;                       // under mu_
  std::map<std::string, SourceConfig, std::less<>> sources_;        // under mu_
  std::set<std::string, std::less<>> excludeDevices_;                // under mu_
  std::map<std::string, SourceConfig, std::less<>> systemSources_;  // under mu_

  mutable std::mutex errMu_;
  std::array<std::optional<base::Error>, 10> errBuf_;  // under errMu_
  size_t errCursor_ = 0;                               // under errMu_: the oldest slot, next to overwrite

  std::once_flag stopOnce_;
};

// Opens the store on `data_dir` with the Storage section's options (each only when set and positive;
// cache on and a 5 s jitter window unless set), makes the adapter the package-wide one, loads and
// applies the history settings, and logs "Initialized storage adapter at <dir>". Fails with
// "datastore: failed to open storage adapter: <the store's error>" (wrapping it), leaving the
// package-wide adapter as it was.
base::Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& data_dir, const flags::StorageSection& cfg,
                                                  const AdapterOptions& options = {});

// The adapter of the latest successful NewAdapter, or null before the first. Stays set after Stop.
std::shared_ptr<Adapter> ActiveAdapter();

// RegisterSystemSource on the package-wide adapter; nothing without one.
void RegisterSystemSource(std::string_view source, SourceConfig cfg);

}  // namespace vaxo::datastore
