#include "tsmem/store.h"

#include "tsmem/internal/cache/cache.h"
#include "tsmem/internal/cache/cached_reader.h"
#include "tsmem/internal/disk/compression.h"
#include "tsmem/internal/disk/logger.h"
#include "tsmem/internal/disk/reader.h"
#include "tsmem/internal/disk/retention.h"

namespace vaxo::tsmem {

namespace disk = internal::disk;
namespace cache = internal::cache;

// ---- Options -----------------------------------------------------------------------------------------------

StoreOption WithDataDir(std::string dir) {
  return [dir = std::move(dir)](storeConfig& c) { c.dataDir = dir; };
}
StoreOption WithCacheEnabled(bool on) {
  return [on](storeConfig& c) { c.cacheEnabled = on; };
}
StoreOption WithChannelSize(int n) {
  return [n](storeConfig& c) {
    if (n > 0) c.channelSize = n;
  };
}
StoreOption WithWriterLanes(int n) {
  return [n](storeConfig& c) {
    if (n > 0) c.writerLanes = n;
  };
}
StoreOption WithWriteTimeout(base::Duration d) {
  return [d](storeConfig& c) {
    if (d.ns > 0) c.writeTimeout = d;
  };
}
StoreOption WithFlushInterval(base::Duration d) {
  return [d](storeConfig& c) {
    if (d.ns > 0) c.flushInterval = d;
  };
}
StoreOption WithSyncInterval(base::Duration d) {
  return [d](storeConfig& c) {
    if (d.ns > 0) c.syncInterval = d;
  };
}
StoreOption WithJitterWindow(base::Duration d) {
  return [d](storeConfig& c) {
    if (d.ns > 0) c.jitterWindow = d;
  };
}
StoreOption WithCompressionEnabled(bool on) {
  return [on](storeConfig& c) { c.compressionEnabled = on; };
}
StoreOption WithCompressionAge(base::Duration d) {
  return [d](storeConfig& c) {
    if (d.ns > 0) c.compressionAge = d;
  };
}
StoreOption WithErrorLogger(std::shared_ptr<Log> log) {
  return [log = std::move(log)](storeConfig& c) {
    if (log) c.errorLogger = log;
  };
}
StoreOption WithClock(chan::Clock* clock) {
  return [clock](storeConfig& c) { c.clock = clock; };
}

QueryOption WithQuerySources(std::vector<std::string> sources) {
  return [sources = std::move(sources)](queryConfig& c) { c.sources = sources; };
}
QueryOption WithQueryAttributes(std::vector<std::string> attributes) {
  return [attributes = std::move(attributes)](queryConfig& c) { c.attributes = attributes; };
}
QueryOption WithQueryTimeRange(base::Time start, base::Time end) {
  return [s = start.UnixMilliseconds(), e = end.UnixMilliseconds()](queryConfig& c) {
    c.startTime = s;
    c.endTime = e;
  };
}

namespace {

queryConfig Apply(std::span<const QueryOption> options) {
  queryConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  return cfg;
}

// The cached reader's options for the filters: each only when given.
std::vector<cache::QueryOption> CacheQueryOptions(const queryConfig& cfg) {
  std::vector<cache::QueryOption> out;
  if (!cfg.sources.empty()) out.push_back(cache::WithSources(cfg.sources));
  if (!cfg.attributes.empty()) out.push_back(cache::WithAttributes(cfg.attributes));
  if (cfg.startTime > 0 || cfg.endTime > 0) out.push_back(cache::WithTimeRange(cfg.startTime, cfg.endTime));
  return out;
}

base::Status Mismatch(DataType expected, const base::Value& v) {
  return base::Fail(TypeMismatchError{expected, std::string(base::KindName(v.kind()))}.ToError());
}

// The value as the point's type stores it; a switch on the kind, no formatting.
base::Status SetRecordValue(disk::Record& r, const base::Value& v, DataType t) {
  switch (t) {
    case DataType::Int64:
      if (const int64_t* i = v.IfInt()) {
        r.SetInt64(*i);
      } else if (const uint64_t* u = v.IfUint()) {
        r.SetInt64(static_cast<int64_t>(*u));  // bit for bit
      } else {
        return Mismatch(t, v);
      }
      return base::Ok();
    case DataType::Float64:
      if (const double* f = v.IfFloat()) {
        r.SetFloat64(*f);
      } else if (const int64_t* i = v.IfInt()) {
        r.SetFloat64(static_cast<double>(*i));
      } else if (const uint64_t* u = v.IfUint()) {
        r.SetFloat64(static_cast<double>(*u));
      } else {
        return Mismatch(t, v);
      }
      return base::Ok();
    case DataType::Bool:
      if (!v.IsBool()) return Mismatch(t, v);
      r.SetBool(v.AsBool());
      return base::Ok();
    case DataType::String:
      if (!v.IsString()) return Mismatch(t, v);
      r.SetString(v.AsString());
      return base::Ok();
    case DataType::Binary:
      if (!v.IsString()) return Mismatch(t, v);
      r.SetBinaryPath(v.AsString());
      return base::Ok();
    default:
      return base::Fail(ErrInvalidDataType);
  }
}

DataPoint FromLatest(std::string_view source, std::string_view attr, const cache::LatestValue& v) {
  DataPoint p;
  p.Timestamp = v.Timestamp;
  p.Source.assign(source);
  p.Attr.assign(attr);
  p.Value = v.Value;
  p.DataType = static_cast<DataType>(v.DataType);
  p.SemanticType = v.SemanticType;
  p.Units = v.Units;
  p.Metadata = v.Metadata;
  return p;
}

DataPoint FromRow(disk::QueryResult&& r) {
  DataPoint p;
  p.Timestamp = r.Timestamp;
  p.Value = ParseValue(r.Value, r.DataType);
  p.DataType = ParseDataType(r.DataType);
  p.Source = std::move(r.Source);
  p.Attr = std::move(r.Attribute);
  p.SemanticType = std::move(r.SemanticType);
  p.Units = std::move(r.Units);
  p.Metadata = std::move(r.Metadata);
  return p;
}

}  // namespace

// ---- Open and close ----------------------------------------------------------------------------------------

Store::Store() = default;

Store::~Store() {
  (void)Close();
  retentionRun_ = chan::Task();
}

base::Result<std::unique_ptr<Store>> Open(std::span<const StoreOption> options) {
  storeConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  if (cfg.dataDir.empty()) return base::Fail(ErrDataDirRequired);

  std::vector<disk::Option> dopts = {
      disk::WithBaseDir(cfg.dataDir),          disk::WithChannelSize(cfg.channelSize),
      disk::WithWriteTimeout(cfg.writeTimeout), disk::WithFlushInterval(cfg.flushInterval),
      disk::WithSyncInterval(cfg.syncInterval), disk::WithJitterWindow(cfg.jitterWindow),
      disk::WithWriterLanes(cfg.writerLanes),
  };
  if (cfg.errorLogger) dopts.push_back(disk::WithErrorLogger(cfg.errorLogger));
  if (cfg.compressionEnabled) dopts.push_back(disk::WithCompressionEnabled(*cfg.compressionEnabled));
  if (cfg.compressionAge.ns > 0) dopts.push_back(disk::WithCompressionAge(cfg.compressionAge));
  if (cfg.clock != nullptr) dopts.push_back(disk::WithClock(cfg.clock));
  auto logger = disk::New(dopts);
  if (!logger) return base::Fail(logger.error());

  std::unique_ptr<Store> s(new Store());
  s->logger_ = std::move(*logger);
  s->compression_ = disk::NewCompressionManager(*s->logger_);
  s->compression_->Start();
  s->retention_ = disk::NewRetentionManager(*s->logger_);
  s->retention_->Start();
  s->reader_ = std::make_unique<disk::Reader>(cfg.dataDir);
  if (cfg.cacheEnabled) s->cache_ = cache::NewCacheManager({cache::WithEnabled(true), cache::WithClock(cfg.clock)});
  s->cachedReader_ = std::make_unique<cache::CachedReader>(s->reader_.get(), s->cache_.get());
  // The hook feeds the cache (when there is one) and the callback of SetOnWrite.
  Store* raw = s.get();
  s->logger_->SetOnWriteAll([raw](std::span<const disk::Record* const> records) { raw->onDiskWriteAll(records); });
  return s;
}

base::Status Store::Close() {
  if (closed_.exchange(true)) return base::Ok();
  compression_->Stop();
  retention_->Stop();
  logger_->Close();
  return base::Ok();
}

// ---- Writing -----------------------------------------------------------------------------------------------

void Store::onDiskWriteAll(std::span<const disk::Record* const> records) {
  if (cache_) {
    // Kept by the writing thread from one call to the next; the cache calls nothing back.
    thread_local std::vector<cache::CacheWrite> writes;
    writes.clear();
    for (const disk::Record* r : records) {
      writes.push_back({r->Source, r->Timestamp, r->Attribute, &r->Value(), r->DataType(), r->SemanticType, r->Units,
                        r->Metadata()});
    }
    cache_->OnWriteAll(writes);
    writes.clear();
  }
  const OnWriteFunc* cb = onWrite_.Get();
  if (cb == nullptr) return;
  for (const disk::Record* r : records) {
    DataPoint p;
    p.Timestamp = r->Timestamp;
    p.Source = r->Source;
    p.Attr = r->Attribute;
    p.Value = r->Value();
    p.DataType = static_cast<DataType>(r->DataType());
    p.SemanticType = r->SemanticType;
    p.Units = r->Units;
    p.Metadata = r->Metadata();
    (*cb)(p);
  }
}

void Store::SetOnWrite(OnWriteFunc callback) { onWrite_.Set(std::move(callback)); }

namespace {

// Fills a cleared record of the writer with a point that passes its checks.
// Every write of a point passes here: the point's texts and value are copied once, into the record.
base::Status fillRecord(disk::Record& r, const PointRef& point) {
  if (auto st = point.Validate(); !st) return st;
  r.Timestamp = point.Timestamp;
  r.Source.assign(point.Source);
  r.Attribute.assign(point.Attr);
  // Most points carry neither: the cleared record's texts stay as they are.
  if (!point.SemanticType.empty() || !r.SemanticType.empty()) r.SemanticType.assign(point.SemanticType);
  if (!point.Units.empty() || !r.Units.empty()) r.Units.assign(point.Units);
  if (auto st = SetRecordValue(r, *point.Value, point.DataType); !st) return st;
  if (!point.Metadata.empty()) r.SetMetadataString(point.Metadata);
  return base::Ok();
}

// The writer's record of a point that passes its checks.
base::Result<disk::RecordPtr> recordOf(disk::Logger& logger, const PointRef& point) {
  if (auto st = point.Validate(); !st) return std::unexpected(st.error());
  disk::RecordPtr r = logger.AcquireRecord();
  if (auto st = fillRecord(*r, point); !st) return std::unexpected(st.error());
  return r;
}

// Records a batch fetches into the cache ahead of the one it fills.
constexpr size_t kPrefetchAhead = 4;

// Asks for the record's memory in this core's cache. A record comes back to the pool from the writer's
// task, on another core: filled at once, each record would wait for the lines its taking left untouched.
void prefetchRecord(const disk::Record* r) {
  const char* p = reinterpret_cast<const char*>(r);
  for (size_t at = 0; at < sizeof(disk::Record); at += 64) __builtin_prefetch(p + at, 1);
}

// The disk reader's options for a query's sources, attributes and time range.
std::vector<disk::QueryOption> diskQuery(std::span<const QueryOption> options) {
  cache::queryConfig c;
  const queryConfig q = Apply(options);
  c.sources = q.sources;
  c.attributes = q.attributes;
  c.startTime = q.startTime;
  c.endTime = q.endTime;
  return cache::diskOptions(c);
}

}  // namespace

base::Status Store::Write(const DataPoint& point) {
  if (closed_.load()) return base::Fail(ErrStoreClosed);
  auto r = recordOf(*logger_, point.Ref());
  if (!r) return std::unexpected(r.error());  // the record went back
  return logger_->Write(std::move(*r));
}

void Store::WriteAll(std::span<const DataPoint> points, std::span<base::Status> results, std::span<base::Ack> acks) {
  // Kept by the calling thread from one call to the next; the other WriteAll uses its own.
  thread_local std::vector<PointRef> refs;
  refs.clear();
  for (const DataPoint& p : points) refs.push_back(p.Ref());
  WriteAll(std::span<const PointRef>(refs), results, acks);
  refs.clear();
}

void Store::WriteAll(std::span<const PointRef> points, std::span<base::Status> results, std::span<base::Ack> acks) {
  // Kept by the calling thread from one call to the next (the logger leaves it empty or null): a call
  // for a whole batch allocates nothing here. The logger calls nothing back into the store's writes.
  thread_local std::vector<disk::RecordPtr> records;
  records.clear();
  records.resize(points.size());
  // The batch's records are taken first, so that each is fetched a few points before it is filled.
  if (!closed_.load()) {
    for (auto& r : records) r = logger_->AcquireRecord();
  }
  for (size_t i = 0; i < kPrefetchAhead && i < records.size(); ++i) {
    if (records[i] != nullptr) prefetchRecord(records[i].get());
  }
  for (size_t i = 0; i < points.size(); ++i) {
    if (i + kPrefetchAhead < records.size() && records[i + kPrefetchAhead] != nullptr) {
      prefetchRecord(records[i + kPrefetchAhead].get());
    }
    // The record fetched two points ago is in reach now: its line buffer, which the writer's encode
    // fills, is asked for in turn.
    if (i + kPrefetchAhead / 2 < records.size() && records[i + kPrefetchAhead / 2] != nullptr) {
      records[i + kPrefetchAhead / 2]->prefetchLine();
    }
    if (records[i] == nullptr || closed_.load()) {
      records[i].reset();
      results[i] = base::Fail(ErrStoreClosed);
      continue;
    }
    if (auto st = fillRecord(*records[i], points[i]); st) {
      if (i < acks.size()) records[i]->ack = std::move(acks[i]);
    } else {
      records[i].reset();  // back to the pool
      results[i] = std::move(st);
      if (i < acks.size()) acks[i].Done();  // a point that can never be stored is not waited for
    }
  }
  logger_->WriteAll(records, results);
  records.clear();  // what the logger did not take goes back now
}

base::Status Store::Writable() const { return logger_->Writable(); }

base::Status Store::Flush() {
  if (closed_.load()) return base::Fail(ErrStoreClosed);
  return logger_->Flush();
}

base::Status Store::Sync() {
  if (closed_.load()) return base::Fail(ErrStoreClosed);
  return logger_->Sync();
}

// ---- Reading -----------------------------------------------------------------------------------------------

base::Result<std::vector<DataPoint>> Store::Query(const chan::Context& ctx, std::span<const QueryOption> options) {
  if (closed_.load()) return base::Fail(ErrStoreClosed);
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto rows = cachedReader_->Query(ctx, CacheQueryOptions(Apply(options)));
  if (!rows) return base::Fail(rows.error());
  std::vector<DataPoint> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    DataPoint p;
    p.Timestamp = r.Timestamp;
    p.Source = std::move(r.Source);
    p.Attr = std::move(r.Attribute);
    p.Value = std::move(r.Value);
    p.DataType = static_cast<DataType>(r.DataType);
    p.SemanticType = std::move(r.SemanticType);
    p.Units = std::move(r.Units);
    p.Metadata = std::move(r.Metadata);
    out.push_back(std::move(p));
  }
  return out;
}

base::Status Store::Scan(const chan::Context& ctx, std::span<const QueryOption> options, bool descending,
                         const std::function<bool(DataPoint&&)>& emit, size_t* rows_read) {
  if (closed_.load()) return base::Fail(ErrStoreClosed);
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::optional<base::Error> done;
  auto st = reader_->Scan(diskQuery(options),
                          descending,
                          [&](disk::QueryResult&& r) {
                            if (auto err = ctx.Err()) {
                              done = std::move(err);
                              return false;
                            }
                            return emit(FromRow(std::move(r)));
                          },
                          rows_read);
  if (!st) return st;
  if (done) return base::Fail(*done);
  return base::Ok();
}

base::Result<std::unique_ptr<Iterator>> Store::Stream(const chan::Context& ctx, std::span<const QueryOption> options) {
  if (closed_.load()) return base::Fail(ErrStoreClosed);
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::unique_ptr<Iterator> it(new Iterator());
  it->ctx_ = chan::Context::WithCancel(ctx);
  auto rows = reader_->Stream(it->ctx_, diskQuery(options));
  if (!rows) {
    it->ctx_.Cancel();
    return base::Fail(rows.error());
  }
  it->rows_ = std::move(*rows);
  return it;
}

Iterator::~Iterator() {
  (void)Close();
  rows_.reset();  // waits for the producer, which the cancelled context has stopped
}

bool Iterator::Next() {
  if (closed_.load()) return false;
  // A done context ends the stream even while rows are still queued.
  if (auto err = ctx_.Err()) {
    err_ = std::move(err);
    return false;
  }
  bool closed = false;
  auto row = rows_->Rows().Receive(ctx_.StopToken(), &closed);
  if (row) {
    current_ = FromRow(std::move(*row));
    return true;
  }
  if (!closed) err_ = ctx_.Err();
  return false;
}

base::Status Iterator::Close() {
  std::lock_guard lock(closeMu_);
  if (closed_.exchange(true)) return base::Ok();
  ctx_.Cancel();  // the producer sends nothing more and ends
  return base::Ok();
}

std::optional<DataPoint> Store::Latest(std::string_view source, std::string_view attribute) const {
  if (!cache_) return std::nullopt;
  auto v = cache_->Latest(source, attribute);
  if (!v) return std::nullopt;
  return FromLatest(source, attribute, *v);
}

std::optional<std::map<std::string, DataPoint>> Store::LatestAll(std::string_view source) const {
  if (!cache_) return std::nullopt;
  auto all = cache_->L1().GetAll(source);
  if (!all) return std::nullopt;
  std::map<std::string, DataPoint> out;
  for (const auto& [attr, v] : *all) out.emplace(attr, FromLatest(source, attr, *v));
  return out;
}

// ---- Settings ----------------------------------------------------------------------------------------------

config::RuntimeConfig Store::RuntimeConfig() const {
  config::RuntimeConfig c;
  c.Disk = logger_->ConfigSnapshot();
  if (cache_) c.Cache = cache_->ConfigSnapshot();
  return c;
}

base::Status Store::UpdateConfig(const config::RuntimeConfigUpdate* update) {
  if (update == nullptr) return base::Ok();
  if (auto st = update->Validate(); !st) return st;
  if (update->Disk) {
    if (auto st = logger_->ApplyConfigUpdate(&*update->Disk); !st) return st;
  }
  if (update->Cache && cache_) {
    if (auto st = cache_->ApplyConfigUpdate(&*update->Cache); !st) return st;
  }
  if (update->Disk && (update->Disk->RetentionDefault || !update->Disk->RetentionBySource.empty() ||
                       update->Disk->ClearRetentionOverrides)) {
    runRetentionSoon();
  }
  return base::Ok();
}

void Store::runRetentionSoon() {
  std::lock_guard lock(retentionRunMu_);
  retentionAgain_ = true;
  if (retentionRunning_) return;  // the running task takes this request too
  retentionRunning_ = true;
  retentionRun_ = chan::Task::Start("tsmem-retain-now", [this](std::stop_token) {
    for (;;) {
      {
        std::lock_guard lock(retentionRunMu_);
        if (!retentionAgain_) {
          retentionRunning_ = false;
          return;
        }
        retentionAgain_ = false;
      }
      (void)retention_->RunOnce();
    }
  });
}

}  // namespace vaxo::tsmem
