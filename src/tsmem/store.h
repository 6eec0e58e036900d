// Store: the embedded time-series engine. It keeps timestamped values of named attributes, grouped by
// source, in hourly CSV files under one data directory; checks and types every value and hands it to
// the asynchronous disk writer; keeps the latest values and recent windows in a bounded cache fed from
// the writer's hook; answers range queries and streams from the files; compresses closed hours every 5
// minutes and deletes expired days every hour in the background; and reads and changes its run-time
// settings.
//
//   auto store = tsmem::Open({tsmem::WithDataDir(data + "/metrics")});
//   if (!store) return store.error();
//   (*store)->Write({.Timestamp = now_ms, .Source = "boiler", .Attr = "temp", .Value = 21.5,
//                    .DataType = tsmem::DataType::Float64});
//   auto points = (*store)->Query(ctx, {tsmem::WithQuerySources({"boiler"}),
//                                       tsmem::WithQueryTimeRange(from, to)});
//   (*store)->Close();
//
// Every method may be called from many threads at once. Open starts the writer's task, the compression
// task and the retention task; Close stops them and is final: afterwards Write, Flush, Sync, Query and
// Stream fail with ErrStoreClosed, while Latest, LatestAll, RuntimeConfig and UpdateConfig still work.
// The write hook, the cache update and the write callback run in the task that called Write, before it
// returns: a slow callback slows every writer. Query collects at most disk::kDefaultMaxQueryRows rows
// (longer ranges: Stream, or narrower queries). The store's own locks (the callback's, the retention
// request's) are never held together, nor while the writer, the cache or a callback runs.
#pragma once

#include <atomic>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/ack.h"
#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "platform/chan/context.h"
#include "platform/chan/task.h"
#include "tsmem/internal/disk/hook_slot.h"
#include "tsmem/pkg/config/config.h"
#include "tsmem/pkg/log/log.h"
#include "tsmem/types.h"

namespace vaxo::tsmem {

namespace chan = vaxo::platform::chan;
namespace config = vaxo::tsmem::pkg::config;

namespace internal::disk {
class Logger;
class CompressionManager;
class RetentionManager;
class Reader;
class RowStream;
class Record;
}  // namespace internal::disk
namespace internal::cache {
class CacheManager;
class CachedReader;
}  // namespace internal::cache

// What Open collects; defaults as given.
struct storeConfig {
  std::string dataDir;  // required
  bool cacheEnabled = true;
  int channelSize = 10000;
  int writerLanes = 1;  // disk writer tasks, each appending the lines of its share of the sources
  base::Duration writeTimeout = base::Duration::Milliseconds(10);
  base::Duration flushInterval = base::Duration::Milliseconds(100);
  base::Duration syncInterval = base::Duration::Milliseconds(500);
  base::Duration jitterWindow = base::Duration::Seconds(5);
  std::shared_ptr<Log> errorLogger;             // where the background work reports; the default log when null
  std::optional<bool> compressionEnabled;       // not set: the disk layer's default stays
  base::Duration compressionAge;                // 0: the disk layer's default stays
  chan::Clock* clock = nullptr;                 // test seam: the time of the writer, cache and background work
};

using StoreOption = std::function<void(storeConfig&)>;
StoreOption WithDataDir(std::string dir);
StoreOption WithCacheEnabled(bool on);
StoreOption WithChannelSize(int n);                  // when > 0
StoreOption WithWriterLanes(int n);                  // when > 0
StoreOption WithWriteTimeout(base::Duration d);      // when > 0
StoreOption WithFlushInterval(base::Duration d);     // when > 0
StoreOption WithSyncInterval(base::Duration d);      // when > 0
StoreOption WithJitterWindow(base::Duration d);      // when > 0
StoreOption WithCompressionEnabled(bool on);         // false is a setting too
StoreOption WithCompressionAge(base::Duration d);    // when > 0
StoreOption WithErrorLogger(std::shared_ptr<Log> log);  // when not null
// For tests: the clock (which must outlive the store) that the writer, the cache and the background work
// take the present and their timers from.
StoreOption WithClock(chan::Clock* clock);

// The filters of a query; a bound of 0 or less (in ms) is no bound, an empty list matches everything.
struct queryConfig {
  std::vector<std::string> sources;
  std::vector<std::string> attributes;
  int64_t startTime = 0;
  int64_t endTime = 0;
};
using QueryOption = std::function<void(queryConfig&)>;
QueryOption WithQuerySources(std::vector<std::string> sources);
QueryOption WithQueryAttributes(std::vector<std::string> attributes);
// [start, end) as Unix milliseconds.
QueryOption WithQueryTimeRange(base::Time start, base::Time end);

// Called with every value that passed the writer's checks and time window, just before it is queued.
using OnWriteFunc = std::function<void(const DataPoint&)>;

// The rows of a Stream, one at a time. Owned by one consumer; Close may be called from any thread.
// Dropping the iterator closes it and waits for its producer to end.
class Iterator {
 public:
  Iterator(const Iterator&) = delete;
  Iterator& operator=(const Iterator&) = delete;
  ~Iterator();

  // Waits for the next row (true) or the end: false with no error when the files are read, false with
  // the context's error when the stream's context is done first (when both are ready, either may win),
  // false at once after Close.
  bool Next();
  // The row Next last delivered.
  const tsmem::DataPoint& DataPoint() const { return current_; }
  // The error Next recorded; none at a normal end.
  std::optional<base::Error> Err() const { return err_; }
  // Stops the producer; Next returns false from then on. Always returns no error; later calls do nothing.
  base::Status Close();

 private:
  friend class Store;
  Iterator() = default;

  std::unique_ptr<internal::disk::RowStream> rows_;
  chan::Context ctx_;
  tsmem::DataPoint current_;
  std::optional<base::Error> err_;
  std::mutex closeMu_;
  std::atomic<bool> closed_{false};
};

class Store;

// Opens the store: the defaults, then each option in order. Creates the data directory and starts the
// writer, the compression and the retention. Errors: ErrDataDirRequired (nothing is created), the disk
// writer's creation error unchanged.
base::Result<std::unique_ptr<Store>> Open(std::span<const StoreOption> options);

class Store {
 public:
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  // Closes the store and waits for every task it started.
  ~Store();

  // Checks the point (DataPoint::Validate), converts its value to the stored type and queues it for the
  // writer. Value conversion: int64 takes any integer (an unsigned one bit for bit); float64 any integer
  // or float; bool a Boolean; string and binary a text. Errors: ErrStoreClosed, the checks, a
  // TypeMismatchError, "disk: timestamp outside jitter window", "disk: write channel full",
  // "disk: logger closed". A point refused for a full queue has already reached the cache and callback.
  base::Status Write(const DataPoint& point);
  // Write for each point in order, with one hand-off to the writer for all that pass (as far as its queue
  // has room): results[i] (as long as points, all success when called) gets the error of points[i].
  // acks, when given (as long as points), holds the acknowledgement part of each point: it is finished
  // once the point's line is in its file (write(2) returned), at once when the point fails its checks or
  // its time window, and failed when the point is refused for want of room or lost.
  void WriteAll(std::span<const DataPoint> points, std::span<base::Status> results, std::span<base::Ack> acks = {});
  // WriteAll of points given by reference (the same checks, conversions, errors and order): each point's
  // texts and value are copied once, straight into the writer's record.
  void WriteAll(std::span<const PointRef> points, std::span<base::Status> results, std::span<base::Ack> acks = {});

  // The matching points from the hour files, ascending by timestamp (equal timestamps in no fixed
  // order). Errors: ErrStoreClosed, the context's when it is done, the file reader's unchanged
  // (disk::ErrTooManyRows among them).
  base::Result<std::vector<DataPoint>> Query(const chan::Context& ctx, std::span<const QueryOption> options);
  base::Result<std::vector<DataPoint>> Query(const chan::Context& ctx, std::initializer_list<QueryOption> options) {
    return Query(ctx, std::span<const QueryOption>(options.begin(), options.size()));
  }

  // The matching points in time order, ascending or (`descending`) newest first, handed to `emit` one at
  // a time until it returns false: only the hours up to the stop are read, and no more than about one
  // hour's points are held at a time, so a reader that wants the first few points of a long range does
  // not load the range. Equal timestamps in no fixed order. `rows_read`, when given, is increased by the
  // rows read from the files. Errors: ErrStoreClosed, the context's when it is done (checked before each
  // point), the file reader's.
  base::Status Scan(const chan::Context& ctx, std::span<const QueryOption> options, bool descending,
                    const std::function<bool(DataPoint&&)>& emit, size_t* rows_read = nullptr);
  base::Status Scan(const chan::Context& ctx, std::initializer_list<QueryOption> options, bool descending,
                    const std::function<bool(DataPoint&&)>& emit, size_t* rows_read = nullptr) {
    return Scan(ctx, std::span<const QueryOption>(options.begin(), options.size()), descending, emit, rows_read);
  }

  // The matching points in file order (day, source, hour file, line), unsorted. Errors: ErrStoreClosed,
  // the context's, the file reader's. The caller owns the iterator.
  base::Result<std::unique_ptr<Iterator>> Stream(const chan::Context& ctx, std::span<const QueryOption> options);
  base::Result<std::unique_ptr<Iterator>> Stream(const chan::Context& ctx, std::initializer_list<QueryOption> options) {
    return Stream(ctx, std::span<const QueryOption>(options.begin(), options.size()));
  }

  // The cache's latest value of the pair (whether or not the cache is enabled now); nothing without cache.
  std::optional<DataPoint> Latest(std::string_view source, std::string_view attribute) const;
  // Every latest value of the source by attribute; nothing without cache or values.
  std::optional<std::map<std::string, DataPoint>> LatestAll(std::string_view source) const;

  // Installs, replaces or (with an empty function) removes the write callback.
  void SetOnWrite(OnWriteFunc callback);

  // The settings in force: the disk writer's, and the cache's (false, 0, 0 without cache).
  config::RuntimeConfig RuntimeConfig() const;
  // Validates the whole update (nothing changes on failure), applies the disk part, then the cache part
  // (ignored without cache); a failure is returned and what was applied before stays. A disk part that
  // sets the default retention, names per-source retentions or clears the overrides starts one
  // retention pass at once, in the background. Null does nothing.
  base::Status UpdateConfig(const config::RuntimeConfigUpdate* update);

  // The writer's Writable: Ok while the storage takes lines, else why not (an error of
  // disk::ErrStorageUnavailable). Callers that answer a client check it before taking readings.
  base::Status Writable() const;

  // The writer's Flush and Sync: every point queued before is in its file (Sync: on storage). Errors:
  // ErrStoreClosed, the writer's.
  base::Status Flush();
  base::Status Sync();

  // Stops the compression, then the retention (each after its pass under way), then closes the writer,
  // which writes out what is queued. A second call does nothing. Always returns no error.
  base::Status Close();

 private:
  friend base::Result<std::unique_ptr<Store>> Open(std::span<const StoreOption> options);
  Store();

  // The records one call of the writer admitted, in order: into the cache, then to the SetOnWrite callback.
  void onDiskWriteAll(std::span<const internal::disk::Record* const> records);
  void runRetentionSoon();

  std::shared_ptr<internal::disk::Logger> logger_;
  std::unique_ptr<internal::disk::CompressionManager> compression_;
  std::unique_ptr<internal::disk::RetentionManager> retention_;
  std::unique_ptr<internal::cache::CacheManager> cache_;
  std::unique_ptr<internal::disk::Reader> reader_;
  std::unique_ptr<internal::cache::CachedReader> cachedReader_;
  std::atomic<bool> closed_{false};

  internal::disk::HookSlot<OnWriteFunc> onWrite_;

  // The retention pass a settings change asks for; requests while one runs are folded into one more.
  std::mutex retentionRunMu_;
  bool retentionAgain_ = false;    // under retentionRunMu_
  bool retentionRunning_ = false;  // under retentionRunMu_
  chan::Task retentionRun_;
};

inline base::Result<std::unique_ptr<Store>> Open(std::initializer_list<StoreOption> options) {
  return Open(std::span<const StoreOption>(options.begin(), options.size()));
}

}  // namespace vaxo::tsmem
