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

std::string_view AggregateStore::attributeHourKey(std::string& k, std::string_view attribute, int64_t hour) {
  // The hour has a fixed width at the end: no two keys collide.
  k.clear();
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

void AggregateStore::noteHour(int64_t hour) {
  int64_t newest = newestHour_.load();
  if (hour > newest && newestHour_.compare_exchange_strong(newest, hour)) (void)Evict(time_.NowMilli());
}

void AggregateStore::addLocked(source& s, std::string_view attribute, int64_t hour, double number) {
  const std::string_view k = attributeHourKey(keyRoom, attribute, hour);
  auto it = s.hours.find(k);
  if (it == s.hours.end()) {
    // A new hour only while the bound leaves room.
    size_t held = count_.load();
    do {
      if (held >= maxAggregates_) return;
    } while (!count_.compare_exchange_weak(held, held + 1));
    NumericAggregate fresh;
    fresh.Min = std::numeric_limits<double>::max();
    fresh.Max = -std::numeric_limits<double>::max();
    it = s.hours.emplace(std::string(k), std::make_pair(hour, fresh)).first;
  }
  addNumber(it->second.second, number);
}

void AggregateStore::Update(std::string_view source_name, std::string_view attribute, int64_t timestamp,
                            double number) {
  const int64_t hour = disk::hourBoundary(timestamp);
  // A write that opens a newer hour than any seen drops the hours past the retention.
  noteHour(hour);
  {
    // A known source is added to under the map's shared lock.
    std::shared_lock lock(mu_);
    if (auto it = sources_.find(source_name); it != sources_.end()) {
      std::lock_guard sourceLock(it->second->mu);
      addLocked(*it->second, attribute, hour, number);
      return;
    }
  }
  std::unique_lock lock(mu_);
  auto it = sources_.find(source_name);
  if (it == sources_.end()) {
    if (count_.load() >= maxAggregates_) return;
    it = sources_.emplace(std::string(source_name), std::make_unique<source>()).first;
  }
  std::lock_guard sourceLock(it->second->mu);
  addLocked(*it->second, attribute, hour, number);
}

void AggregateStore::UpdateAll(std::span<const CacheWrite> writes) {
  // Eviction first, outside the map's lock, as a single write opening a newer hour does it.
  for (const CacheWrite& w : writes) {
    if (double number = 0; NumberOf(w, &number)) noteHour(disk::hourBoundary(w.Timestamp));
  }
  // A run of one source's writes finds the source and takes its lock once. The writes of sources not yet
  // held go the single way after the map's lock is let go; a source's own writes keep their order.
  thread_local std::vector<size_t> unknown;
  unknown.clear();
  {
    std::shared_lock lock(mu_);
    for (size_t i = 0; i < writes.size();) {
      size_t j = i + 1;
      while (j < writes.size() && writes[j].Source == writes[i].Source) ++j;
      auto it = sources_.find(writes[i].Source);
      if (it == sources_.end()) {
        for (size_t k = i; k < j; ++k) unknown.push_back(k);
      } else {
        std::lock_guard sourceLock(it->second->mu);
        for (size_t k = i; k < j; ++k) {
          const CacheWrite& w = writes[k];
          if (double number = 0; NumberOf(w, &number)) {
            addLocked(*it->second, w.Attribute, disk::hourBoundary(w.Timestamp), number);
          }
        }
      }
      i = j;
    }
  }
  for (size_t i : unknown) {
    if (double number = 0; NumberOf(writes[i], &number)) {
      Update(writes[i].Source, writes[i].Attribute, writes[i].Timestamp, number);
    }
  }
}

std::optional<NumericAggregate> AggregateStore::Get(std::string_view source_name, std::string_view attribute,
                                                    int64_t hour_boundary) const {
  std::shared_lock lock(mu_);
  auto it = sources_.find(source_name);
  if (it == sources_.end()) return std::nullopt;
  std::lock_guard sourceLock(it->second->mu);
  auto h = it->second->hours.find(attributeHourKey(keyRoom, attribute, hour_boundary));
  if (h == it->second->hours.end()) return std::nullopt;
  return h->second.second;
}

int AggregateStore::Evict(int64_t now_ms) {
  const int64_t cutoff = now_ms - static_cast<int64_t>(retentionHours_.load()) * disk::kHourMillis;
  // Writers hold the shared lock while they add: under the exclusive one no source is in use, and a
  // source left without hours goes.
  std::unique_lock lock(mu_);
  int n = 0;
  for (auto it = sources_.begin(); it != sources_.end();) {
    n += static_cast<int>(std::erase_if(it->second->hours, [&](const auto& h) { return h.second.first < cutoff; }));
    it = it->second->hours.empty() ? sources_.erase(it) : std::next(it);
  }
  count_.fetch_sub(static_cast<size_t>(n));
  return n;
}

size_t AggregateStore::Stats() const { return count_.load(); }

}  // namespace vaxo::tsmem::internal::cache
