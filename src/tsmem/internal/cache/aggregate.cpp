#include <cmath>
#include <cstring>
#include <limits>

#include "tsmem/internal/cache/levels.h"
#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::cache {

double NumericAggregate::Avg() const { return Count == 0 ? 0 : Sum / static_cast<double>(Count); }

double NumericAggregate::StdDev() const {
  if (Count == 0) return 0;
  const double n = static_cast<double>(Count);
  const double mean = Sum / n;
  const double variance = SumSq / n - mean * mean;
  return variance < 0 ? 0 : std::sqrt(variance);
}

AggregateStore::AggregateStore(int32_t retention_hours, disk::TimeSource time, size_t max_aggregates)
    : retentionHours_(retention_hours), time_(time), maxAggregates_(max_aggregates) {}

std::string_view AggregateStore::key(std::string& k, std::string_view source, std::string_view attribute,
                                     int64_t hour) {
  // A source never holds a zero byte, and the hour has a fixed width at the end: no two keys collide.
  k.clear();
  k.append(source);
  k.push_back('\0');
  k.append(attribute);
  char raw[sizeof hour];
  std::memcpy(raw, &hour, sizeof hour);
  k.append(raw, sizeof hour);
  return k;
}

namespace {
// The key of the value at hand: built in a buffer of the writing thread that keeps its room, so a write
// to a known hour allocates nothing.
thread_local std::string keyRoom;

void addNumber(NumericAggregate& a, double number) {
  ++a.Count;
  a.Sum += number;
  a.SumSq += number * number;
  if (number < a.Min) a.Min = number;
  if (number > a.Max) a.Max = number;
}
}  // namespace

bool NumberOf(const CacheWrite& w, double* out) {
  if (w.DataType != 1 && w.DataType != 2) return false;
  *out = 0;
  if (w.Value == nullptr) return true;
  if (const int64_t* i = w.Value->IfInt()) {
    *out = static_cast<double>(*i);
  } else if (const double* f = w.Value->IfFloat()) {
    *out = *f;
  }
  return true;
}

void AggregateStore::Update(std::string_view source, std::string_view attribute, int64_t timestamp, double number) {
  const int64_t hour = disk::hourBoundary(timestamp);
  // A write that opens a newer hour than any seen drops the hours past the retention.
  int64_t newest = newestHour_.load();
  if (hour > newest && newestHour_.compare_exchange_strong(newest, hour)) (void)Evict(time_.NowMilli());

  const std::string_view k = key(keyRoom, source, attribute, hour);
  auto add = [number](entry& e) {
    std::lock_guard lock(e.mu);
    addNumber(e.agg, number);
  };
  {
    // A known hour is added to under the map's shared lock, with no copy of its pointer.
    std::shared_lock lock(mu_);
    if (auto it = aggs_.find(k); it != aggs_.end()) {
      add(*it->second.second);
      return;
    }
  }
  std::shared_ptr<entry> e;
  {
    std::unique_lock lock(mu_);
    auto it = aggs_.find(k);
    if (it == aggs_.end()) {
      if (aggs_.size() >= maxAggregates_) return;
      auto fresh = std::make_shared<entry>();
      fresh->agg.Min = std::numeric_limits<double>::max();
      fresh->agg.Max = -std::numeric_limits<double>::max();
      it = aggs_.emplace(k, std::make_pair(hour, std::move(fresh))).first;
    }
    e = it->second.second;
  }
  add(*e);
}

void AggregateStore::UpdateAll(std::span<const CacheWrite> writes) {
  // Eviction first, outside the map's lock, as a single write opening a newer hour does it.
  for (const CacheWrite& w : writes) {
    if (double number = 0; !NumberOf(w, &number)) continue;
    const int64_t hour = disk::hourBoundary(w.Timestamp);
    int64_t newest = newestHour_.load();
    if (hour > newest && newestHour_.compare_exchange_strong(newest, hour)) (void)Evict(time_.NowMilli());
  }
  // The writes of hours not yet held go the single way after the lock is let go; adding is the same in
  // any order.
  thread_local std::vector<size_t> unknown;
  unknown.clear();
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < writes.size(); ++i) {
      const CacheWrite& w = writes[i];
      double number = 0;
      if (!NumberOf(w, &number)) continue;
      auto it = aggs_.find(key(keyRoom, w.Source, w.Attribute, disk::hourBoundary(w.Timestamp)));
      if (it == aggs_.end()) {
        unknown.push_back(i);
        continue;
      }
      entry& e = *it->second.second;
      std::lock_guard entryLock(e.mu);
      addNumber(e.agg, number);
    }
  }
  for (size_t i : unknown) {
    double number = 0;
    (void)NumberOf(writes[i], &number);
    Update(writes[i].Source, writes[i].Attribute, writes[i].Timestamp, number);
  }
}

std::optional<NumericAggregate> AggregateStore::Get(std::string_view source, std::string_view attribute,
                                                    int64_t hour_boundary) const {
  std::shared_ptr<entry> e;
  {
    std::shared_lock lock(mu_);
    auto it = aggs_.find(key(keyRoom, source, attribute, hour_boundary));
    if (it == aggs_.end()) return std::nullopt;
    e = it->second.second;
  }
  std::lock_guard lock(e->mu);
  return e->agg;
}

int AggregateStore::Evict(int64_t now_ms) {
  const int64_t cutoff = now_ms - static_cast<int64_t>(retentionHours_.load()) * disk::kHourMillis;
  std::vector<std::string> old;
  {
    std::shared_lock lock(mu_);
    for (const auto& [k, v] : aggs_) {
      if (v.first < cutoff) old.push_back(k);
    }
  }
  if (old.empty()) return 0;
  std::unique_lock lock(mu_);
  int n = 0;
  for (const auto& k : old) n += static_cast<int>(aggs_.erase(k));
  return n;
}

size_t AggregateStore::Stats() const {
  std::shared_lock lock(mu_);
  return aggs_.size();
}

}  // namespace vaxo::tsmem::internal::cache
