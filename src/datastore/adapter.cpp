#include "datastore/adapter.h"

#include <fmt/format.h>

#include <algorithm>

#include <filesystem>
#include <utility>

#include "datastore/internal.h"
#include "platform/chan/pool.h"
#include "platform/text/duration.h"
#include "platform/text/quote.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::datastore {

namespace chan = platform::chan;
namespace config = tsmem::pkg::config;

namespace {

// How long a reading waits for room in the disk writer's queue when the settings name no wait.
constexpr base::Duration kDefaultWriteWait = base::Duration::Seconds(10);

// The package-wide adapter. Its lock is never held while the adapter is used.
std::mutex activeMu;
std::shared_ptr<Adapter> active;  // under activeMu

std::string optionalText(const std::optional<bool>& b) {
  if (!b) return "<nil>";
  return *b ? "true" : "false";
}

}  // namespace

size_t LanesForCores() { return platform::chan::LanesForCores(); }

// ---- Values ----------------------------------------------------------------------------------------------

tsmem::DataType storedValue(const metric::Any& v, base::Value* out) {
  if (const double* f = std::get_if<double>(&v)) {
    *out = *f;
    return tsmem::DataType::Float64;
  }
  if (const bool* b = std::get_if<bool>(&v)) {
    *out = *b;
    return tsmem::DataType::Bool;
  }
  if (const std::string* s = std::get_if<std::string>(&v)) {
    *out = *s;
  } else if (const metric::LatLon* ll = std::get_if<metric::LatLon>(&v)) {
    *out = ll->String();
  } else {
    *out = metric::FormatAny(v);
  }
  return tsmem::DataType::String;
}

tsmem::DataPoint metricToDataPoint(std::string_view node, std::string_view metric_name, const metric::Metric& m) {
  tsmem::DataPoint p;
  p.Timestamp = m.Time().UnixMilliseconds();
  p.Source.assign(node);
  p.Attr.assign(metric_name);
  p.DataType = storedValue(m.Data(), &p.Value);
  return p;
}

metric::Metric dataPointToMetric(const tsmem::DataPoint& p) {
  metric::Metric m;
  m.SetTime(base::Time::UnixMilli(p.Timestamp).Local());
  const base::Value& v = p.Value;
  switch (p.DataType) {
    case tsmem::DataType::Int64:
      if (const int64_t* i = v.IfInt()) m.SetVal(static_cast<double>(*i));
      break;
    case tsmem::DataType::Float64:
      if (const double* f = v.IfFloat()) m.SetVal(*f);
      break;
    case tsmem::DataType::Bool:
      if (const bool* b = v.IfBool()) m.SetVal(*b);
      break;
    case tsmem::DataType::String:
      if (const std::string* s = v.IfString()) {
        if (s->size() > 2 && s->front() == '[' && s->back() == ']') {
          metric::Metric pos;
          if (pos.ParseValLatLon(*s)) {
            m.SetVal(pos.Data());
            break;
          }
        }
        m.SetVal(*s);
      }
      break;
    default:
      if (!v.IsNull()) m.SetVal(platform::text::FormatValue(v));
      break;
  }
  return m;
}

// ---- Log handler -----------------------------------------------------------------------------------------

std::string RlogHandler::Text(std::string_view msg, std::span<const tsmem::LogAttr> attrs) {
  std::string text(msg);
  for (const auto& a : attrs) {
    text += ' ';
    text += a.key;
    text += '=';
    platform::text::AppendValue(text, a.value);
  }
  return text;
}

void RlogHandler::Write(tsmem::LogLevel level, std::string_view msg, std::span<const tsmem::LogAttr> attrs) {
  switch (level) {
    case tsmem::LogLevel::Error:
      rlog::Error(kWriteTag, "{}", Text(msg, attrs));
      break;
    case tsmem::LogLevel::Warn:
      rlog::Warning(kWriteTag, "{}", Text(msg, attrs));
      break;
    default:
      rlog::Trace(5, "storage adapter", "{}", Text(msg, attrs));
      break;
  }
}

// ---- The adapter -----------------------------------------------------------------------------------------

Adapter::Adapter(std::unique_ptr<tsmem::Store> store, std::string base_path, chan::Clock& clock,
                 std::atomic<uint64_t>* paged_rows_read)
    : store_(std::move(store)), basePath_(std::move(base_path)), clock_(clock), pagedRowsRead_(paged_rows_read) {}

Adapter::~Adapter() { Stop(); }

base::Result<std::shared_ptr<Adapter>> NewAdapter(const std::string& data_dir, const flags::StorageSection& cfg,
                                                  const AdapterOptions& options) {
  std::vector<tsmem::StoreOption> opts;
  opts.push_back(tsmem::WithDataDir(data_dir));
  opts.push_back(tsmem::WithCacheEnabled(cfg.cache_enabled.value_or(true)));
  // The hour files are appended to by several tasks, each taking its share of the sources.
  opts.push_back(tsmem::WithWriterLanes(static_cast<int>(LanesForCores())));
  if (cfg.channel_size > 0) {
    // The store's queue length is an int: a larger setting is held at its largest value.
    opts.push_back(tsmem::WithChannelSize(static_cast<int>(std::min<int64_t>(cfg.channel_size, INT32_MAX))));
  }
  // A reading waits this long for room in the disk writer's queue before it is dropped (and counted in the
  // error list). The data path waits behind it, so the data routes answer "busy" long before then: only a
  // stalled disk or a stop loses a reading that was acknowledged.
  opts.push_back(tsmem::WithWriteTimeout(cfg.write_timeout.ns > 0 ? cfg.write_timeout : kDefaultWriteWait));
  if (cfg.flush_interval.ns > 0) opts.push_back(tsmem::WithFlushInterval(cfg.flush_interval));
  if (cfg.sync_interval.ns > 0) opts.push_back(tsmem::WithSyncInterval(cfg.sync_interval));
  opts.push_back(tsmem::WithJitterWindow(cfg.jitter_window.ns > 0 ? cfg.jitter_window : base::Duration::Seconds(5)));
  if (cfg.compression_enabled) opts.push_back(tsmem::WithCompressionEnabled(*cfg.compression_enabled));
  if (cfg.compression_age.ns > 0) opts.push_back(tsmem::WithCompressionAge(cfg.compression_age));
  opts.push_back(tsmem::WithErrorLogger(std::make_shared<RlogHandler>()));
  if (options.clock != nullptr) opts.push_back(tsmem::WithClock(options.clock));

  auto store = tsmem::Open(opts);
  if (!store) {
    return base::Fail(base::Error("datastore: failed to open storage adapter: " + store.error().Text(), store.error()));
  }
  chan::Clock& clock = options.clock != nullptr ? *options.clock : chan::SystemClock();
  // The listing shows absolute folders, and deletion compares against them.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::absolute(data_dir, ec).lexically_normal();
  if (ec) base = std::filesystem::path(data_dir).lexically_normal();
  if (!base.has_filename() && base.has_parent_path() && base != base.root_path()) base = base.parent_path();
  std::shared_ptr<Adapter> adapter(new Adapter(std::move(*store), base.string(), clock, options.paged_rows_read));
  {
    std::lock_guard lock(activeMu);
    active = adapter;
  }
  InitConfig();
  rlog::Info("datastore", "Initialized storage adapter at {}", data_dir);
  namespace text = platform::text;
  rlog::Trace(2, "datastore",
              "Storage config: cache={} channelSize={} writeTimeout={} flushInterval={} syncInterval={} "
              "jitterWindow={} compression={} compressionAge={}",
              optionalText(cfg.cache_enabled), cfg.channel_size, text::FormatDuration(cfg.write_timeout),
              text::FormatDuration(cfg.flush_interval), text::FormatDuration(cfg.sync_interval),
              text::FormatDuration(cfg.jitter_window), optionalText(cfg.compression_enabled),
              text::FormatDuration(cfg.compression_age));
  return adapter;
}

std::shared_ptr<Adapter> ActiveAdapter() {
  std::lock_guard lock(activeMu);
  return active;
}

void setActiveAdapterForTest(std::shared_ptr<Adapter> a) {
  std::lock_guard lock(activeMu);
  active = std::move(a);
}

void RegisterSystemSource(std::string_view source, SourceConfig cfg) {
  if (auto a = ActiveAdapter()) a->RegisterSystemSource(source, cfg);
}

bool Adapter::IsSourceStored(std::string_view source) const {
  std::shared_lock lock(mu_);
  return sourceStoredLocked(source);
}

bool Adapter::sourceStoredLocked(std::string_view source) const {
  if (!isEnabled_) return false;
  if (systemSources_.contains(source)) return true;
  if (excludeDevices_.contains(source)) return false;
  return isGlobal_ || sources_.contains(source);
}

base::Status Adapter::Write(std::string_view /*logger_type*/, std::string_view node, std::string_view metric_name,
                            const metric::Metric& m) {
  if (!IsSourceStored(node)) return base::Ok();
  return writeStored(node, metric_name, m);
}

void Adapter::WriteAll(std::string_view logger_type, std::string_view node,
                       std::span<const std::pair<std::string, metric::Metric>> values) {
  const NodeValues message{node, values, nullptr};
  WriteMany(logger_type, std::span(&message, 1));
}

void Adapter::WriteMany(std::string_view /*logger_type*/, std::span<const NodeValues> messages) {
  // The messages' values go to the store together, so its writer gets them in one hand-off. The store
  // is given each value by reference (the message's names, the value in `values`) and copies it once,
  // into its writer's record. Kept by the calling thread (the history task) from one call to the next;
  // nothing that the store calls writes back into the adapter, so one set per thread does.
  thread_local std::vector<tsmem::PointRef> points;
  thread_local std::vector<base::Value> values;
  thread_local std::vector<base::Status> results;
  // The acknowledgement part of each point, when its message has one (else empty).
  thread_local std::vector<base::Ack> acks;
  // The source rule for every message under one hold of the settings' lock, which the history tasks
  // would otherwise take and give back by turns for each message.
  thread_local std::vector<char> stored;
  stored.assign(messages.size(), 0);
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < messages.size(); ++i) {
      stored[i] = !messages[i].values.empty() && sourceStoredLocked(messages[i].node);
    }
  }
  points.clear();
  acks.clear();
  bool waited = false;
  // The present as read once for the batch (no later than the real one), a day on: the bound that
  // settles the values' times without a reading of the clock for each.
  const base::Time settled = clock_.NowUTCNoLater().Add(base::Duration::Hours(24));
  for (size_t i = 0; i < messages.size(); ++i) {
    const auto& [node, values_of, ack] = messages[i];
    if (stored[i]) {
      for (const auto& [name, m] : values_of) {
        if (!checkStored(name, m, settled)) continue;
        const size_t k = points.size();
        if (k == values.size()) values.emplace_back();
        tsmem::PointRef& p = points.emplace_back();
        p.Timestamp = m.Time().UnixMilliseconds();
        p.Source = node;
        p.Attr = name;
        p.DataType = storedValue(m.Data(), &values[k]);
        acks.push_back(ack != nullptr ? ack->Share() : base::Ack());
        waited = waited || ack != nullptr;
        rlog::Trace(1, kWriteTag, "Write to storage adapter called for metric {}, source {}", name, node);
      }
    }
    // The message's own part: its stored values carry theirs on; what history does not keep is not
    // waited for.
    if (ack != nullptr) ack->Done();
  }
  if (points.empty()) return;
  // The values are in place now (`values` no longer grows).
  for (size_t k = 0; k < points.size(); ++k) points[k].Value = &values[k];
  results.assign(points.size(), base::Ok());
  store_->WriteAll(std::span<const tsmem::PointRef>(points), results,
                   waited ? std::span(acks) : std::span<base::Ack>());
  acks.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i]) storeFailed(points[i].Attr, results[i].error());
  }
  points.clear();  // the views of the messages' names go with the call
}

base::Status Adapter::checkStored(std::string_view metric_name, const metric::Metric& m) const {
  return checkStored(metric_name, m, clock_.NowUTCNoLater().Add(base::Duration::Hours(24)));
}

base::Status Adapter::checkStored(std::string_view metric_name, const metric::Metric& m, base::Time settled) const {
  if (m.IsEmpty()) return base::Fail("metric has nil value");
  // The cheap reading settles every time not beyond it; only a time past it needs the exact present.
  const base::Duration day = base::Duration::Hours(24);
  if (m.Time().After(settled) && m.Time().After(clock_.NowUTC().Add(day))) {
    rlog::Error(kWriteTag, "Error writing to storage adapter for metric {}: invalid future time {}", metric_name,
                platform::timefmt::Format(m.Time(), platform::timefmt::kOffsetTime));
    return base::Fail("metric has a future time greater than 24 hours");
  }
  return base::Ok();
}

void Adapter::storeFailed(std::string_view metric_name, const base::Error& err) {
  addError(err);
  rlog::Error(kWriteTag, "Error writing to storage adapter for metric {}: {}", metric_name, err.Text());
}

base::Status Adapter::writeStored(std::string_view node, std::string_view metric_name, const metric::Metric& m) {
  if (auto st = checkStored(metric_name, m); !st) return st;
  tsmem::DataPoint point = metricToDataPoint(node, metric_name, m);
  rlog::Trace(1, kWriteTag, "Write to storage adapter called for metric {}, source {}", metric_name, node);
  if (auto st = store_->Write(point); !st) {
    storeFailed(metric_name, st.error());
    return st;
  }
  return base::Ok();
}

void Adapter::RegisterSystemSource(std::string_view source, SourceConfig cfg) {
  if (source.empty()) return;
  std::unique_lock lock(mu_);
  systemSources_.insert_or_assign(std::string(source), cfg);
  // A retention the store refuses leaves its per-source table as it was.
  auto update = sourcesUpdateLocked(isGlobal_, sources_);
  (void)store_->UpdateConfig(&update);
  rlog::Trace(5, "datastore.RegisterSystemSource", "Registered system source {} with maxDays={}",
              platform::text::Quote(source), cfg.MaxDays);
}

config::RuntimeConfigUpdate Adapter::sourcesUpdateLocked(
    bool is_global, const std::map<std::string, SourceConfig, std::less<>>& sources) const {
  config::DiskConfigUpdate disk;
  disk.ClearRetentionOverrides = true;
  if (!is_global) {
    for (const auto& [name, sc] : sources) {
      if (sc.MaxDays >= 0) disk.RetentionBySource[name] = DaysToDuration(sc.MaxDays);
    }
  }
  for (const auto& [name, sc] : systemSources_) {
    if (sc.MaxDays >= 0) disk.RetentionBySource[name] = DaysToDuration(sc.MaxDays);
  }
  config::RuntimeConfigUpdate update;
  update.Disk = std::move(disk);
  return update;
}

void Adapter::Stop() {
  std::call_once(stopOnce_, [this] {
    if (!store_) return;
    if (auto st = store_->Close(); !st) rlog::Error("datastore.Stop", "Error closing storage adapter: {}", st.error().Text());
  });
}

void Adapter::addError(const base::Error& err) {
  std::lock_guard lock(errMu_);
  errBuf_[errCursor_] = err;
  errCursor_ = (errCursor_ + 1) % errBuf_.size();
}

std::vector<std::string> Adapter::GetErrorsStringList() const {
  std::lock_guard lock(errMu_);
  std::vector<std::string> out;
  for (size_t i = 0; i < errBuf_.size(); ++i) {
    const auto& slot = errBuf_[(errCursor_ + i) % errBuf_.size()];
    if (slot) out.push_back(slot->Text());
  }
  return out;
}

std::optional<HistoryConfig> Adapter::currentConfig() const {
  std::shared_lock lock(mu_);
  return currentConfig_;
}

}  // namespace vaxo::datastore
