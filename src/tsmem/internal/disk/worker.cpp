// The writer's worker task: the only task that appends to, rotates and reaps hour files.
#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/chan/gather.h"
#include "tsmem/internal/disk/layout.h"
#include "tsmem/internal/disk/logger.h"

namespace vaxo::tsmem::internal::disk {

namespace {
constexpr auto kIdleTickEvery = base::Duration::Seconds(60);
constexpr auto kIdleLimit = base::Duration::Minutes(30);
// Records taken in a row before the worker looks at its timers and requests again.
constexpr size_t kRecordBatch = 256;
// Acknowledged lines a lane lets wait for the write of their files while more records are queued (or
// while it waits for the rest of their requests): room for a few posts of 5,000 readings, so that a file
// is written about once a post rather than each time the backlog fills.
constexpr size_t kAckBacklog = 16384;
// Room for acknowledgements a lane keeps between runs; a longer backlog's is given back once settled.
constexpr size_t kKeptAckRoom = 4096;
// Records of one file in a row that are appended together.
constexpr size_t kFileRun = 64;
// A lane whose queue ran dry keeps the acknowledgements whose requests wait for other parts as well (the
// rest of a large post, still on its way), so that a file takes one write for many runs rather than one
// for each run; it looks again after each step of the wait, and writes them out after the longest wait at
// the latest, or at once when a request waits for nothing else.
constexpr auto kAckLingerStep = base::Duration::Microseconds(250);
constexpr int kAckLingerSteps = 4;
// Writers opened anew for one line whose writer the compression closed under it, before the line counts
// as a write error. Each close needs the compression to take the writers' lock again.
constexpr int kClosedWriterAttempts = 1000;
// Used when a run-time setter was given an interval that is not above zero, which would spin the timer.
constexpr auto kFallbackFlushInterval = base::Duration::Milliseconds(100);
constexpr auto kFallbackSyncInterval = base::Duration::Milliseconds(500);

base::Duration Positive(base::Duration d, base::Duration fallback) { return d.ns > 0 ? d : fallback; }
}  // namespace

size_t Logger::keyHash::operator()(const keyView& k) const {
  return std::hash<std::string_view>()(k.source) ^ (std::hash<int64_t>()(k.hourBoundary) * 0x9e3779b97f4a7c15ULL);
}

void Logger::schedule(tick t, base::Duration after) {
  auto ch = tickCh_;
  timers_[t].Stop();
  timers_[t] = time_.Timers().AfterFunc(after, [ch, t] { (void)ch->TrySend(static_cast<uint8_t>(t)); });
  armed_[t] = true;
}

base::Duration Logger::tickInterval(tick t) const {
  switch (t) {
    case kFlushTick:
      return Positive(dynamic_->FlushInterval(), kFallbackFlushInterval);
    case kSyncTick:
      return Positive(dynamic_->SyncInterval(), kFallbackSyncInterval);
    default:
      return kIdleTickEvery;
  }
}

bool Logger::anyWriters() {
  std::shared_lock lock(writersMu_);
  return !writers_.empty();
}

// The ticks run only while there is something for them: a flush or sync tick that finds nothing appended
// since it last ran is not set again, the reaper's tick stops with the last open file, and a logger with
// nothing arriving wakes nobody. The next records wake them (processRecords).
void Logger::tickDone(tick t, bool again) {
  if (again) {
    schedule(t, tickInterval(t));
    return;
  }
  timers_[t].Stop();
  armed_[t] = false;
  if (t == kIdleTick || armed_[kFlushTick] || armed_[kSyncTick]) return;
  ticksParked_.store(true);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // Records appended (or held) before the flag was up saw the ticks running and sent no wake-up: look
  // once more.
  const uint64_t written = metrics_.RecordsWritten.load();
  const bool pending = written != seen_[kFlushTick] || written != seen_[kSyncTick] ||
                       heldCount_.load(std::memory_order_acquire) > 0 || unwritable_.load(std::memory_order_acquire);
  if (pending && ticksParked_.exchange(false)) wakeTicks();
}

void Logger::wakeTicks() {
  for (tick t : {kFlushTick, kSyncTick, kIdleTick}) {
    if (!armed_[t]) schedule(t, tickInterval(t));
  }
}

void Logger::writeWorker() {
  // Nothing is open yet: the ticks start parked, and the first records wake them.
  ticksParked_.store(true);
  if (metrics_.RecordsWritten.load() != 0 && ticksParked_.exchange(false)) wakeTicks();

  const std::stop_token stop = cancel_.get_token();
  std::optional<RecordPtr> rec;
  std::optional<flushRequest> req;
  std::optional<uint8_t> tk;
  std::vector<RecordPtr> more;
  more.reserve(kRecordBatch);
  lane& own = *lanes_[0];
  chan::Chan<RecordPtr>& first = own.records;
  int lingered = 0;  // steps waited so far with acknowledgements kept in the lane
  while (true) {
    std::optional<base::Duration> wait;
    if (!own.acks.empty()) wait = kAckLingerStep;
    const chan::Selected sel = chan::SelectWithin({.timeout = wait, .stop = stop}, chan::Recv(first, &rec),
                                                  chan::Recv(flushReqCh_, &req), chan::Recv(*tickCh_, &tk));
    if (sel.index == chan::Selected::kTimedOut && !stop.stop_requested()) {
      // Nothing came: the kept acknowledgements are written out once a request waits for them alone, or
      // after the longest wait.
      ++lingered;
      processRecords({}, &own, false, lingered < kAckLingerSteps);
      continue;
    }
    if (sel.index < 0 || !sel.ok) break;
    switch (sel.index) {
      case 0: {
        // What else is queued comes out under one lock of the queue.
        more.push_back(std::move(*rec));
        rec.reset();
        const size_t taken = 1 + first.TryReceiveMany(&more, kRecordBatch - 1);
        const bool awaited = chan::AnyAwaited(more);
        lingered = 0;
        processRecords(more, &own, first.Len() > 0, true);
        more.clear();
        finishRecords(own, taken);
        // The queue ran dry: let records gather for a moment before waiting on it again. Under a steady
        // stream the writers then find nobody to wake (a wake-up per record costs the writing thread a
        // system call), and the records are still in their files long before the next flush.
        chan::GatherAfter(taken, kRecordBatch, stop, awaited);
        break;
      }
      case 1:
        handleFlushRequest(*req);
        req.reset();
        break;
      case 2:
        switch (*tk) {
          case kFlushTick:
          case kSyncTick: {
            // What was appended up to here is flushed (synced) now; a tick that finds nothing new since
            // it last ran has done its last work for the time being.
            const uint64_t written = metrics_.RecordsWritten.load();
            bool more = written != seen_[*tk];
            seen_[*tk] = written;
            if (*tk == kFlushTick) {
              retryHeld();
              checkStorage(flushAllWithError(false));
              // Records waiting for their file, or storage that could not write, keep the flush going: it
              // tries them again and finds out when the storage takes writes again.
              more = more || heldCount_.load(std::memory_order_acquire) > 0 ||
                     unwritable_.load(std::memory_order_acquire);
            } else {
              requestSync();
            }
            // New records set the other ticks too (a parked flush while the sync still ran, the reaper).
            if (more) wakeTicks();
            tickDone(static_cast<tick>(*tk), more);
            break;
          }
          case kIdleTick:
            reapIdleWriters();
            tickDone(kIdleTick, anyWriters());
            break;
          default:  // kWakeTick: records arrived while the ticks were parked
            wakeTicks();
            break;
        }
        break;
    }
  }

  // From here on a Write or Flush fails with "disk: logger closed" instead of waiting for a worker that
  // is gone; what got into the queue before is still written.
  for (auto& l : lanes_) l->records.Close();
  flushReqCh_.Close();
  retryHeld();
  drainChannel();
  processRecords({}, &own);  // acknowledgements still waiting
  retryHeld();
  {
    std::lock_guard lock(heldMu_);
    if (!held_.empty()) {
      metrics_.WriteErrors.fetch_add(held_.size(), std::memory_order_relaxed);
      static_.ErrorLog->Error("records lost at close: their files could not be opened",
                              {{"count", std::to_string(held_.size())}});
      held_.clear();
      heldSources_.clear();
      heldCount_.store(0, std::memory_order_release);
    }
  }
  // The other lanes' tasks write out what is in their queues, then end.
  for (size_t i = 1; i < lanes_.size(); ++i) {
    chan::Task task;
    {
      std::lock_guard lock(lanes_[i]->start_mu);  // a lane closed above starts no task after this
      task = std::move(lanes_[i]->task);
    }
  }
  for (chan::Timer& t : timers_) t.Stop();
  closeAllWriters();
}

void Logger::laneWorker(lane& l) {
  // Ends when the first worker has closed the queue and everything in it is appended.
  std::vector<RecordPtr> batch;
  batch.reserve(kRecordBatch);
  int lingered = 0;  // as in writeWorker
  while (true) {
    size_t taken = 0;
    if (l.acks.empty()) {
      taken = l.records.ReceiveMany(&batch, kRecordBatch);
      if (taken == 0) break;
    } else {
      bool closed = false;
      std::optional<RecordPtr> r = l.records.ReceiveFor(kAckLingerStep, {}, &closed);
      if (!r) {
        if (closed) break;
        ++lingered;
        processRecords({}, &l, false, lingered < kAckLingerSteps);
        continue;
      }
      batch.push_back(std::move(*r));
      taken = 1 + l.records.TryReceiveMany(&batch, kRecordBatch - 1);
    }
    lingered = 0;
    const bool awaited = chan::AnyAwaited(batch);
    processRecords(batch, &l, l.records.Len() > 0, true);
    batch.clear();
    finishRecords(l, taken);
    // As the first worker does: let records gather for a moment when the queue ran dry.
    if (!l.records.Closed()) chan::GatherAfter(taken, kRecordBatch, {}, awaited);
  }
  processRecords({}, &l);  // acknowledgements still waiting
}

void Logger::finishRecords(lane& l, size_t n) {
  // Both sides sequentially consistent: either the waiter sees the count or this task sees the waiter.
  l.done.fetch_add(n);
  if (laneWaiters_.load() == 0) return;
  { std::lock_guard lock(lanesMu_); }
  lanesCv_.notify_all();
}

void Logger::waitLanes() {
  if (lanes_.size() == 1) return;
  std::vector<uint64_t> targets;
  for (const auto& l : lanes_) targets.push_back(l->sent.load(std::memory_order_relaxed));
  laneWaiters_.fetch_add(1);
  {
    std::unique_lock lock(lanesMu_);
    lanesCv_.wait(lock, [&] {
      for (size_t i = 1; i < lanes_.size(); ++i) {
        if (lanes_[i]->done.load() < targets[i]) return false;
      }
      return true;
    });
  }
  laneWaiters_.fetch_sub(1);
}

void Logger::drainChannel() {
  std::vector<RecordPtr> queued;
  while (auto r = lanes_[0]->records.TryReceive()) queued.push_back(std::move(*r));
  processRecords(queued);
}

void Logger::processRecords(std::span<RecordPtr> records, lane* l, bool more, bool linger) {
  // A lane's task works in the lane's run, whose lists keep their room from run to run: a run of records
  // allocates nothing for its acknowledgements once the lane has seen a run as long.
  recordRun own;
  recordRun& run = l != nullptr ? l->run : own;
  run.records = 0;
  run.bytes = 0;
  run.acks.reserve(records.size());
  for (size_t i = 0; i < records.size();) {
    // The records of one file in a row go to it together (a post's readings of one device and instant),
    // unless records wait for their files.
    size_t j = i + 1;
    if (heldCount_.load(std::memory_order_acquire) == 0) {
      const Record& first = *records[i];
      const int64_t hour = hourBoundary(first.Timestamp);
      while (j < records.size() && j - i < kFileRun && records[j]->Source == first.Source &&
             hourBoundary(records[j]->Timestamp) == hour) {
        ++j;
      }
    }
    if (j - i == 1) {
      processRecord(std::move(records[i]), run);
    } else {
      processRun(records.subspan(i, j - i), run);
    }
    i = j;
  }
  run.last.reset();  // the writer is not held past the run (the reaper may close it)
  const bool keep = l != nullptr && (more || linger) && l->acks.size() + run.acks.size() <= kAckBacklog;
  if (l != nullptr && (keep || !l->acks.empty())) {
    // Kept in the lane, after those kept before; parked, so that a request whose other parts all wait in
    // lanes too is seen to wait for the lanes alone.
    for (auto& a : run.acks) {
      a.second.Park();
      l->acks.push_back(std::move(a));
    }
    l->files.insert(l->files.end(), std::make_move_iterator(run.files.begin()),
                    std::make_move_iterator(run.files.end()));
    run.acks.clear();
    run.files.clear();
  }
  if (!keep || (!more && anyAnswerable(l->acks))) {
    if (l != nullptr && !l->acks.empty()) {
      // The run's own were kept in the lane above, after those kept before: all of them are settled.
      for (auto& a : l->acks) a.second.Unpark();
      run.acks.swap(l->acks);
      run.files.swap(l->files);
    }
    settleAcks(run);
  }
  if (run.records > 0) {
    metrics_.RecordsWritten.fetch_add(run.records);
    metrics_.BytesWritten.fetch_add(run.bytes, std::memory_order_relaxed);
  } else if (heldCount_.load(std::memory_order_acquire) == 0) {
    return;
  }
  // Lines appended, or records waiting for their file: the ticks flush them and try the waiting ones
  // again. Ordered as the worker's parking is (tickDone): either it sees these records or this task sees
  // the ticks parked and wakes them.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (ticksParked_.load() && ticksParked_.exchange(false)) (void)tickCh_->TrySend(kWakeTick);
}

void Logger::processRecord(RecordPtr r, recordRun& run) {
  // A record of a source whose earlier records wait for their file waits behind them.
  if (heldCount_.load(std::memory_order_acquire) > 0 && holdIfSourceHeld(r)) return;
  base::Error open_error("");
  if (appendRecord(*r, run, &open_error)) return;
  markUnwritable(open_error);
  if (holdRecord(r)) return;
  metrics_.WriteErrors.fetch_add(1, std::memory_order_relaxed);
  static_.ErrorLog->Error("failed to get writer", {{"source", r->Source}, {"error", open_error.Text()}});
}

void Logger::processRun(std::span<RecordPtr> records, recordRun& run) {
  const Record& first = *records.front();
  std::shared_ptr<HourlyWriter> w = std::move(run.last);
  if (w == nullptr || w->Hour() != hourBoundary(first.Timestamp) || w->Source() != first.Source) {
    auto got = getWriter(first.Source, first.Timestamp);
    w = got ? std::move(*got) : nullptr;
  }
  std::array<std::string_view, kFileRun> lines;
  for (size_t i = 0; i < records.size(); ++i) lines[i] = records[i]->line();
  int count = 0;  // the file's lines since its last sync
  base::Result<size_t> n = base::Fail(ErrLoggerClosed);
  if (w != nullptr) n = w->WriteLines(std::span(lines.data(), records.size()), &count);
  if (!n) {
    // Each on its own way: a writer opened anew, or the failure counted and reported line by line.
    for (RecordPtr& r : records) processRecord(std::move(r), run);
    return;
  }
  run.records += records.size();
  run.bytes += *n;
  if (count >= dynamic_->SyncRecordCount()) requestSync();
  for (RecordPtr& r : records) {
    if (r->ack) run.acks.emplace_back(w.get(), std::move(r->ack));
  }
  if (!run.acks.empty() && run.acks.back().first == w.get()) holdFile(run, w);
  run.last = std::move(w);
}

bool Logger::appendRecord(Record& r, recordRun& run, base::Error* open_error) {
  // The last record's writer, when it is this one's: only this task opens and rotates the writers of the
  // record's source (one lane takes all its records), the reaper spares a writer just written to, and a
  // writer that the compression closed meanwhile refuses the line, which then takes the way below.
  base::Result<std::shared_ptr<HourlyWriter>> w = std::move(run.last);
  if (*w == nullptr || (*w)->Hour() != hourBoundary(r.Timestamp) || (*w)->Source() != r.Source) {
    w = getWriter(r.Source, r.Timestamp);
  }
  if (!w) {
    *open_error = w.error();
    return false;
  }
  const std::string_view line = r.line();
  int records = 0;  // the file's lines since its last sync, read with the append (one lock a line)
  auto n = (*w)->Write(line, &records);
  // The compression closed this writer between the lookup and the append: the line goes to the file
  // opened anew, which the next compression pass joins to the compressed copy. Passes can close the new
  // writer too before the line reaches it (a pass evicts a file's writer more than once), so the worker
  // looks again for as long as that happens; only this worker opens writers, and a pass takes a while
  // between its evictions, so the loop ends.
  for (int attempt = 0; !n && n.error().Is(ErrLoggerClosed) && attempt < kClosedWriterAttempts; ++attempt) {
    w = getWriter(r.Source, r.Timestamp);
    if (!w) break;
    n = (*w)->Write(line, &records);
  }
  if (!w) {
    *open_error = w.error();
    return false;
  }
  if (!n) {
    metrics_.WriteErrors.fetch_add(1, std::memory_order_relaxed);
    static_.ErrorLog->Error("failed to write record", {{"source", r.Source}, {"error", n.error().Text()}});
    if (!n.error().Is(ErrLoggerClosed)) markUnwritable(n.error());
    return true;
  }
  ++run.records;
  run.bytes += line.size();
  if (records >= dynamic_->SyncRecordCount()) requestSync();
  if (r.ack) {
    run.acks.emplace_back(w->get(), std::move(r.ack));
    holdFile(run, *w);
  }
  run.last = std::move(*w);
  return true;
}

bool Logger::anyAnswerable(std::span<const waitingAck> acks) {
  // The lines of one request come in long runs: each request is looked at once a run.
  const base::Ack* last = nullptr;
  for (const auto& a : acks) {
    if (last != nullptr && a.second.SameAs(*last)) continue;
    if (a.second.OnlyParked()) return true;
    last = &a.second;
  }
  return false;
}

void Logger::settleAcks(recordRun& run) {
  if (run.acks.empty()) return;
  // The run's files, each written once, in the order their first waiting line came.
  auto& written = run.written;
  written.clear();
  size_t at = 0;  // the file of the last line looked at: the lines of a source come in runs
  for (auto& [w, ack] : run.acks) {
    auto it = written.begin() + static_cast<std::ptrdiff_t>(at);
    if (at >= written.size() || it->first != w) {
      it = std::find_if(written.begin(), written.end(), [&](const auto& f) { return f.first == w; });
    }
    if (it == written.end()) {
      base::Status st = w->Flush();
      if (!st) {
        static_.ErrorLog->Warn("flush failed", {{"source", w->Source()}, {"error", st.error().Text()}});
        markUnwritable(st.error());
      }
      it = written.emplace(written.end(), w, static_cast<bool>(st));
    }
    at = static_cast<size_t>(it - written.begin());
    ack.Finish(it->second);
  }
  run.acks.clear();
  run.files.clear();
  written.clear();
  // The room of a burst's backlog is not kept for good.
  if (run.acks.capacity() > kKeptAckRoom) {
    std::vector<waitingAck>().swap(run.acks);
    std::vector<std::shared_ptr<HourlyWriter>>().swap(run.files);
    std::vector<std::pair<HourlyWriter*, bool>>().swap(written);
  }
}

void Logger::holdFile(recordRun& run, const std::shared_ptr<HourlyWriter>& w) {
  if (run.files.empty() || run.files.back() != w) run.files.push_back(w);
}

bool Logger::holdRecord(RecordPtr& r) {
  std::lock_guard lock(heldMu_);
  if (held_.size() >= kMaxHeldRecords) return false;
  // Its request is answered now, as not written, rather than waiting for the storage to come back.
  r->ack.Fail();
  ++heldSources_[r->Source];
  held_.push_back(std::move(r));
  heldCount_.store(held_.size(), std::memory_order_release);
  return true;
}

bool Logger::holdIfSourceHeld(RecordPtr& r) {
  std::lock_guard lock(heldMu_);
  auto it = heldSources_.find(r->Source);
  if (it == heldSources_.end()) return false;
  if (held_.size() < kMaxHeldRecords) {
    r->ack.Fail();
    ++it->second;
    held_.push_back(std::move(r));
    heldCount_.store(held_.size(), std::memory_order_release);
    return true;
  }
  metrics_.WriteErrors.fetch_add(1, std::memory_order_relaxed);
  static_.ErrorLog->Error("failed to get writer", {{"source", r->Source}, {"error", "too many records wait for their files"}});
  return true;  // lost, and counted
}

void Logger::retryHeld() {
  if (heldCount_.load(std::memory_order_acquire) == 0) return;
  // Under the lock for the whole pass, so that a record of a held source that arrives meanwhile queues
  // behind the ones written here.
  std::lock_guard lock(heldMu_);
  recordRun run;
  size_t done = 0;
  for (; done < held_.size(); ++done) {
    base::Error open_error("");
    if (!appendRecord(*held_[done], run, &open_error)) {
      markUnwritable(open_error);
      break;
    }
  }
  for (size_t i = 0; i < done; ++i) {
    auto it = heldSources_.find(held_[i]->Source);
    if (--it->second == 0) heldSources_.erase(it);
  }
  held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(done));
  heldCount_.store(held_.size(), std::memory_order_release);
  metrics_.RecordsWritten.fetch_add(run.records, std::memory_order_relaxed);
  metrics_.BytesWritten.fetch_add(run.bytes, std::memory_order_relaxed);
}

base::Result<std::shared_ptr<HourlyWriter>> Logger::getWriter(std::string_view source, int64_t timestamp) {
  const int64_t hour = hourBoundary(timestamp);
  {
    std::shared_lock lock(writersMu_);
    if (auto it = writers_.find(keyView{source, hour}); it != writers_.end()) return it->second;
  }
  std::unique_lock lock(writersMu_);
  if (auto it = writers_.find(keyView{source, hour}); it != writers_.end()) return it->second;
  auto w = newHourlyWriter(*fs_, time_, static_.BaseDir, source, hour, writerCfg_);
  if (!w) return base::Fail(w.error());
  writers_.emplace(writerKey{std::string(source), hour}, *w);
  metrics_.ActiveWriters.fetch_add(1);
  cleanupOldWritersLocked(source, hour);
  return *w;
}

void Logger::cleanupOldWritersLocked(std::string_view source, int64_t hour) {
  const int64_t limit = hour - kHourMillis - dynamic_->JitterWindow().Milli();
  for (auto it = writers_.begin(); it != writers_.end();) {
    if (it->first.source == source && it->first.hourBoundary < limit) {
      retireLocked(std::move(it->second));
      it = writers_.erase(it);
      metrics_.ActiveWriters.fetch_sub(1);
      metrics_.FilesRotated.fetch_add(1);
    } else {
      ++it;
    }
  }
}

void Logger::reapIdleWriters() {
  const base::Duration now = time_.Steady();
  std::unique_lock lock(writersMu_);
  for (auto it = writers_.begin(); it != writers_.end();) {
    if (now - it->second->LastWrite() > kIdleLimit) {
      retireLocked(std::move(it->second));
      it = writers_.erase(it);
      metrics_.ActiveWriters.fetch_sub(1);
    } else {
      ++it;
    }
  }
}

base::Status Logger::flushAllWithError(bool sync) {
  base::Status first = base::Ok();
  std::shared_lock lock(writersMu_);
  for (const auto& [key, w] : writers_) {
    base::Status st = sync ? w->Sync() : w->Flush();
    if (st) continue;
    if (sync) metrics_.SyncErrors.fetch_add(1, std::memory_order_relaxed);
    static_.ErrorLog->Warn(sync ? "sync failed" : "flush failed", {{"source", w->Source()}, {"error", st.error().Text()}});
    if (first) first = st;
  }
  if (!first) markUnwritable(first.error());
  return first;
}

base::Status Logger::Writable() const {
  if (!unwritable_.load(std::memory_order_acquire)) return base::Ok();
  std::lock_guard lock(unwritableMu_);
  return base::Fail(base::Error(fmt::format("{}: {}", ErrStorageUnavailable.Text(), unwritableCause_.Text()),
                                ErrStorageUnavailable));
}

void Logger::markUnwritable(const base::Error& cause) {
  {
    std::lock_guard lock(unwritableMu_);
    if (unwritable_.load(std::memory_order_relaxed)) return;
    unwritableCause_ = cause;
    unwritable_.store(true, std::memory_order_release);
  }
  static_.ErrorLog->Error("storage cannot be written, readings are refused until it recovers",
                          {{"error", cause.Text()}});
}

void Logger::checkStorage(const base::Status& flushed) {
  const auto free = fs_->FreeBytes(static_.BaseDir);
  if (free && *free < kMinFreeBytes) {
    markUnwritable(base::Error(fmt::format("{}: {} bytes free, {} needed", static_.BaseDir, *free, kMinFreeBytes),
                               ErrnoError(ENOSPC)));
    return;
  }
  if (!unwritable_.load(std::memory_order_acquire) || !flushed || heldCount_.load(std::memory_order_acquire) > 0) return;
  {
    std::shared_lock lock(writersMu_);
    for (const auto& [key, w] : writers_) {
      const writerState s = w->State();
      if (s == writerState::degraded || s == writerState::critical) return;
    }
  }
  // Nothing may be waiting to be written (a file that could not be opened held no line): a small file
  // tells whether the storage takes data again.
  const std::string probe = static_.BaseDir + "/.write-probe";
  (void)fs_->Remove(probe);  // left by a stop between the two steps below
  if (!fs_->CreateNew(probe, std::string(4096, '\n'), kFilePerm)) return;
  (void)fs_->Remove(probe);
  {
    std::lock_guard lock(unwritableMu_);
    unwritable_.store(false, std::memory_order_release);
  }
  static_.ErrorLog->Info("storage takes writes again", {});
}

void Logger::handleFlushRequest(flushRequest& req) {
  // Only what is queued now: a steady stream of new records must not hold the answer back.
  lane& own = *lanes_[0];
  retryHeld();  // before what came after them
  std::vector<RecordPtr> queued;
  for (size_t n = own.records.Len(); n > 0; --n) {
    auto r = own.records.TryReceive();
    if (!r) break;
    queued.push_back(std::move(*r));
  }
  processRecords(queued, &own);
  finishRecords(own, queued.size());
  // The other lanes' tasks append theirs.
  waitLanes();
  // Retired files not closed yet are closed here (a close the syncer has under way is waited for), so that
  // their lines are in the files too.
  closeRetired();
  (void)req.doneCh->TrySend(flushAllWithError(req.sync));
}

// ---- The syncer -------------------------------------------------------------------------------------------

void Logger::requestSync() {
  // While a request is pending, the lines that keep arriving must not each take the lock.
  if (syncPending_.exchange(true, std::memory_order_acq_rel)) return;
  {
    std::lock_guard lock(syncMu_);
    syncWanted_ = true;
    startSyncerLocked();
  }
  syncCv_.notify_one();
}

void Logger::startSyncerLocked() {
  // The syncer starts with its first work (a sync wanted or a file retired): a store that nothing is
  // written to keeps no thread for it. Once stopping, none starts.
  if (syncStarted_ || syncStop_) return;
  syncStarted_ = true;
  // It runs only this package's own loop: less than the default stack does.
  syncer_ = chan::Task::Start("tsmem-syncer", [this](std::stop_token) { syncWorker(); }, chan::kSmallStack);
}

void Logger::closeRetired() {
  std::vector<std::shared_ptr<HourlyWriter>> retired;
  {
    std::lock_guard lock(syncMu_);
    retired = retired_;
  }
  for (auto& w : retired) {
    if (auto st = w->Close(); !st) {
      static_.ErrorLog->Warn("close writer failed", {{"source", w->Source()}, {"error", st.error().Text()}});
    }
  }
  if (retired.empty()) return;
  // Only now do they leave the list: until its lines are in the file, an eviction of a retired writer's
  // file (the compression's) must find it and wait for its close.
  std::lock_guard lock(syncMu_);
  std::erase_if(retired_, [&](const std::shared_ptr<HourlyWriter>& w) {
    return std::find(retired.begin(), retired.end(), w) != retired.end();
  });
}

void Logger::retireLocked(std::shared_ptr<HourlyWriter> w) {
  {
    std::lock_guard lock(syncMu_);
    if (!syncStop_) {
      retired_.push_back(std::move(w));
      w.reset();
      startSyncerLocked();
    }
  }
  if (w) {
    (void)w->Close();  // the syncer is gone (closing down): close here
    return;
  }
  syncCv_.notify_one();
}

void Logger::syncWorker() {
  std::vector<std::shared_ptr<HourlyWriter>> open;
  while (true) {
    bool wanted = false;
    {
      std::unique_lock lock(syncMu_);
      syncCv_.wait(lock, [&] { return syncWanted_ || syncStop_ || !retired_.empty(); });
      wanted = syncWanted_;
      syncWanted_ = false;
      if (wanted) syncPending_.store(false, std::memory_order_release);
      if (!wanted && retired_.empty() && syncStop_) return;
    }
    closeRetired();
    if (!wanted) continue;
    {
      // A copy, so that the worker can open files while the storage flushes run.
      std::shared_lock lock(writersMu_);
      open.reserve(writers_.size());
      for (const auto& [key, w] : writers_) open.push_back(w);
    }
    for (auto& w : open) {
      if (auto st = w->Sync(); !st) {
        metrics_.SyncErrors.fetch_add(1, std::memory_order_relaxed);
        static_.ErrorLog->Warn("sync failed", {{"source", w->Source()}, {"error", st.error().Text()}});
        markUnwritable(st.error());
      }
    }
    open.clear();
  }
}

void Logger::stopSyncer() {
  chan::Task syncer;
  {
    std::lock_guard lock(syncMu_);
    syncStop_ = true;
    syncer = std::move(syncer_);
  }
  syncCv_.notify_one();
  syncer = chan::Task();
}

void Logger::closeAllWriters() {
  std::unique_lock lock(writersMu_);
  for (const auto& [key, w] : writers_) {
    if (auto st = w->Close(); !st) {
      static_.ErrorLog->Warn("close writer failed", {{"source", w->Source()}, {"error", st.error().Text()}});
    }
  }
  writers_.clear();
  metrics_.ActiveWriters.store(0);
}

}  // namespace vaxo::tsmem::internal::disk
