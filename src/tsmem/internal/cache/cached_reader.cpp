/*
 * Answers reads from the cache levels or from the hour files and turns both into the same typed
 * rows. Option functions fill a small config struct, which Window uses to choose the cache call
 * and Query translates into the file reader's own options. The calls that take a context check it
 * once, before any work. Cached records are finished by resolving their attribute ID to a name,
 * file rows by parsing their text into a value and type code.
 */
#include "tsmem/internal/cache/cached_reader.h"

#include <algorithm>

#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::cache {

const base::Error ErrCacheDisabled = base::Error::Sentinel("cache: cache disabled");
const base::Error ErrNotFound = base::Error::Sentinel("cache: not found");

// The list is copied into the config, not moved, so one option can be applied to several queries.
// Given twice in a query, the later list replaces the earlier one.
QueryOption WithSources(std::vector<std::string> sources) {
  return [sources = std::move(sources)](queryConfig& c) { c.sources = sources; };
}
QueryOption WithAttributes(std::vector<std::string> attributes) {
  return [attributes = std::move(attributes)](queryConfig& c) { c.attributes = attributes; };
}
QueryOption WithTimeRange(int64_t start_ms, int64_t end_ms) {
  return [start_ms, end_ms](queryConfig& c) {
    c.startTime = start_ms;
    c.endTime = end_ms;
  };
}
WindowQueryOption WithAttribute(std::string attribute) {
  return [attribute = std::move(attribute)](windowQueryConfig& c) { c.attribute = attribute; };
}

std::vector<disk::QueryOption> diskOptions(const queryConfig& cfg) {
  std::vector<disk::QueryOption> out;
  if (!cfg.sources.empty()) out.push_back(disk::Sources(cfg.sources));
  if (!cfg.attributes.empty()) out.push_back(disk::Attributes(cfg.attributes));
  // One bound above 0 is enough to pass both on, so a start of 1709632800000 with an end of 0
  // reaches the file reader as an open-ended range.
  if (cfg.startTime > 0 || cfg.endTime > 0) out.push_back(disk::TimeRange(cfg.startTime, cfg.endTime));
  return out;
}

LatestPtr CachedReader::Latest(std::string_view source, std::string_view attribute) const {
  return cache_ != nullptr ? cache_->Latest(source, attribute) : nullptr;
}

std::optional<std::map<std::string, LatestValue>> CachedReader::LatestAll(std::string_view source) const {
  return cache_ != nullptr ? cache_->LatestAll(source) : std::nullopt;
}

base::Result<std::vector<QueryResult>> CachedReader::Window(const platform::chan::Context& ctx,
                                                            std::string_view source, base::Duration window,
                                                            std::span<const WindowQueryOption> options) const {
  // Checked before the cache pointer, so a finished context is an error even for a reader without
  // cache.
  if (auto err = ctx.Err()) return base::Fail(*err);
  std::vector<QueryResult> out;
  if (cache_ == nullptr) return out;
  windowQueryConfig cfg;
  for (const auto& o : options) {
    // An empty std::function is skipped, since calling one throws.
    if (o) o(cfg);
  }
  // Read once, so both bounds belong to the same instant. The cache treats the end as exclusive
  // and applies its own cut-off too, so a window longer than L2's returns no more than L2 shows.
  const int64_t now = cache_->NowMilli();
  const int64_t start = now - window.Milli();
  std::vector<CachedRecord> recs = cfg.attribute.empty() ? cache_->Window(source, start, now)
                                                         : cache_->WindowWithAttr(source, start, now, cfg.attribute);
  out.reserve(recs.size());
  for (auto& r : recs) {
    QueryResult q;
    q.Timestamp = r.Timestamp;
    q.Source.assign(source);
    q.Attribute = cache_->LookupAttr(r.AttributeID);
    q.Value = std::move(r.Value);
    q.DataType = r.DataType;
    q.SemanticType = std::move(r.SemanticType);
    q.Units = std::move(r.Units);
    q.Metadata = std::move(r.Metadata);
    out.push_back(std::move(q));
  }
  return out;
}

// Walks back hour by hour from the current UTC hour: at 12:30 with hours = 3 it asks for 12:00,
// 11:00 and 10:00. Hours without an aggregate are skipped, and the call fails only if none is
// found.
base::Result<NumericAggregate> CachedReader::Aggregate(std::string_view source, std::string_view attribute,
                                                       int hours) const {
  if (cache_ == nullptr) return base::Fail(ErrCacheDisabled);
  const int64_t base_hour = disk::hourBoundary(cache_->NowMilli());
  const int n = hours > 0 ? hours : 1;
  std::optional<NumericAggregate> merged;
  for (int i = 0; i < n; ++i) {
    // The product is formed in 64 bits; from 597 hours on, the milliseconds would no longer fit in
    // 32.
    auto a = cache_->Aggregate(source, attribute, base_hour - static_cast<int64_t>(i) * disk::kHourMillis);
    if (!a) continue;
    // Starts from the first aggregate found and not from an empty one, whose Min of 0 would win
    // over samples such as 10 and 100.
    if (!merged) {
      merged = *a;
      continue;
    }
    // Count, sum and sum of squares simply add up, so the average and deviation of the result
    // weigh every sample equally, however unevenly the hours were filled.
    merged->Count += a->Count;
    merged->Sum += a->Sum;
    merged->SumSq += a->SumSq;
    merged->Min = std::min(merged->Min, a->Min);
    merged->Max = std::max(merged->Max, a->Max);
  }
  if (!merged) return base::Fail(ErrNotFound);
  return *merged;
}

base::Result<std::vector<QueryResult>> CachedReader::Query(const platform::chan::Context& ctx,
                                                           std::span<const QueryOption> options) const {
  if (auto err = ctx.Err()) return base::Fail(*err);
  queryConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  // Needs a file reader: unlike cache_, disk_ is not checked for null.
  auto rows = disk_->Query(diskOptions(cfg));
  if (!rows) return base::Fail(rows.error());
  std::vector<QueryResult> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    QueryResult q;
    q.Timestamp = r.Timestamp;
    q.Source = std::move(r.Source);
    q.Attribute = std::move(r.Attribute);
    // Value and type code come from one parse and are set together, so they can't disagree. Text
    // that doesn't parse yields a zero value and does not fail the query.
    std::tie(q.Value, q.DataType) = parseValue(r.Value, r.DataType);
    q.SemanticType = std::move(r.SemanticType);
    q.Units = std::move(r.Units);
    q.Metadata = std::move(r.Metadata);
    out.push_back(std::move(q));
    // The text row is no longer needed: free it as we go, so both lists never peak together.
    r = disk::QueryResult();
  }
  return out;
}

}  // namespace vaxo::tsmem::internal::cache
