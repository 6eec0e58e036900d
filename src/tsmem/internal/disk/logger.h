// Logger: the write side of the time-series engine.
//
// Callers hand it one Record per value. Write checks the record, refuses values stamped outside the
// current UTC hour widened at both ends by the jitter window, calls the write hook, and queues the record
// (waiting at most WriteTimeout for room in a queue of ChannelSize). The worker tasks own the open
// HourlyWriters: each appends the lines of the sources whose names hash to its lane (so a source's
// lines keep their order, and each hour file is appended to by one task) to the file of their source and
// hour, and retires a source's files of two or more hours back when a newer hour opens; the first also
// flushes all files on the flush timer, answers Flush and Sync, and retires files idle for 30 minutes.
//
// Writable tells whether the storage takes lines now, for callers that must not accept readings they
// cannot keep (the data routes answer 503 instead). It fails from the moment a file cannot be opened,
// written or synced, or the file system has less than kMinFreeBytes left (looked at on every flush
// timer), and passes again on a flush timer at which every open file flushed, none is degraded or
// critical, no record waits for its file, the space is back and a probe file could be written. Lines
// already taken stay in their writers' buffers meanwhile (see HourlyWriter), records whose file could
// not be opened wait for it (up to kMaxHeldRecords), and both reach the files once the storage takes
// them again; only a stop before that loses them.
// The ChannelSize records are shared out between the lanes. Forcing files to storage is another task's
// job (the syncer): on the sync timer, after SyncRecordCount lines of a file, and for every retired file
// before it is closed, so a slow storage flush never holds back the queue that Write waits on. Failures
// inside the workers are counted and reported on the error log, never returned to the caller of Write.
//
//   auto logger = disk::New({disk::WithBaseDir("/data/metrics")});
//   if (!logger) return logger.error();
//   disk::RecordPtr r = (*logger)->AcquireRecord();
//   r->Timestamp = now_ms; r->Source = "boiler1"; r->Attribute = "temperature"; r->SetFloat64(21.5);
//   if (auto st = (*logger)->Write(std::move(r)); !st) ...;   // the record is the logger's either way
//
// Every method is safe to call from any number of threads. Lock order: the map lock (writersMu_) before
// an hourly writer's own lock, never the other way round; the held records' lock (heldMu_) before both.
// The write hook is read without a lock.
// lanesMu_ (the wait for the lanes at a flush) is taken alone.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/chan.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"
#include "tsmem/internal/disk/hook_slot.h"
#include "tsmem/internal/disk/dynamic_config.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/hourly_writer.h"
#include "tsmem/internal/disk/record.h"
#include "tsmem/internal/disk/timesource.h"
#include "tsmem/pkg/log/log.h"

namespace vaxo::tsmem::internal::disk {

extern const base::Error ErrBaseDirRequired;    // "disk: base directory is required"
extern const base::Error ErrOutsideJitter;      // "disk: timestamp outside jitter window"
extern const base::Error ErrChannelFull;        // "disk: write channel full"

// Below this many free bytes on its file system the writer counts as not writable.
inline constexpr uint64_t kMinFreeBytes = 256 * 1024;

// Settings fixed when the writer is made.
struct StaticConfig {
  std::string BaseDir = "./data";
  int ChannelSize = 10000;
  int WriterLanes = 1;  // worker tasks that append lines, each with its own queue
  base::Duration WriteTimeout = base::Duration::Milliseconds(10);
  std::shared_ptr<Log> ErrorLog;  // where failures are reported; the process's default log when null
};

// What the options change: the static settings, the run-time settings, and where time and files come
// from (the real ones unless a test sets others).
struct loggerConfig {
  StaticConfig Static;
  std::shared_ptr<DynamicConfig> Dynamic = std::make_shared<DynamicConfig>();
  chan::Clock* Clock = nullptr;
  std::shared_ptr<FileSystem> Files;
};

using Option = std::function<void(loggerConfig&)>;

Option WithBaseDir(std::string dir);                  // always, even to ""
Option WithChannelSize(int n);                        // when > 0
Option WithWriterLanes(int n);                        // when > 0
Option WithWriteTimeout(base::Duration d);            // when > 0
Option WithFlushInterval(base::Duration d);           // when > 0
Option WithSyncInterval(base::Duration d);            // when > 0
Option WithJitterWindow(base::Duration d);            // when > 0
Option WithErrorLogger(std::shared_ptr<Log> log);     // when not null
Option WithCompressionEnabled(bool on);               // always
Option WithCompressionAge(base::Duration d);          // when > 0
// Test seams: the clock for the hour, the jitter window, timers and idle times (must outlive the
// logger), and the file operations.
Option WithClock(chan::Clock* clock);                 // when not null
Option WithFileSystem(std::shared_ptr<FileSystem> fs);  // when not null

// Counters any task may read; each is atomic on its own.
struct MetricsSnapshot {
  uint64_t RecordsWritten = 0;         // lines appended to an hourly writer's buffer
  uint64_t RecordsDropped = 0;         // refused by the time window or a full queue
  uint64_t BytesWritten = 0;           // bytes of those lines, line feeds included
  uint64_t WriteErrors = 0;            // records lost: no hourly writer, or its append failed
  uint64_t SyncErrors = 0;             // failed syncs of an hourly writer
  uint64_t ChannelHighWater = 0;       // longest queue seen just after a record was queued
  int32_t ActiveWriters = 0;           // hourly writers open now
  uint64_t FilesRotated = 0;           // hourly writers closed because a newer hour opened
  uint64_t RecordsJitterDropped = 0;   // refused by the time window
  uint64_t RecordsChannelDropped = 0;  // refused because the queue stayed full
};

class Metrics {
 public:
  std::atomic<uint64_t> RecordsWritten{0};
  std::atomic<uint64_t> RecordsDropped{0};
  std::atomic<uint64_t> BytesWritten{0};
  std::atomic<uint64_t> WriteErrors{0};
  std::atomic<uint64_t> SyncErrors{0};
  std::atomic<uint64_t> ChannelHighWater{0};
  std::atomic<int32_t> ActiveWriters{0};
  std::atomic<uint64_t> FilesRotated{0};
  std::atomic<uint64_t> RecordsJitterDropped{0};
  std::atomic<uint64_t> RecordsChannelDropped{0};

  MetricsSnapshot Snapshot() const;
  // Every counter to 0, ActiveWriters and ChannelHighWater included.
  void Reset();
  // Raises ChannelHighWater to n when n is larger.
  void updateHighWater(uint64_t n);
};

// Called for every record that passed the checks and the time window, in the task that called Write,
// just before the record is queued: (timestamp ms, source, attribute, value, data type, semantic type,
// units, metadata). The arguments are valid only during the call.
using OnWriteFunc = std::function<void(int64_t, std::string_view, std::string_view, const base::Value&, uint8_t,
                                       std::string_view, std::string_view, std::string_view)>;

// Called once for the records of one Write or WriteAll that passed the checks and the time window, in
// their order, in the calling task, before any of them is queued. The records are valid only during the
// call. A hook that works on many records at once (the store's cache) takes its locks once per call.
using OnWriteAllFunc = std::function<void(std::span<const Record* const>)>;

// Changes a record made by WriteBinary after its value is set (semantic type, units, metadata).
using RecordOption = std::function<void(Record&)>;

class Logger;

// Makes the writer: the defaults, then each option in order. Creates BaseDir and its missing parents
// (0755) and starts the worker task. Errors: ErrBaseDirRequired for an empty BaseDir,
// "disk: create base directory: <cause>".
base::Result<std::shared_ptr<Logger>> New(std::span<const Option> options);
inline base::Result<std::shared_ptr<Logger>> New(std::initializer_list<Option> options) {
  return New(std::span<const Option>(options.begin(), options.size()));
}

// Gives a record back to its pool; the same as dropping it.
inline void ReleaseRecord(RecordPtr r) { releaseRecord(std::move(r)); }

class Logger {
 public:
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  // Closes the logger.
  ~Logger();

  // A cleared record from the writer's pool; give it to Write, or drop it to return it. It may be dropped
  // after the writer has gone.
  RecordPtr AcquireRecord() { return records_.Acquire(); }

  // Takes the record (which must not be null) whatever the result. Errors: ErrLoggerClosed, the record checks (Record::Validate),
  // ErrOutsideJitter, ErrChannelFull (after waiting WriteTimeout for room).
  base::Status Write(RecordPtr record);
  // Write for each record in order (null ones are skipped), with the records that pass the checks handed
  // to the worker together where there is room: results[i] (results as long as records, all success
  // when called) gets the error of records[i]. Takes every record.
  void WriteAll(std::span<RecordPtr> records, std::span<base::Status> results);

  // Stores `data` as an artifact file of the source's day and writes a record of type binary that names
  // it; returns the path relative to the source folder ("artifacts/<ms>.bin", or "artifacts/<ms>-<n>.bin"
  // when a file of that millisecond exists already). Checks the timestamp, source and attribute before
  // anything is created. Errors: ErrLoggerClosed, the record checks, "create artifacts directory:
  // <cause>", "write artifact: <cause>", or Write's error (the artifact file is then removed).
  base::Result<std::string> WriteBinary(int64_t timestamp, std::string_view source, std::string_view attribute,
                                        std::span<const uint8_t> data, std::span<const RecordOption> options = {});

  // Ok while the storage takes lines; else an error of ErrStorageUnavailable whose text is the first
  // failure seen ("disk: storage unavailable: write to <path>: no space left on device"). Cheap: an
  // atomic load while writable.
  base::Status Writable() const;

  // Every record queued before the call is appended and every open file flushed (Sync: also forced to
  // storage) before they return. Errors: ErrLoggerClosed, or the first error of an hourly writer.
  base::Status Flush();
  base::Status Sync();

  // Writes out what is queued, closes every file and stops the worker. Later calls do nothing.
  void Close();

  // Installs, replaces or (with an empty function) removes the write hook.
  void SetOnWrite(OnWriteFunc hook);
  // The same for the hook of whole calls (OnWriteAllFunc); both hooks may be set.
  void SetOnWriteAll(OnWriteAllFunc hook);

  // Closes and forgets the open writer of that hour file, if any (for compression). A path that is not
  // an hour file below the base directory is ignored.
  void EvictWriter(std::string_view path);
  // EvictWriter, then runs `fn` while no writer of that file can be opened, and returns its result: a
  // line for that hour that arrives meanwhile waits and then goes to a file opened after `fn` returned.
  // `fn` must be short and must not call back into the logger.
  base::Status WithWriterEvicted(std::string_view path, const std::function<base::Status()>& fn);

  Metrics& GetMetrics() { return metrics_; }
  const std::string& BaseDir() const { return static_.BaseDir; }
  // The run-time settings this writer shares with the work made on it.
  const std::shared_ptr<DynamicConfig>& Dynamic() const { return dynamic_; }
  // Where the writer's failures are reported (never null).
  const std::shared_ptr<Log>& ErrorLog() const { return static_.ErrorLog; }
  // Where the writer takes its time and its file operations from; work made on the writer shares them.
  const TimeSource& Time() const { return time_; }
  const std::shared_ptr<FileSystem>& Files() const { return fs_; }

  // Run-time settings, passed straight to Dynamic().
  base::Duration FlushInterval() const { return dynamic_->FlushInterval(); }
  void SetFlushInterval(base::Duration d) { dynamic_->SetFlushInterval(d); }
  base::Duration SyncInterval() const { return dynamic_->SyncInterval(); }
  void SetSyncInterval(base::Duration d) { dynamic_->SetSyncInterval(d); }
  int32_t SyncRecordCount() const { return dynamic_->SyncRecordCount(); }
  void SetSyncRecordCount(int32_t n) { dynamic_->SetSyncRecordCount(n); }
  base::Duration JitterWindow() const { return dynamic_->JitterWindow(); }
  void SetJitterWindow(base::Duration d) { dynamic_->SetJitterWindow(d); }
  bool CompressionEnabled() const { return dynamic_->CompressionEnabled(); }
  void SetCompressionEnabled(bool on) { dynamic_->SetCompressionEnabled(on); }
  base::Duration CompressionAge() const { return dynamic_->CompressionAge(); }
  void SetCompressionAge(base::Duration d) { dynamic_->SetCompressionAge(d); }
  base::Duration RetentionDefault() const { return dynamic_->RetentionDefault(); }
  void SetRetentionDefault(base::Duration d) { dynamic_->SetRetentionDefault(d); }
  base::Duration RetentionFor(std::string_view source) const { return dynamic_->RetentionFor(source); }
  void SetRetentionForSource(std::string_view s, base::Duration d) { dynamic_->SetRetentionForSource(s, d); }
  void SetRetentionForPrefix(std::string_view p, base::Duration d) { dynamic_->SetRetentionForPrefix(p, d); }
  void ClearRetentionOverrides() { dynamic_->ClearRetentionOverrides(); }
  config::DiskRuntimeConfig ConfigSnapshot() const { return dynamic_->Snapshot(); }
  base::Status ApplyConfigUpdate(const config::DiskConfigUpdate* u) { return dynamic_->ApplyUpdate(u); }

 private:
  friend base::Result<std::shared_ptr<Logger>> New(std::span<const Option> options);

  struct writerKey {
    std::string source;
    int64_t hourBoundary;
  };
  struct keyView {
    std::string_view source;
    int64_t hourBoundary;
  };
  struct keyHash {
    using is_transparent = void;
    size_t operator()(const writerKey& k) const { return (*this)(keyView{k.source, k.hourBoundary}); }
    size_t operator()(const keyView& k) const;
  };
  struct keyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return a.hourBoundary == b.hourBoundary && std::string_view(a.source) == std::string_view(b.source);
    }
  };
  using writerMap = std::unordered_map<writerKey, std::shared_ptr<HourlyWriter>, keyHash, keyEq>;

  struct flushRequest {
    bool sync = false;
    std::shared_ptr<chan::Chan<base::Status>> doneCh;
  };

  enum tick : uint8_t { kFlushTick, kSyncTick, kIdleTick, kWakeTick };

  explicit Logger(loggerConfig cfg);

  bool isWithinJitterWindow(int64_t timestamp) const;
  // Calls the write hooks for the admitted records of one call, in order.
  void notifyOnWrite(std::span<const Record* const> records);
  // Write's checks of one record; a record outside the time window is counted. Also encodes the line of
  // an admitted record.
  base::Status admit(Record& r);
  // The error of a record that found no room in the queue (counted as dropped unless the writer is closing).
  base::Status notQueued();
  base::Status request(bool sync);

  // An acknowledgement waiting for the write of the file its line is in (held in a `files` list beside).
  using waitingAck = std::pair<HourlyWriter*, base::Ack>;
  // What a run of records added to the written counters, added to them once for the run: the lanes'
  // tasks would otherwise contend for the counters' cache line on every record. And the writer of the
  // last record appended, which serves the next one too when it is of the same source and hour, without
  // a lookup under the writers' lock.
  struct recordRun {
    uint64_t records = 0;
    uint64_t bytes = 0;
    std::shared_ptr<HourlyWriter> last;
    // The acknowledgements of the lines appended in this run, each with the file its line is in, and
    // those files, each held once for a run of its lines (not a reference count a line).
    std::vector<waitingAck> acks;
    std::vector<std::shared_ptr<HourlyWriter>> files;
    // The files written out by settleAcks (kept here for its room).
    std::vector<std::pair<HourlyWriter*, bool>> written;
  };
  // One queue of records and the count of what went through it. Lane 0 is the first worker's, every
  // other has a task of its own.
  struct lane {
    explicit lane(size_t capacity) : records(capacity) {}
    chan::Chan<RecordPtr> records;
    std::atomic<uint64_t> sent{0};  // records queued so far
    std::atomic<uint64_t> done{0};  // of them, appended (or failed)
    std::mutex start_mu;             // guards task
    std::atomic<bool> started{false};
    chan::Task task;                 // lanes past the first: started with the lane's first record
    // Acknowledgements of lines appended while more records were queued, settled with a later run's
    // (only the lane's task touches them), and the files their lines are in, held open until then.
    std::vector<waitingAck> acks;
    std::vector<std::shared_ptr<HourlyWriter>> files;
    // The run its task processes records in, empty between runs: its lists keep their room.
    recordRun run;
  };
  size_t laneIndex(std::string_view source) const;
  // Starts the task of a lane past the first when it has none yet and is open.
  void startLane(lane& l);
  // Queues the admitted records of one lane, in order: as many as there is room for in one hand-off, the
  // rest waiting for room one by one; results[at[i]] gets the error of records[i].
  void sendToLane(lane& l, std::span<RecordPtr> records, std::span<const size_t> at, std::span<base::Status> results);

  // Worker tasks (worker.cpp).
  void writeWorker();
  void laneWorker(lane& l);
  void finishRecords(lane& l, size_t n);
  // Waits until every lane but the first has appended what was queued in it when called.
  void waitLanes();
  void schedule(tick t, base::Duration after);
  // The worker's tick handling: set `t` again after its interval when `again`, else leave it unset, and
  // park the flush and sync ticks once neither is set; wakeTicks sets every tick that is not.
  void tickDone(tick t, bool again);
  void wakeTicks();
  base::Duration tickInterval(tick t) const;
  bool anyWriters();
  void processRecord(RecordPtr r, recordRun& run);
  // processRecord of each record, which are of one source and hour: their lines go to the file under one
  // lock of its writer. A writer that cannot be had or that refuses them leaves each to processRecord.
  void processRun(std::span<RecordPtr> records, recordRun& run);
  // Writes out the files that hold lines whose requests wait (one write of each file for all of its
  // lines of the run), then finishes their acknowledgements: done when the file's write succeeded.
  void settleAcks(recordRun& run);
  // Keeps `w` open for the run's waiting acknowledgements (once for a run of its lines).
  static void holdFile(recordRun& run, const std::shared_ptr<HourlyWriter>& w);
  // Appends the record's line to its file. False when no writer could be had for it (the record is left
  // as it was, `open_error` says why); a line its writer refused is counted and reported here (true).
  bool appendRecord(Record& r, recordRun& run, base::Error* open_error);
  // Records whose file could not be opened (a full disk, say) wait in held_, in arrival order, and are
  // tried again on every flush timer and flush request, before the records that came after them; a
  // record of a source with records waiting waits too. holdRecord takes `r` unless kMaxHeldRecords wait
  // already; holdIfSourceHeld takes it when its source has records waiting (and, with no room, counts
  // it as lost).
  bool holdRecord(RecordPtr& r);
  bool holdIfSourceHeld(RecordPtr& r);
  void retryHeld();
  // processRecord of each record in order, with one update of the counters.
  // With `l` and `more` (more records are queued behind these), the acknowledgements of the run wait in
  // the lane for a later run, up to kAckBacklog of them, so that under a steady stream a file is written
  // once for many runs. With `l` and `linger` (the caller waits a little for more records before it
  // calls again) they wait as well unless a request among them waits for nothing but lines kept in the
  // lanes (anyAnswerable). Otherwise they are settled now, with those waiting in the lane.
  void processRecords(std::span<RecordPtr> records, lane* l = nullptr, bool more = false, bool linger = false);
  // Whether a request of these kept acknowledgements waits for nothing but parts parked in the lanes.
  static bool anyAnswerable(std::span<const waitingAck> acks);
  void drainChannel();
  base::Result<std::shared_ptr<HourlyWriter>> getWriter(std::string_view source, int64_t timestamp);
  void cleanupOldWritersLocked(std::string_view source, int64_t hour);
  void reapIdleWriters();
  base::Status flushAllWithError(bool sync);
  // The storage failed: Writable fails from now on with `cause` (the first one kept; logged once).
  void markUnwritable(const base::Error& cause);
  // On the flush timer, after the flush (`flushed`, its result): marks the storage unwritable when the
  // space ran low, or writable again when it has recovered (see the top of this file).
  void checkStorage(const base::Status& flushed);
  void handleFlushRequest(flushRequest& req);
  void closeAllWriters();

  // Syncer task (worker.cpp): wakes it for a sync of every open file, or hands it a retired writer to
  // sync and close (retireLocked: with writersMu_ held, the writer already out of the map).
  void requestSync();
  void retireLocked(std::shared_ptr<HourlyWriter> w);
  // Closes the retired writers listed now and then takes them off the list (the syncer, a flush).
  void closeRetired();
  void syncWorker();
  void startSyncerLocked();  // with syncMu_ held
  void stopSyncer();

  const StaticConfig static_;
  const std::shared_ptr<DynamicConfig> dynamic_;
  const TimeSource time_;
  const std::shared_ptr<FileSystem> fs_;
  const writerConfig writerCfg_;
  Metrics metrics_;

  RecordPool records_;
  std::vector<std::unique_ptr<lane>> lanes_;
  std::mutex lanesMu_;
  std::condition_variable lanesCv_;
  std::atomic<int> laneWaiters_{0};
  chan::Chan<flushRequest> flushReqCh_{0};
  // Timer ticks, and the wake-up of parked ticks; shared with the clock's pending functions, which may
  // outlive the logger. Room for one of each, so that a wake-up is never refused.
  std::shared_ptr<chan::Chan<uint8_t>> tickCh_ = std::make_shared<chan::Chan<uint8_t>>(4);
  chan::Timer timers_[3];  // worker only
  bool armed_[3] = {};      // worker only: the tick's timer is set
  uint64_t seen_[2] = {};   // worker only: RecordsWritten at the last flush and sync tick
  // Set while the flush and sync ticks are parked (nothing appended since both last ran): the next run
  // of appended records takes it back and sends kWakeTick.
  std::atomic<bool> ticksParked_{false};

  std::shared_mutex writersMu_;
  writerMap writers_;

  std::stop_source cancel_;
  std::atomic<bool> closed_{false};

  static constexpr size_t kMaxHeldRecords = 4096;
  std::mutex heldMu_;  // over held_; before writersMu_
  std::vector<RecordPtr> held_;
  std::unordered_map<std::string, size_t> heldSources_;  // records in held_ by source
  std::atomic<size_t> heldCount_{0};

  std::atomic<bool> unwritable_{false};
  mutable std::mutex unwritableMu_;  // over unwritableCause_; taken alone
  base::Error unwritableCause_{""};
  chan::Task worker_;

  std::mutex syncMu_;
  std::condition_variable syncCv_;
  bool syncWanted_ = false;   // under syncMu_
  bool syncStop_ = false;     // under syncMu_
  bool syncStarted_ = false;  // under syncMu_: syncer_ runs
  std::vector<std::shared_ptr<HourlyWriter>> retired_;  // under syncMu_; listed until closed
  std::atomic<bool> syncPending_{false};  // a cheap look before taking syncMu_
  chan::Task syncer_;  // under syncMu_: started with its first work

  HookSlot<OnWriteFunc> onWrite_;
  HookSlot<OnWriteAllFunc> onWriteAll_;
};

}  // namespace vaxo::tsmem::internal::disk
