/*
 * Builds the time-series writer from its options and carries records from callers to the worker
 * tasks. In the calling thread a record is checked, encoded and shown to the hooks, then it joins
 * the queue of the lane picked by hashing its source. Flush and Sync use a separate request
 * channel and wait for the worker's answer. Calls that write or flush look at closed_ first, and
 * cancel_ ends the waits of those that got past it. Eviction takes syncMu_ while holding
 * writersMu_, so the two must not be taken in the opposite order.
 */
#include "tsmem/internal/disk/logger.h"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>

#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::disk {

const base::Error ErrBaseDirRequired = base::Error::Sentinel("disk: base directory is required");
const base::Error ErrOutsideJitter = base::Error::Sentinel("disk: timestamp outside jitter window");
const base::Error ErrChannelFull = base::Error::Sentinel("disk: write channel full");

namespace {
// Names tried for the artifacts of one source and millisecond before giving up.
constexpr int kMaxArtifactNames = 1000;
}  // namespace

// ---- Options ---------------------------------------------------------------------------------------------

Option WithBaseDir(std::string dir) {
  // The path is copied on each call, so one Option can configure several loggers. An empty path is
  // stored too: it replaces the default and makes New fail unless a later option sets another.
  return [dir = std::move(dir)](loggerConfig& c) { c.Static.BaseDir = dir; };
}
Option WithWriterLanes(int n) {
  return [n](loggerConfig& c) {
    if (n > 0) c.Static.WriterLanes = n;
  };
}
Option WithChannelSize(int n) {
  return [n](loggerConfig& c) {
    if (n > 0) c.Static.ChannelSize = n;
  };
}
Option WithWriteTimeout(base::Duration d) {
  return [d](loggerConfig& c) {
    if (d.ns > 0) c.Static.WriteTimeout = d;
  };
}
Option WithFlushInterval(base::Duration d) {
  return [d](loggerConfig& c) {
    if (d.ns > 0) c.Dynamic->SetFlushInterval(d);
  };
}
Option WithSyncInterval(base::Duration d) {
  return [d](loggerConfig& c) {
    if (d.ns > 0) c.Dynamic->SetSyncInterval(d);
  };
}
Option WithJitterWindow(base::Duration d) {
  return [d](loggerConfig& c) {
    if (d.ns > 0) c.Dynamic->SetJitterWindow(d);
  };
}
Option WithErrorLogger(std::shared_ptr<Log> log) {
  return [log = std::move(log)](loggerConfig& c) {
    if (log) c.Static.ErrorLog = log;
  };
}
Option WithCompressionEnabled(bool on) {
  return [on](loggerConfig& c) { c.Dynamic->SetCompressionEnabled(on); };
}
Option WithCompressionAge(base::Duration d) {
  return [d](loggerConfig& c) {
    if (d.ns > 0) c.Dynamic->SetCompressionAge(d);
  };
}
Option WithClock(chan::Clock* clock) {
  return [clock](loggerConfig& c) {
    if (clock != nullptr) c.Clock = clock;
  };
}
Option WithFileSystem(std::shared_ptr<FileSystem> fs) {
  return [fs = std::move(fs)](loggerConfig& c) {
    if (fs) c.Files = fs;
  };
}

// ---- Metrics ---------------------------------------------------------------------------------------------

MetricsSnapshot Metrics::Snapshot() const {
  // The loads are separate, not one consistent picture. A record refused between two of them may
  // show in RecordsChannelDropped yet be absent from RecordsDropped, which was read earlier.
  MetricsSnapshot s;
  s.RecordsWritten = RecordsWritten.load();
  s.RecordsDropped = RecordsDropped.load();
  s.BytesWritten = BytesWritten.load();
  s.WriteErrors = WriteErrors.load();
  s.SyncErrors = SyncErrors.load();
  s.ChannelHighWater = ChannelHighWater.load();
  s.ActiveWriters = ActiveWriters.load();
  s.FilesRotated = FilesRotated.load();
  s.RecordsJitterDropped = RecordsJitterDropped.load();
  s.RecordsChannelDropped = RecordsChannelDropped.load();
  return s;
}

void Metrics::Reset() {
  RecordsWritten = 0;
  RecordsDropped = 0;
  BytesWritten = 0;
  WriteErrors = 0;
  SyncErrors = 0;
  ChannelHighWater = 0;
  ActiveWriters = 0;
  FilesRotated = 0;
  RecordsJitterDropped = 0;
  RecordsChannelDropped = 0;
}

// Raises the mark without a lock. A failed exchange reloads cur, and the loop ends once the stored
// value is at least n: with cur 5 and n 8, another thread's 9 makes the exchange fail, cur becomes
// 9 and nothing is written.
void Metrics::updateHighWater(uint64_t n) {
  uint64_t cur = ChannelHighWater.load(std::memory_order_relaxed);
  while (n > cur && !ChannelHighWater.compare_exchange_weak(cur, n, std::memory_order_relaxed)) {
  }
}

// ---- Construction and the callers' side ------------------------------------------------------------------

base::Result<std::shared_ptr<Logger>> New(std::span<const Option> options) {
  loggerConfig cfg;
  for (const Option& o : options) {
    if (o) o(cfg);
  }
  if (cfg.Static.BaseDir.empty()) return base::Fail(ErrBaseDirRequired);
  if (!cfg.Files) cfg.Files = OSFileSystem();
  if (!cfg.Static.ErrorLog) cfg.Static.ErrorLog = DefaultLog();
  if (auto st = cfg.Files->MkdirAll(cfg.Static.BaseDir, kDirPerm); !st) {
    return base::Fail(base::Error::Wrap("disk: create base directory", st.error()));
  }
  std::shared_ptr<Logger> logger(new Logger(std::move(cfg)));
  Logger* raw = logger.get();
  // The worker gets a raw pointer: a shared_ptr held by it would keep the logger alive, and the
  // destructor that stops the worker would not run. The pointer stays valid because Close waits
  // for the worker. The task starts after construction, so it finds the lanes in place.
  logger->worker_ = chan::Task::Start("tsmem-writer", [raw](std::stop_token) { raw->writeWorker(); }, chan::kDefaultStack);
  return logger;
}

void Logger::startLane(lane& l) {
  // The other lanes' tasks start with their first record, so that an idle server (or one whose sources
  // all hash to one lane) keeps no thread waiting on an empty lane. The first lane's is the worker.
  if (&l == lanes_[0].get() || l.started.load(std::memory_order_acquire)) return;
  std::lock_guard lock(l.start_mu);
  // Checked again under the lock, because two callers can both pass the first test and the later
  // one must not start a second task. A closed lane gets none.
  if (l.started.load(std::memory_order_relaxed) || l.records.Closed()) return;
  l.task = chan::Task::Start("tsmem-writer", [this, p = &l](std::stop_token) { laneWorker(*p); }, chan::kDefaultStack);
  l.started.store(true, std::memory_order_release);
}

Logger::Logger(loggerConfig cfg)
    : static_(std::move(cfg.Static)),
      dynamic_(std::move(cfg.Dynamic)),
      time_(cfg.Clock),
      fs_(std::move(cfg.Files)),
      writerCfg_{} {
  const size_t n = static_cast<size_t>(std::max(static_.WriterLanes, 1));
  // Splits the configured size evenly, rounding down but not below 1: 10000 over 3 lanes gives
  // 3333 each, and 2 over 4 lanes gives 1 each.
  const size_t each = std::max<size_t>(static_cast<size_t>(static_.ChannelSize) / n, 1);
  for (size_t i = 0; i < n; ++i) lanes_.push_back(std::make_unique<lane>(each));
}

// While the number of lanes stays the same, a source maps to the same lane, which is what keeps
// its lines in order. Different sources may share a lane.
size_t Logger::laneIndex(std::string_view source) const {
  if (lanes_.size() == 1) return 0;
  return std::hash<std::string_view>()(source) % lanes_.size();
}

Logger::~Logger() { Close(); }

bool Logger::isWithinJitterWindow(int64_t timestamp) const {
  const int64_t hour_start = time_.HourStartMilli();
  const int64_t jitter = dynamic_->JitterWindow().Milli();
  // The window hangs on the hour, not on the present moment. With a jitter of one minute, a call
  // at 07:00 or at 07:59 accepts the same stamps, 06:59:00.000 to 08:01:00.000, both ends
  // included.
  return hour_start - jitter <= timestamp && timestamp <= hour_start + kHourMillis + jitter;
}

void Logger::notifyOnWrite(std::span<const Record* const> records) {
  if (records.empty()) return;
  if (const OnWriteFunc* hook = onWrite_.Get()) {
    for (const Record* r : records) {
      (*hook)(r->Timestamp, r->Source, r->Attribute, r->Value(), r->DataType(), r->SemanticType, r->Units,
              r->Metadata());
    }
  }
  if (const OnWriteAllFunc* hook = onWriteAll_.Get()) (*hook)(records);
}

base::Status Logger::admit(Record& record) {
  // A value the history never stores (it fails its checks, or its time is outside the window) is not
  // waited for: it is in the cache and has reached the rules.
  if (auto st = record.Validate(); !st) {
    record.ack.Done();
    return st;
  }
  if (!isWithinJitterWindow(record.Timestamp)) {
    record.ack.Done();
    metrics_.RecordsDropped.fetch_add(1, std::memory_order_relaxed);
    metrics_.RecordsJitterDropped.fetch_add(1, std::memory_order_relaxed);
    return base::Fail(ErrOutsideJitter);
  }
  // The line is made here, in the writing task, so that many writers share the encoding.
  (void)record.encode();
  return base::Ok();
}

base::Status Logger::notQueued() {
  // Close requests the stop before it waits for the worker, so a send cut short by it is reported
  // as closed and not counted as a full queue.
  if (cancel_.stop_requested() || lanes_[0]->records.Closed()) return base::Fail(ErrLoggerClosed);
  metrics_.RecordsDropped.fetch_add(1, std::memory_order_relaxed);
  metrics_.RecordsChannelDropped.fetch_add(1, std::memory_order_relaxed);
  return base::Fail(ErrChannelFull);
}

base::Status Logger::Write(RecordPtr record) {
  if (closed_.load(std::memory_order_acquire)) return base::Fail(ErrLoggerClosed);
  if (auto st = admit(*record); !st) return st;
  const Record* admitted = record.get();
  // The hooks must run before the send: once queued, the record belongs to the worker and may be
  // recycled at any moment.
  notifyOnWrite(std::span(&admitted, 1));
  lane& l = *lanes_[laneIndex(record->Source)];
  startLane(l);
  // The quick attempt avoids a timed wait when there is room. The second send is given the same
  // pointer, so it relies on a refused TrySend leaving the record in place.
  if (l.records.TrySend(std::move(record)) ||
      l.records.SendFor(std::move(record), static_.WriteTimeout, cancel_.get_token())) {
    l.sent.fetch_add(1, std::memory_order_relaxed);
    metrics_.updateHighWater(l.records.Len());
    return base::Ok();
  }
  return notQueued();
}

void Logger::WriteAll(std::span<RecordPtr> records, std::span<base::Status> results) {
  if (closed_.load(std::memory_order_acquire)) {
    for (size_t i = 0; i < records.size(); ++i) {
      if (records[i] != nullptr) results[i] = base::Fail(ErrLoggerClosed);
    }
    return;
  }
  // The admitted records of each lane, in order, and where each one's result goes. Kept by the calling
  // thread from one call to the next; nothing here calls back into a logger.
  struct pending {
    std::vector<RecordPtr> records;
    std::vector<size_t> at;
  };
  thread_local std::vector<pending> byLane;
  // The admitted records in call order, for the write hooks.
  thread_local std::vector<const Record*> admitted;
  if (byLane.size() < lanes_.size()) byLane.resize(lanes_.size());
  admitted.clear();
  // The records of a source come in runs (a message's values): its lane is found once a run.
  std::string_view source;
  size_t at = 0;
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i] == nullptr) continue;
    if (auto st = admit(*records[i]); !st) {
      results[i] = std::move(st);
      continue;
    }
    admitted.push_back(records[i].get());
    // For boiler1, boiler1, cam the lane is looked up twice, not three times. The view points into
    // the record itself, which stays at its address when its RecordPtr is moved below.
    if (admitted.size() == 1 || records[i]->Source != source) {
      source = records[i]->Source;
      at = laneIndex(source);
    }
    pending& p = byLane[at];
    p.records.push_back(std::move(records[i]));
    // Remembers the position in the caller's span. If entry 1 is null and entry 2 is refused, a
    // lane that gets entries 0 and 3 has at = {0, 3}, and a failure of its second record lands in
    // results[3].
    p.at.push_back(i);
  }
  notifyOnWrite(admitted);
  admitted.clear();
  for (size_t k = 0; k < lanes_.size(); ++k) {
    pending& p = byLane[k];
    if (p.records.empty()) continue;
    sendToLane(*lanes_[k], p.records, p.at, results);
    // Both lists are emptied together: they pair up by index and, being kept by the thread,
    // outlive this call.
    p.records.clear();
    p.at.clear();
  }
}

void Logger::sendToLane(lane& l, std::span<RecordPtr> records, std::span<const size_t> at,
                        std::span<base::Status> results) {
  startLane(l);
  size_t n = l.records.TrySendMany(records);
  size_t sent = n;
  for (; n < records.size(); ++n) {
    // Each leftover record waits up to WriteTimeout by itself, so 20 of them can take 200 ms at
    // the default of 10 ms. A timeout does not end the loop: if three of five went at once, the
    // fourth may fail and the fifth still go, giving sent = 4.
    if (l.records.SendFor(std::move(records[n]), static_.WriteTimeout, cancel_.get_token())) {
      ++sent;
    } else {
      results[at[n]] = notQueued();
      records[n].reset();
    }
  }
  l.sent.fetch_add(sent, std::memory_order_relaxed);
  metrics_.updateHighWater(l.records.Len());
}

base::Result<std::string> Logger::WriteBinary(int64_t timestamp, std::string_view source, std::string_view attribute,
                                              std::span<const uint8_t> data, std::span<const RecordOption> options) {
  if (closed_.load(std::memory_order_acquire)) return base::Fail(ErrLoggerClosed);
  // The source becomes a folder name, so it is checked before a path is built from it.
  if (auto st = validateKey(timestamp, source, attribute); !st) return base::Fail(st.error());
  const std::string dir = buildArtifactsDir(static_.BaseDir, source, timestamp);
  if (auto st = fs_->MkdirAll(dir, kDirPerm); !st) {
    return base::Fail(base::Error::Wrap("create artifacts directory", st.error()));
  }
  // Never replace an artifact: two values stamped in the same millisecond each keep their own file.
  const std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  const base::Error exists = ErrnoError(EEXIST);
  std::string path;
  int seq = 0;
  for (;; ++seq) {
    path = buildArtifactPath(static_.BaseDir, source, timestamp, seq);
    auto st = fs_->CreateNew(path, bytes, kFilePerm);
    if (st) break;
    // Only a name already in use is worth another try. With the limit at 1000, seq runs from 0 to
    // 999, and a collision on the last one is returned as the error.
    if (!st.error().Is(exists) || seq + 1 >= kMaxArtifactNames) {
      return base::Fail(base::Error::Wrap("write artifact", st.error()));
    }
  }
  std::string rel = buildRelativeArtifactPath(timestamp, seq);

  RecordPtr r = records_.Acquire();
  r->Timestamp = timestamp;
  r->Source.assign(source);
  r->Attribute.assign(attribute);
  r->SetBinaryPath(rel);
  for (const RecordOption& o : options) {
    if (o) o(*r);
  }
  // The file is created before the record that names it is queued. If the record is refused, the
  // file is removed again, as no stored line would point to it.
  if (auto st = Write(std::move(r)); !st) {
    (void)fs_->Remove(path);
    return base::Fail(st.error());
  }
  return rel;
}

base::Status Logger::request(bool sync) {
  if (closed_.load(std::memory_order_acquire)) return base::Fail(ErrLoggerClosed);
  // Room for one answer means the worker need not wait for the caller to collect it, and shared
  // ownership keeps the channel alive for whichever side finishes last.
  auto done = std::make_shared<chan::Chan<base::Status>>(1);
  if (!flushReqCh_.Send(flushRequest{sync, done}, cancel_.get_token())) return base::Fail(ErrLoggerClosed);
  // The worker answers every request it has taken.
  auto result = done->Receive();
  if (!result) return base::Fail(ErrLoggerClosed);
  return std::move(*result);
}

base::Status Logger::Flush() { return request(false); }

base::Status Logger::Sync() { return request(true); }

void Logger::Close() {
  // The first caller does the shutdown; later or concurrent ones return at once, without waiting
  // for it to finish.
  if (closed_.exchange(true)) return;
  cancel_.request_stop();
  worker_ = chan::Task();  // waits until the worker has written what was queued and closed every file
  stopSyncer();            // then the retired files still waiting for their sync are closed
}

void Logger::SetOnWrite(OnWriteFunc hook) { onWrite_.Set(std::move(hook)); }

void Logger::SetOnWriteAll(OnWriteAllFunc hook) { onWriteAll_.Set(std::move(hook)); }

void Logger::EvictWriter(std::string_view path) {
  (void)WithWriterEvicted(path, [] { return base::Ok(); });
}

// The exclusive lock is held until fn returns, which keeps a new writer of the file from being
// opened meanwhile. When the path does not parse, no writer is touched but fn still runs.
base::Status Logger::WithWriterEvicted(std::string_view path, const std::function<base::Status()>& fn) {
  auto sh = parseSourceAndHour(static_.BaseDir, path);
  std::unique_lock lock(writersMu_);
  if (sh) {
    auto it = writers_.find(keyView{sh->source, sh->hour});
    if (it != writers_.end()) {
      (void)it->second->Close();
      writers_.erase(it);
      metrics_.ActiveWriters.fetch_sub(1);
    }
    // A retired writer of that file that the syncer has not closed yet is closed here, before `fn`.
    std::vector<std::shared_ptr<HourlyWriter>> found;
    {
      // This lock is held just long enough to take the matching writers off the list. They are
      // closed after its release, so that file work does not hold up the syncer, and found keeps
      // them alive until then.
      std::lock_guard sync_lock(syncMu_);
      std::erase_if(retired_, [&](std::shared_ptr<HourlyWriter>& w) {
        if (w->Source() != sh->source || w->Hour() != sh->hour) return false;
        found.push_back(std::move(w));
        return true;
      });
    }
    for (auto& w : found) (void)w->Close();
  }
  return fn();
}

}  // namespace vaxo::tsmem::internal::disk
