/*
 * Turns messages, single values and batches into timed samples, puts them into the cache's rings
 * and history store, and offers them as live events. Messages and plain batches look up their node
 * once and hand over a whole vector of samples, while single values travel as a "/node/metric"
 * path. On the event-making paths the publisher is asked first whether it accepts events, and the
 * event goes out after the cache write. Reads go to the rings and tell an unknown metric from one
 * without a value; listings come from the device registry, if there is one.
 */
#include "datacache/datacache.h"

#include <mutex>
#include <utility>

#include "datacache/values.h"
#include "devicemgr/registry.h"
#include "rlog/rlog.h"

namespace vaxo::datacache {

namespace {

metric::Metric makeSample(metric::Any value, base::Time t) {
  metric::Metric m;
  m.SetTime(t);
  m.SetVal(std::move(value));
  return m;
}

// The 2 in the reservation is for the two slashes: "boiler" and "temp" give "/boiler/temp".
// Slashes inside a name are not escaped, so "c/d" adds a path part.
std::string pathOf(std::string_view node, std::string_view name) {
  std::string p;
  p.reserve(node.size() + name.size() + 2);
  return p.append("/").append(node).append("/").append(name);
}

// A message's value as the cache keeps it: metric::Normalize(metric::Any(v)) without the copies between.
metric::Any cachedValue(const base::Value& v) {
  if (v.IsNull()) return std::monostate{};
  if (auto f = v.IfFloat()) return *f;
  if (auto b = v.IfBool()) return *b;
  if (auto s = v.IfString()) return *s;
  return metric::Any(v);
}

// ProcessData with the present already read (`now`: the node's time of last update).
void processData(DCache& cache, Publisher& events, std::string_view node, base::Time t, base::Time now,
                 const msg::Msg& m) {
  // The readings' part of their request's acknowledgement goes on with their history write.
  base::Ack ack = std::move(m.ack);
  // Returns before the node lookup, so an empty message creates no node. No history write will
  // carry the acknowledgement on, so it has to be completed here.
  if (m.DataMap.empty()) {
    ack.Done();  // nothing to keep
    return;
  }
  // Asked once and kept, so that filling the map and publishing it agree. Asking again at the end
  // could send an event with an empty map if the answer changed in between.
  const bool publish = events.Accepting();
  base::ValueMap data;
  Node& n = cache.getOrCreateNode(node);
  // A vector the history lanes gave back: its elements are overwritten in place (names keep their room),
  // those left over dropped.
  std::vector<std::pair<std::string, metric::Metric>> samples = cache.TakeValues();
  samples.reserve(m.DataMap.size());
  size_t used = 0;
  for (const auto& [key, value] : m.DataMap) {
    // With five recycled elements, a message of three entries overwrites three and leaves two for
    // the resize to drop; a message of seven overwrites five and appends two.
    if (used == samples.size()) samples.emplace_back();
    auto& [name, sample] = samples[used++];
    name.assign(key);
    sample.SetTime(t);
    sample.SetVal(cachedValue(value));
    // The event gets the message's own value, not the form the cache keeps.
    if (publish) data.emplace(key, value);
  }
  // Must come before the hand-off: left-over elements still hold another message's names and
  // values and would be written under this node.
  samples.resize(used);
  cache.WrDataAll(n, kLoggerType, std::move(samples), now, std::move(ack));
  if (publish) events.Publish(node, t, data);
}

}  // namespace

DataCache::DataCache(std::shared_ptr<datastore::HistoryStore> history, base::Duration give_up)
    : cache_(std::move(history)), events_(give_up) {}

DataCache::DataCache(std::shared_ptr<datastore::HistoryStore> history, const devicemgr::Registry& devices,
                     base::Duration give_up)
    : devices_(&devices), cache_(std::move(history)), events_(give_up) {}

void DataCache::ProcessData(std::string_view /*collector*/, const std::string& node, base::Time t,
                            const msg::Msg& m) {
  processData(cache_, events_, node, t, base::Time::Now(), m);
}

// The value is passed on as given; WriteMetricWithTimestamp is the caller that normalizes first.
void DataCache::Set(std::string_view path, metric::Any value) { SetWithTime(path, std::move(value), base::Time::Now()); }

void DataCache::SetWithTime(std::string_view path, metric::Any value, base::Time t) {
  cache_.LegacyWrData(kLoggerType, path, makeSample(std::move(value), t));
}

std::optional<metric::Metric> DataCache::Get(std::string_view path) const {
  PathParts p;
  if (!SplitPath(path, &p)) return std::nullopt;
  auto [m, found] = cache_.RdNewData(p.node, p.metric);
  if (!found) return std::nullopt;
  return m;
}

std::optional<metric::Metric> DataCache::GetPrevious(std::string_view path) const {
  PathParts p;
  if (!SplitPath(path, &p)) return std::nullopt;
  auto [m, found] = cache_.RdPrevData(p.node, p.metric);
  if (!found) return std::nullopt;
  return m;
}

void DataCache::AddDataStream(std::string_view path, std::string_view property_type) {
  PathParts p;
  if (!SplitPath(path, &p)) return;
  // Stays null for a type not named below, so the stream then exists with an empty first value.
  base::Value first;
  if (property_type == "number") {
    first = base::Value(0.0);
  } else if (property_type == "string") {
    first = base::Value(std::string());
  } else if (property_type == "boolean") {
    first = base::Value(false);
  }
  // Converted to UTC because this same time becomes the sample's time and the event's timestamp.
  base::Time now = base::Time::Now().UTC();
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcDataCache;
  m->DstID = msg::kDstDataPath;
  // ProcessData takes the node and time from its arguments, not from this context, so both places
  // must be given the same ones.
  m->SetCtx(msg::kCtxDeviceID, base::Value(p.node));
  m->SetCtx(msg::kCtxDataCollectorName, base::Value("newDataSource"));
  m->SetCtx(msg::kCtxDeviceIPAsID, base::Value(false));
  m->SetCtx(msg::kCtxTimestamp, base::Value(now));
  m->DataMap[p.metric] = std::move(first);
  ProcessData("newDataSource", p.node, now, *m);
}

// ---- MetricReadWriter ----------------------------------------------------------------------------------

base::Result<std::vector<base::ValueMap>> DataCache::ListMetrics(std::string_view search, std::string_view type,
                                                                 int64_t limit,
                                                                 const std::vector<std::string>& exclude) {
  std::vector<base::ValueMap> out;
  // Having no registry is not a failure: the caller gets an empty list, and an error only when the
  // registry itself reports one.
  if (devices_ == nullptr) return out;
  auto rows = devices_->ListMetrics(search, type, limit, exclude);
  if (!rows) return std::unexpected(rows.error());
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    out.push_back(base::ValueMap{{"node", base::Value(r.Node)},
                                 {"metric", base::Value(r.Metric)},
                                 {"path", base::Value(r.Path)},
                                 {"type", base::Value(r.Type)}});
  }
  return out;
}

base::Result<types::NodeList> DataCache::ListNodes(bool refresh) {
  types::NodeList out;
  if (devices_ == nullptr) return out;
  auto listing = devices_->ListNodes(refresh);
  if (!listing) return std::unexpected(listing.error());
  out.Names = listing->Names;
  for (const auto& [name, meta] : listing->Meta) {
    out.Details.insert_or_assign(name, base::Value(base::ValueMap{
                                           {"description", base::Value(meta.Description)},
                                           {"isEnabled", base::Value(meta.IsEnabled)},
                                           {"isRegistered", base::Value(meta.IsRegistered)},
                                           {"timeout", base::Value(meta.Timeout)},
                                           {"lastSeen", base::Value(meta.LastSeen)},
                                           {"lastError", base::Value(meta.LastError)},
                                           {"metricCount", base::Value(meta.MetricCount)},
                                       }));
  }
  return out;
}

base::Result<metric::Metric> DataCache::ReadMetric(std::string_view node, std::string_view name) {
  auto [m, found] = cache_.RdNewData(node, name);
  if (!found) return base::Fail("metric not found");
  return m;
}

base::Result<metric::Any> DataCache::ReadPreviousMetric(std::string_view node, std::string_view name) {
  auto [m, found] = cache_.RdPrevData(node, name);
  // Only an unknown metric fails. One with a single sample succeeds with an empty value, so
  // callers must check for that too.
  if (!found) return base::Fail("metric not found");
  return m.Data();
}

base::Result<metric::Any> DataCache::ReadPreviousMetricBefore(std::string_view node, std::string_view name,
                                                               base::Time t, const base::Value& value) {
  // The value as the cache keeps it (see processData).
  auto [m, found] = cache_.RdPrevDataBefore(node, name, t, metric::Normalize(metric::Any(value)));
  // The order matters: first whether the metric is held at all, then whether a sample with this
  // time and value was found in it. Callers can tell the two by the error text.
  if (!found) return base::Fail("metric not found");
  if (!m) return base::Fail("sample not found");
  return m->Data();
}

void DataCache::WriteData(const msg::Msg& m) {
  const std::string_view key = m.GetCtxBool(msg::kCtxDeviceIPAsID, false) ? msg::kCtxDeviceIP : msg::kCtxDeviceID;
  auto it = m.CtxMap.find(key);
  // There is no fallback from one key to the other: with the IP flag set and no device IP, the
  // node is "unknown" even if a device ID is present. A value that is not a string is treated as
  // missing.
  WriteDataAs(it != m.CtxMap.end() && it->second.IsString() ? std::string_view(it->second.AsString()) : "unknown", m);
}

void DataCache::WriteDataAs(std::string_view node, const msg::Msg& m) {
  // One reading of the clock serves as the values' time when the message has none, and as the node's
  // time of last update.
  const base::Time now = base::Time::Now();
  base::Time t = now;
  if (auto it = m.CtxMap.find(msg::kCtxTimestamp); it != m.CtxMap.end()) {
    // A timestamp entry of another type is ignored and the clock reading stays in use.
    if (const base::Time* ts = it->second.IfTime()) t = *ts;
  }
  processData(cache_, events_, node, t, now, m);  // the collector's name plays no part
}

base::Status DataCache::WriteMetric(std::string_view node, std::string_view name, metric::Any value) {
  return WriteMetricWithTimestamp(node, name, std::move(value), base::Time::Now());
}

base::Status DataCache::WriteMetricWithTimestamp(std::string_view node, std::string_view name, metric::Any value,
                                                 base::Time t) {
  // Done before the branch, so the cache and the event get the same form on either path.
  value = metric::Normalize(std::move(value));
  if (!events_.Accepting()) {
    SetWithTime(pathOf(node, name), std::move(value), t);
    return {};
  }
  // Built before the next call moves the value away. The event keeps the name whole, even where a
  // slash makes the path split it.
  base::ValueMap data{{std::string(name), metric::ToValue(value)}};
  SetWithTime(pathOf(node, name), std::move(value), t);
  events_.Publish(node, t, data);
  return {};
}

void DataCache::WriteMetrics(std::string_view node, std::span<const std::pair<std::string, metric::Any>> values,
                             base::Time t) {
  // As with an empty message, no node is created for an empty batch.
  if (values.empty()) return;
  // A name holding a slash takes the path form, which splits it (see SplitPath).
  auto slashed = [](std::string_view s) { return s.find('/') != std::string_view::npos; };
  bool plain = !slashed(node);
  for (const auto& [name, value] : values) plain = plain && !slashed(name);
  // One slash in the node or in a single name sends the whole batch this way, so its values stay
  // in their given order.
  if (!plain) {
    types::MetricReadWriter::WriteMetrics(node, values, t);
    return;
  }
  const bool publish = events_.Accepting();
  base::ValueMap data;
  std::vector<std::pair<std::string, metric::Metric>> samples;
  samples.reserve(values.size());
  for (const auto& [name, value] : values) {
    metric::Any v = metric::Normalize(value);
    // For a name given twice the event keeps the last value, while the samples keep both in order:
    // a=1, a=2 leaves 2 as newest, 1 as previous, and a=2 in the event. The map entry has to be
    // made before the value is moved into its sample.
    if (publish) data.insert_or_assign(name, metric::ToValue(v));
    samples.emplace_back(name, makeSample(std::move(v), t));
  }
  // The samples carry the caller's time; the node's last update is the clock's.
  cache_.WrDataAll(cache_.getOrCreateNode(node), kLoggerType, std::move(samples), base::Time::Now());
  if (publish) events_.Publish(node, t, data);
}

void DataCache::BeginBatch() {
  if (auto* history = cache_.History()) history->BeginBatch();
}

void DataCache::EndBatch() {
  if (auto* history = cache_.History()) history->EndBatch();
}

void DataCache::Stop() {
  // Publishing ends before the history store stops. The rings are left alone, so values can still
  // be cached and read afterwards.
  events_.Close();
  if (auto* history = cache_.History()) {
    history->Stop();
    rlog::Info("datacache.Stop", "Storage adapter stopped");
  }
}

}  // namespace vaxo::datacache
