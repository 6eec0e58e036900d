// CacheManager: the store cache's three levels (levels.h) behind one switch, filled from the store's
// write hook; and the conversion of a stored value's text back into a typed value.
//
//   auto cache = cache::NewCacheManager({cache::WithEnabled(true)});
//   cache->OnWrite(ts, "boiler", "temp", base::Value(21.5), 2, "", "C", "");
//   if (auto v = cache->Latest("boiler", "temp")) ...
//
// The defaults: enabled, L2 window 5 minutes, 10000 records per source, 1000 sources, L3 retention 24
// hours; the memory bounds of levels.h apply. Safe to share between threads: the switch, the window and
// the retention are atomic; OnWrite touches one L1 entry, one ring and one aggregate, each briefly and
// never two at a time. OnWriteAll, for the records of one call of the writer, goes level by level and
// takes each level's map lock once for the run (the history lanes that write at the same time then do
// not pass the lock's word between them once per value), and L1 and L2 take a source's own lock once for
// each run of consecutive writes of that source (a device's message), not once per value.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/chan/clock.h"
#include "tsmem/internal/cache/levels.h"
#include "tsmem/pkg/config/config.h"

namespace vaxo::tsmem::internal::cache {

namespace config = vaxo::tsmem::pkg::config;

struct CacheConfig {
  bool Enabled = true;
  base::Duration L2WindowDuration = base::Duration::Minutes(5);
  size_t L2MaxRecordsPerSource = 10000;
  size_t L2MaxSources = 1000;
  int32_t L3RetentionHours = 24;
  platform::chan::Clock* Clock = nullptr;  // the present; the system's clock when null
};

using CacheOption = std::function<void(CacheConfig&)>;
CacheOption WithEnabled(bool on);
CacheOption WithL2WindowDuration(base::Duration d);
CacheOption WithL2MaxRecordsPerSource(size_t n);
CacheOption WithL2MaxSources(size_t n);
CacheOption WithL3RetentionHours(int32_t h);
CacheOption WithClock(platform::chan::Clock* clock);  // for tests; must outlive the cache

// The five counts of Stats, in this order.
struct CacheStats {
  size_t L1Sources = 0;
  size_t L1Values = 0;
  size_t L2Sources = 0;
  size_t L2Records = 0;
  size_t L3Aggregates = 0;
};

class CacheManager {
 public:
  explicit CacheManager(const CacheConfig& cfg);
  CacheManager(const CacheManager&) = delete;
  CacheManager& operator=(const CacheManager&) = delete;

  void Enable() { enabled_.store(true); }
  void Disable() { enabled_.store(false); }
  bool Enabled() const { return enabled_.load(); }

  // One accepted write: L1 and L2 always, L3 for int64 and float64 (the value as a float; any other kind
  // of value counts 0). Nothing while disabled. Never fails the write: a record the interner has no id
  // for is left out of L2 only. The arguments are copied.
  void OnWrite(int64_t timestamp, std::string_view source, std::string_view attribute, const base::Value& value,
               uint8_t data_type, std::string_view semantic_type, std::string_view units,
               std::string_view metadata);
  // OnWrite for each write in order, each level's lock taken once for the whole run.
  void OnWriteAll(std::span<const CacheWrite> writes);

  // The held value of the pair, or null.
  LatestPtr Latest(std::string_view source, std::string_view attribute) const { return l1_.Get(source, attribute); }
  // Copies of the source's held values; nothing when it has none.
  std::optional<std::map<std::string, LatestValue>> LatestAll(std::string_view source) const;
  std::vector<CachedRecord> Window(std::string_view source, int64_t start, int64_t end) const {
    return l2_.Query(source, start, end);
  }
  std::vector<CachedRecord> WindowWithAttr(std::string_view source, int64_t start, int64_t end,
                                           std::string_view attribute) const {
    return l2_.QueryWithAttr(source, start, end, attribute);
  }
  std::string LookupAttr(uint16_t id) const { return l2_.LookupAttr(id); }
  std::optional<NumericAggregate> Aggregate(std::string_view source, std::string_view attribute,
                                            int64_t hour_boundary) const {
    return l3_.Get(source, attribute, hour_boundary);
  }
  int EvictAggregates(int64_t now_ms) { return l3_.Evict(now_ms); }
  CacheStats Stats() const;

  base::Duration L2WindowDuration() const { return l2_.WindowDuration(); }
  void SetL2WindowDuration(base::Duration d) { l2_.SetWindowDuration(d); }
  int32_t L3RetentionHours() const { return l3_.RetentionHours(); }
  void SetL3RetentionHours(int32_t h) { l3_.SetRetentionHours(h); }

  config::CacheRuntimeConfig ConfigSnapshot() const;
  // Validates the update (its error is returned and nothing changes), then applies the fields it
  // carries. Null does nothing. A new window changes only later reads' cut-off.
  base::Status ApplyConfigUpdate(const config::CacheConfigUpdate* update);

  // The levels themselves, for reads the manager does not wrap.
  LatestValueStore& L1() { return l1_; }
  WindowStore& L2() { return l2_; }
  AggregateStore& L3() { return l3_; }

  // The present in ms, as the cache sees it.
  int64_t NowMilli() const { return time_.NowMilli(); }

 private:
  const disk::TimeSource time_;
  LatestValueStore l1_;
  WindowStore l2_;
  AggregateStore l3_;
  std::atomic<bool> enabled_;
};

// The defaults, then each option in order.
std::unique_ptr<CacheManager> NewCacheManager(std::span<const CacheOption> options);
inline std::unique_ptr<CacheManager> NewCacheManager(std::initializer_list<CacheOption> options) {
  return NewCacheManager(std::span<const CacheOption>(options.begin(), options.size()));
}

// ---- Stored value texts ------------------------------------------------------------------------------------

// A stored value's text and type name (compared exactly) to a value and a type code:
//   "int64" / "i"    1  base-10 integer with an optional sign; anything else, or out of range, 0
//   "float64" / "f"  2  decimal with optional sign, fraction and exponent, or "NaN", "+Inf", "-Inf";
//                       anything else, or beyond the float range, 0
//   "bool" / "b"     3  true for "true" and "1", else false
//   "string" / "s"   4  the text
//   "binary" / "x"   5  the text
//   any other        0  the text
std::pair<base::Value, uint8_t> parseValue(std::string_view text, std::string_view type_name);
uint8_t parseDataType(std::string_view type_name);

}  // namespace vaxo::tsmem::internal::cache
