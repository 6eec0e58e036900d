/*
 * Puts one front over the three cache levels, built from a config that option functions fill in. A
 * write passes the enabled flag and then goes to L1, L2 and L3 in turn, singly or as a batch; each
 * level copies what it keeps. No lock spans the levels, so a reader may find a write in L1 before
 * it reaches L2 or L3. Settings can be read and changed while running, and stored texts are turned
 * back into typed values at the end.
 */
#include "tsmem/internal/cache/cache.h"

#include <limits>

#include "platform/text/number.h"

namespace vaxo::tsmem::internal::cache {

CacheOption WithEnabled(bool on) {
  return [on](CacheConfig& c) { c.Enabled = on; };
}
CacheOption WithL2WindowDuration(base::Duration d) {
  return [d](CacheConfig& c) { c.L2WindowDuration = d; };
}
CacheOption WithL2MaxRecordsPerSource(size_t n) {
  return [n](CacheConfig& c) { c.L2MaxRecordsPerSource = n; };
}
CacheOption WithL2MaxSources(size_t n) {
  return [n](CacheConfig& c) { c.L2MaxSources = n; };
}
CacheOption WithL3RetentionHours(int32_t h) {
  return [h](CacheConfig& c) { c.L3RetentionHours = h; };
}
CacheOption WithClock(platform::chan::Clock* clock) {
  return [clock](CacheConfig& c) { c.Clock = clock; };
}

// Options run in the order given on top of the defaults, so the later of two that set the same
// field wins; an empty function is skipped, as calling it would throw.
std::unique_ptr<CacheManager> NewCacheManager(std::span<const CacheOption> options) {
  CacheConfig cfg;
  for (const auto& o : options) {
    if (o) o(cfg);
  }
  return std::make_unique<CacheManager>(cfg);
}

namespace {
// MaxRecordsTotal is not set here, so the budget shared by all rings stays at its default whatever
// the per-source limits are.
WindowStoreConfig WindowConfig(const CacheConfig& c) {
  WindowStoreConfig w;
  w.WindowDuration = c.L2WindowDuration;
  w.MaxRecordsPerSource = c.L2MaxRecordsPerSource;
  w.MaxSources = c.L2MaxSources;
  w.Time = disk::TimeSource(c.Clock);
  return w;
}
}  // namespace

CacheManager::CacheManager(const CacheConfig& cfg)
    : time_(cfg.Clock),
      l2_(WindowConfig(cfg)),
      l3_(cfg.L3RetentionHours, disk::TimeSource(cfg.Clock)),
      enabled_(cfg.Enabled) {}

void CacheManager::OnWrite(int64_t timestamp, std::string_view source, std::string_view attribute,
                           const base::Value& value, uint8_t data_type, std::string_view semantic_type,
                           std::string_view units, std::string_view metadata) {
  // Turning the cache off stops new writes only: what the levels already hold stays and can still
  // be read.
  if (!enabled_.load()) return;
  const CacheWrite w{source, timestamp, attribute, &value, data_type, semantic_type, units, metadata};
  l1_.Update(w);
  // A name beyond the interner's ids leaves this record out of L2 only.
  (void)l2_.Append(w);

  if (double number = 0; NumberOf(w, &number)) l3_.Update(source, attribute, timestamp, number);
}

void CacheManager::OnWriteAll(std::span<const CacheWrite> writes) {
  if (!enabled_.load() || writes.empty()) return;
  l1_.UpdateAll(writes);
  l2_.AppendAll(writes);
  l3_.UpdateAll(writes);
}

std::optional<std::map<std::string, LatestValue>> CacheManager::LatestAll(std::string_view source) const {
  auto all = l1_.GetAll(source);
  if (!all) return std::nullopt;
  std::map<std::string, LatestValue> out;
  // The values are copied with no lock held: the shared pointers from GetAll keep L1 from
  // rewriting them in place, so an update meanwhile stores a new object.
  for (const auto& [attr, v] : *all) out.emplace(attr, *v);
  return out;
}

// The levels are counted one after the other, so under concurrent writes the figures may not
// belong to one moment.
CacheStats CacheManager::Stats() const {
  CacheStats s;
  std::tie(s.L1Sources, s.L1Values) = l1_.Stats();
  std::tie(s.L2Sources, s.L2Records) = l2_.Stats();
  s.L3Aggregates = l3_.Stats();
  return s;
}

config::CacheRuntimeConfig CacheManager::ConfigSnapshot() const {
  config::CacheRuntimeConfig c;
  c.Enabled = Enabled();
  c.L2WindowDuration = L2WindowDuration();
  c.L3RetentionHours = L3RetentionHours();
  return c;
}

base::Status CacheManager::ApplyConfigUpdate(const config::CacheConfigUpdate* update) {
  if (update == nullptr) return base::Ok();
  // Checked before anything is stored, so a refused update changes no setting; a field left unset
  // keeps its current value.
  if (auto st = update->Validate(); !st) return st;
  if (update->Enabled) enabled_.store(*update->Enabled);
  if (update->L2WindowDuration) SetL2WindowDuration(update->L2WindowDuration->Plain());
  if (update->L3RetentionHours) SetL3RetentionHours(static_cast<int32_t>(*update->L3RetentionHours));
  return base::Ok();
}

// ---- Stored value texts ------------------------------------------------------------------------------------

uint8_t parseDataType(std::string_view t) {
  if (t == "int64" || t == "i") return 1;
  if (t == "float64" || t == "f") return 2;
  if (t == "bool" || t == "b") return 3;
  if (t == "string" || t == "s") return 4;
  if (t == "binary" || t == "x") return 5;
  // An unknown name gives 0, which parseValue keeps as plain text.
  return 0;
}

namespace {

double ParseStoredFloat(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "+Inf") return std::numeric_limits<double>::infinity();
  if (s == "-Inf") return -std::numeric_limits<double>::infinity();
  // Decimal notation only: no hexadecimal, no other spellings of infinity or not-a-number.
  if (s.find_first_not_of("0123456789+-.eE") != std::string_view::npos) return 0;
  auto f = platform::text::ParseFloat(s);
  return f ? *f : 0;
}

}  // namespace

// Never fails: "12" with "i" gives int64 12 and code 1, "abc" with "i" gives 0 with the same code,
// and "TRUE" with "b" gives false.
std::pair<base::Value, uint8_t> parseValue(std::string_view text, std::string_view type_name) {
  const uint8_t code = parseDataType(type_name);
  switch (code) {
    case 1: {
      auto i = platform::text::ParseInt(text, 10, 64);
      return {base::Value(i ? *i : int64_t{0}), code};
    }
    case 2:
      return {base::Value(ParseStoredFloat(text)), code};
    case 3:
      return {base::Value(text == "true" || text == "1"), code};
    default:
      return {base::Value(std::string(text)), code};
  }
}

}  // namespace vaxo::tsmem::internal::cache
