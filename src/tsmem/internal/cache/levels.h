// The three levels of the store cache, each filled from every accepted write:
//   L1 LatestValueStore  the latest value of every source and attribute;
//   L2 WindowStore       per source, a ring of its most recent records, read through a time window, with
//                        attribute names held once and records carrying a 16-bit id (AttrInterner);
//   L3 AggregateStore    per source, attribute and UTC hour, running sums of int64 and float64 values.
//
// Memory is bounded on every level (a board has little):
//   L1 holds at most kDefaultMaxLatestValues source/attribute pairs; a new pair beyond that is not held.
//   L2 holds rings for at most MaxSources sources (default 1000); a ring starts small and grows, up to
//      MaxRecordsPerSource records (default 10000), only while all rings together hold fewer than
//      MaxRecordsTotal slots (default 100000); a ring that cannot grow overwrites its oldest record.
//   L3 holds at most kDefaultMaxAggregates hours; a new hour beyond that is not held, and the hours older
//      than the retention are dropped whenever a write opens a newer hour than any seen before.
//
// Every class here is safe to share between threads. Each source entry, ring and aggregate has its own
// lock; the maps from names to them have one reader-writer lock each. A write to a known name holds its
// map's lock shared while it takes the entry's own lock; nothing takes a map's lock while holding an
// entry's. The interner's lock is taken and released before a ring's lock, never inside it.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "tsmem/internal/disk/timesource.h"

namespace vaxo::tsmem::internal::cache {

namespace base = vaxo::platform::base;

inline constexpr size_t kDefaultMaxLatestValues = 50000;
inline constexpr size_t kDefaultMaxRecordsTotal = 100000;
inline constexpr size_t kDefaultMaxAggregates = 100000;
inline constexpr size_t kMaxAttributes = 65536;

// A further attribute name when every id is taken: "cache: AttrInterner capacity exceeded (65536 unique
// attributes)".
extern const base::Error ErrInternerFull;

// Transparent hashing, so that maps keyed by text are searched with a string_view.
struct textHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// One accepted write as the levels take it: every field borrowed for the call, copied where it is kept.
struct CacheWrite {
  std::string_view Source;
  int64_t Timestamp = 0;
  std::string_view Attribute;
  const base::Value* Value = nullptr;  // null: an empty value
  uint8_t DataType = 0;
  std::string_view SemanticType;
  std::string_view Units;
  std::string_view Metadata;
};

// The shared part of the levels' runs of writes: the writes are cut into runs of consecutive writes of one
// source, and for each run whose source `entries` (a map guarded by `mu`, from source name to a
// shared_ptr) holds, apply(begin, end, entry) is called once, in order, under `mu` held shared (so a level
// takes an entry's own lock once for the run, not once per write). The positions of the writes of sources
// it does not hold go to `unknown`, in order, leaving out those for which skip(i) is true. The map does
// not change while `mu` is held, so every write of an unknown source is among them.
template <typename Entries, typename Skip, typename Apply>
void ForKnownSourceRuns(std::shared_mutex& mu, const Entries& entries, std::span<const CacheWrite> writes,
                        std::vector<size_t>& unknown, Skip&& skip, Apply&& apply) {
  unknown.clear();
  std::shared_lock lock(mu);
  for (size_t i = 0; i < writes.size();) {
    const std::string_view source = writes[i].Source;
    size_t end = i + 1;
    while (end < writes.size() && writes[end].Source == source) ++end;
    auto it = entries.find(source);
    if (it == entries.end()) {
      for (size_t k = i; k < end; ++k) {
        if (!skip(k)) unknown.push_back(k);
      }
    } else {
      apply(i, end, *it->second);
    }
    i = end;
  }
}

// Sets a kept text to the write's. The texts that most writes leave empty (semantic type, units, metadata)
// cost no call then.
inline void assignText(std::string& to, std::string_view from) {
  if (from.empty()) {
    to.clear();
  } else {
    to.assign(from);
  }
}

// The number an L3 aggregate takes from a write: true for int64 (1) and float64 (2) writes, whose value
// as a float goes to *out (a value of another kind counts 0).
bool NumberOf(const CacheWrite& w, double* out);

// ---- L1 --------------------------------------------------------------------------------------------------

// One held value. Never changed once stored: an update stores a new one, so a reader may keep it.
struct LatestValue {
  int64_t Timestamp = 0;  // ms
  base::Value Value;
  uint8_t DataType = 0;
  std::string SemanticType;
  std::string Units;
  std::string Metadata;
};
using LatestPtr = std::shared_ptr<const LatestValue>;

class LatestValueStore {
 public:
  explicit LatestValueStore(size_t max_values = kDefaultMaxLatestValues) : maxValues_(max_values) {}

  // Holds the write as the latest of its pair, whatever its timestamp (the last write wins). The held
  // value is rewritten in place while nobody else holds it; one handed out is replaced, never changed.
  void Update(const CacheWrite& w);
  // Update for each write in order, with the map's lock taken once for the writes of known sources.
  void UpdateAll(std::span<const CacheWrite> writes);
  // The held value, or null.
  LatestPtr Get(std::string_view source, std::string_view attribute) const;
  // Every held value of the source; nothing when it has none.
  std::optional<std::map<std::string, LatestPtr>> GetAll(std::string_view source) const;
  void Delete(std::string_view source);
  void DeleteAttribute(std::string_view source, std::string_view attribute);
  // Sources, and values summed over them.
  std::pair<size_t, size_t> Stats() const;

 private:
  struct sourceAttributes {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, std::shared_ptr<LatestValue>, textHash, std::equal_to<>> attrs;
  };
  std::shared_ptr<sourceAttributes> find(std::string_view source) const;
  void updateIn(sourceAttributes& entry, const CacheWrite& w);
  // updateIn with the entry's lock held.
  void updateLocked(sourceAttributes& entry, const CacheWrite& w);

  const size_t maxValues_;
  std::atomic<size_t> values_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<sourceAttributes>, textHash, std::equal_to<>> sources_;
};

// ---- L2 --------------------------------------------------------------------------------------------------

// Attribute names and their ids, given from 0 upwards in order of first sight and never reused.
class AttrInterner {
 public:
  AttrInterner();
  // The name's id, given now when it has none. Error: ErrInternerFull.
  base::Result<uint16_t> Intern(std::string_view name);
  // The name's id, without giving one.
  std::optional<uint16_t> Find(std::string_view name) const;
  // The name of an id; empty for an unknown one.
  std::string Lookup(uint16_t id) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, uint16_t, textHash, std::equal_to<>> strToID_;
  std::vector<std::string> idToStr_;
};

struct CachedRecord {
  int64_t Timestamp = 0;
  uint16_t AttributeID = 0;
  uint8_t DataType = 0;
  base::Value Value;
  std::string SemanticType;
  std::string Units;
  std::string Metadata;
};

struct WindowStoreConfig {
  base::Duration WindowDuration = base::Duration::Minutes(5);
  size_t MaxRecordsPerSource = 10000;  // at least 1
  size_t MaxSources = 1000;
  size_t MaxRecordsTotal = kDefaultMaxRecordsTotal;
  disk::TimeSource Time = disk::TimeSource();  // the present, for the window's cut-off
};

class WindowStore {
 public:
  explicit WindowStore(WindowStoreConfig cfg = WindowStoreConfig());
  WindowStore(const WindowStore&) = delete;
  WindowStore& operator=(const WindowStore&) = delete;
  ~WindowStore();

  // Appends to the source's ring, made at the source's first record (while fewer than MaxSources rings
  // exist; records of further sources are not held). Error: ErrInternerFull (the record is not held).
  base::Status Append(const CacheWrite& r);
  // Append for each write in order, with the map's lock taken once for the writes of known sources; a
  // record the interner has no id for is left out.
  void AppendAll(std::span<const CacheWrite> writes);
  // Records of the source with start <= timestamp < end and not older than the window (now minus the
  // window; a window of 0 or less has no cut-off), by ascending timestamp, copied.
  std::vector<CachedRecord> Query(std::string_view source, int64_t start, int64_t end) const;
  // The same for one attribute; a name never written gives nothing.
  std::vector<CachedRecord> QueryWithAttr(std::string_view source, int64_t start, int64_t end,
                                          std::string_view attribute) const;
  std::string LookupAttr(uint16_t id) const { return interner_.Lookup(id); }
  void Delete(std::string_view source);
  // Sources, and records summed over the rings.
  std::pair<size_t, size_t> Stats() const;
  base::Duration WindowDuration() const { return {windowNs_.load()}; }
  void SetWindowDuration(base::Duration d) { windowNs_.store(d.ns); }
  // Record slots allocated over all rings.
  size_t AllocatedRecords() const { return allocated_.load(); }

 private:
  class WindowBuffer;
  std::shared_ptr<WindowBuffer> find(std::string_view source) const;
  // Takes up to `want` more record slots from the budget; returns how many it got.
  size_t grow(size_t want);
  std::vector<CachedRecord> query(std::string_view source, int64_t start, int64_t end,
                                  std::optional<uint16_t> attr) const;

  AttrInterner interner_;
  std::atomic<int64_t> windowNs_;
  const size_t maxRecordsPerSource_;
  const size_t maxSources_;
  const size_t maxRecordsTotal_;
  const disk::TimeSource time_;
  std::atomic<size_t> allocated_{0};
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<WindowBuffer>, textHash, std::equal_to<>> buffers_;
};

// ---- L3 --------------------------------------------------------------------------------------------------

struct NumericAggregate {
  int64_t Count = 0;
  double Sum = 0;
  double Min = 0;
  double Max = 0;
  double SumSq = 0;

  // 0 without values.
  double Avg() const;
  // Population standard deviation; 0 without values or when rounding makes the variance negative.
  double StdDev() const;
};

class AggregateStore {
 public:
  AggregateStore(int32_t retention_hours, disk::TimeSource time = disk::TimeSource(),
                 size_t max_aggregates = kDefaultMaxAggregates);

  // Adds the number to the aggregate of the timestamp's UTC hour.
  void Update(std::string_view source, std::string_view attribute, int64_t timestamp, double number);
  // Update for each numeric write (NumberOf), with the map's lock taken once for the known hours.
  void UpdateAll(std::span<const CacheWrite> writes);
  // A copy of the aggregate of the hour starting at `hour_boundary` (ms).
  std::optional<NumericAggregate> Get(std::string_view source, std::string_view attribute,
                                      int64_t hour_boundary) const;
  // Drops the hours that began before now minus the retention; returns how many.
  int Evict(int64_t now_ms);
  size_t Stats() const;
  int32_t RetentionHours() const { return retentionHours_.load(); }
  void SetRetentionHours(int32_t h) { retentionHours_.store(h); }

 private:
  // The hours of one source: its attributes' aggregates under one lock, so that a run of a source's
  // writes (a device's message) takes the lock and finds the source once.
  struct source {
    mutable std::mutex mu;
    // Keyed by attribute and hour (attributeHourKey); the hour kept beside for Evict.
    std::unordered_map<std::string, std::pair<int64_t, NumericAggregate>, textHash, std::equal_to<>> hours;
  };
  // Writes the key of an attribute and hour into `k` and returns it (valid while `k` is).
  static std::string_view attributeHourKey(std::string& k, std::string_view attribute, int64_t hour);
  // Adds to the aggregate of the source's hour, made when the bound allows; the source's lock held.
  void addLocked(source& s, std::string_view attribute, int64_t hour, double number);
  // Drops the hours past the retention when the write opens a newer hour than any seen.
  void noteHour(int64_t hour);

  std::atomic<int32_t> retentionHours_;
  const disk::TimeSource time_;
  const size_t maxAggregates_;
  std::atomic<int64_t> newestHour_{INT64_MIN};
  std::atomic<size_t> count_{0};  // aggregates held over all sources
  // Writers add under the shared lock (a source's own lock for its hours); Evict drops sources left
  // without hours under the exclusive one.
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<source>, textHash, std::equal_to<>> sources_;
};

}  // namespace vaxo::tsmem::internal::cache
