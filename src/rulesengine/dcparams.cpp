/*
 * Holds the values a rule evaluation works with: a map of named entries, backed by the metric
 * cache for what the map lacks. Get looks in the map, then in the cache, and repeats both with the
 * target ID in place of the first asterisk. It stores what it read from the cache, so later reads
 * agree, while GetValue leaves the sample out of the map. GetDelta compares the current value with
 * the one before. mu_ guards the map and the cached message; readNewest and targetLocked take no
 * lock themselves and rely on their callers holding it.
 */
#include "rulesengine/dcparams.h"

#include <mutex>

#include "metric/metric.h"
#include "rlog/rlog.h"

namespace vaxo::rulesengine {

const base::Error ErrDataNotFound = base::Error::Sentinel("data not found");

namespace {

std::string replaceFirstStar(std::string_view name, std::string_view with) {
  std::string out(name);
  if (auto at = out.find('*'); at != std::string::npos) out.replace(at, 1, with);
  return out;
}

}  // namespace

dcParameters& SharedContext() {
  // Created at the first call and shared by the whole process.
  static dcParameters shared;
  return shared;
}

// Needs two slashes: "/boiler/temp/raw" gives "boiler" and "temp", while "/boiler" and
// "boiler/temp" give nothing. The results are views into path and must not outlive it.
std::optional<std::pair<std::string_view, std::string_view>> SplitPath(std::string_view path) {
  // "/node/metric/more": parts "", "node", "metric", "more".
  size_t first = path.find('/');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = path.find('/', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  size_t third = path.find('/', second + 1);
  std::string_view node = path.substr(first + 1, second - first - 1);
  std::string_view metric =
      third == std::string_view::npos ? path.substr(second + 1) : path.substr(second + 1, third - second - 1);
  return std::make_pair(node, metric);
}

types::MetricReadWriter* dcParameters::cache() const { return cache_; }

// Empty when there is no cache, when the path has fewer than two slashes, or when the cache does
// not return the metric.
std::optional<std::pair<base::Value, base::Time>> dcParameters::readNewest(std::string_view path) const {
  auto* rw = cache();
  auto parts = SplitPath(path);
  if (rw == nullptr || !parts) return std::nullopt;
  auto m = rw->ReadMetric(parts->first, parts->second);
  if (!m) return std::nullopt;
  return std::make_pair(metric::ToValue(m->Data()), m->Time());
}

std::optional<std::string> dcParameters::targetLocked() const {
  auto it = ctx_.find(kKeyTargetID);
  if (it == ctx_.end() || !it->second.IsString()) return std::nullopt;
  return it->second.AsString();
}

base::Result<base::Value> dcParameters::Get(std::string_view name) {
  // Exclusive even though this is a read, because a sample from the cache is written into the map.
  std::unique_lock lock(mu_);
  if (auto it = ctx_.find(name); it != ctx_.end()) return it->second;
  if (auto sample = readNewest(name)) {
    ctx_[std::string(name)] = sample->first;
    return sample->first;
  }
  auto target = targetLocked();
  if (!target) return std::unexpected(ErrDataNotFound);
  std::string replaced = replaceFirstStar(name, *target);
  if (auto it = ctx_.find(replaced); it != ctx_.end()) return it->second;
  if (auto sample = readNewest(replaced)) {
    ctx_[replaced] = sample->first;
    return sample->first;
  }
  return std::unexpected(ErrDataNotFound);
}

// Returns value, time and resolved name. The lookups use the path as given, asterisk included; the
// target ID goes into the returned name alone.
dcParameters::Resolved dcParameters::GetValue(std::string_view name) {
  rlog::Trace(5, "dcparams.GetValue", "Getting value for {}", name);
  std::unique_lock lock(mu_);
  // Cleared first and set again only when a wildcard path was found, so the entry describes the
  // latest lookup.
  ctx_[std::string(kKeyIsWildCard)] = base::Value(false);
  const bool wildcard = name.find('*') != std::string_view::npos;
  base::Time t;
  auto target = targetLocked();
  // Without a target a wildcard cannot be resolved. A plain path must then be in the cache, even
  // if the map has a value for it, and the time comes from that sample.
  if (!target) {
    if (wildcard) return Resolved{std::string(name), {}, {}, false};
    rlog::Trace(5, "dcparams.GetValue", "Failed to get entry from dcparams, try retrieving for {}", name);
    auto sample = readNewest(name);
    if (!sample) return Resolved{std::string(name), {}, {}, false};
    t = sample->second;
  }
  Resolved r;
  r.name = replaceFirstStar(name, target.value_or(""));
  if (auto it = ctx_.find(name); it != ctx_.end()) {
    r.value = it->second;
  } else {
    rlog::Trace(5, "dcparams.GetValue", "Failed to get entry from dcparams, try retrieving for {}", name);
    auto sample = readNewest(name);
    if (!sample) return Resolved{r.name, {}, {}, false};
    r.value = sample->first;
    t = sample->second;
  }
  // The time is still zero when a target is set and the value came from the map. The context's
  // timestamp stands in for it if there is one.
  if (t.Equal(base::Time{})) {
    if (auto it = ctx_.find(kKeyTimestamp); it != ctx_.end() && it->second.IsTime()) t = it->second.AsTime();
  }
  if (wildcard) ctx_[std::string(kKeyIsWildCard)] = base::Value(true);
  r.time = t;
  r.found = true;
  return r;
}

Value dcParameters::GetMetric(std::string_view node, std::string_view metric) {
  std::string path = "/" + std::string(node) + "/" + std::string(metric);
  auto r = GetValue(path);
  return Value{std::move(r.name), std::move(r.value), r.time, r.found};
}

std::optional<std::pair<base::Value, base::Time>> dcParameters::ownSample(std::string_view node,
                                                                          std::string_view metric) const {
  std::shared_lock lock(mu_);
  if (cached_ == nullptr) return std::nullopt;
  // The cached message belongs to the target node, so a named node must equal it. With no target
  // set, a named node does not match.
  if (node != "*" && targetLocked() != node) return std::nullopt;
  auto it = cached_->find(metric);
  if (it == cached_->end()) return std::nullopt;
  return std::make_pair(it->second, cachedAt_);
}

// For numbers the difference: 20.5 before and 22.0 now give 1.5. For bools and strings 1 if
// changed, else 0. A metric with no sample at all gives 1, as does a number that became another
// kind; a missing current value gives 0.
double dcParameters::GetDelta(std::string_view path) {
  std::string current_path(path);
  std::optional<base::Value> previous;  // nullopt: absent
  auto* rw = cache();
  auto parts = SplitPath(path);
  // The message's own sample of the metric, when it was cached before this evaluation.
  std::optional<std::pair<base::Value, base::Time>> own;
  if (parts) own = ownSample(parts->first, parts->second);
  const bool wildcard_own = own && parts->first == "*";
  base::Result<metric::Any> prev = base::Fail("metric not found");
  if (rw != nullptr && parts) {
    // Not found (written over by then, or stamped otherwise): the second-newest, as for any message.
    if (own && !wildcard_own) prev = rw->ReadPreviousMetricBefore(parts->first, parts->second, own->second, own->first);
    if (!prev) prev = rw->ReadPreviousMetric(parts->first, parts->second);
  }
  if (prev) {
    // An empty earlier sample leaves previous absent, and the result is then 0.
    if (!std::holds_alternative<std::monostate>(*prev)) previous = metric::ToValue(*prev);
  } else {
    if (path.find('*') != std::string_view::npos) {
      auto target = GetContextKey(kKeyTargetID);
      current_path = replaceFirstStar(path, target && target->IsString() ? target->AsString() : "");
    }
    if (wildcard_own) {
      // The newest sample as the message left the cache is its own.
      previous = own->first;
    } else {
      std::optional<std::pair<base::Value, base::Time>> newest;
      {
        // Released before Get is called below, which takes the same mutex exclusively and would
        // otherwise deadlock.
        std::shared_lock lock(mu_);
        newest = readNewest(current_path);
      }
      if (!newest) return 1;
      if (!newest->first.IsNull()) previous = newest->first;
    }
  }
  auto current = Get(current_path);
  if (!current || !previous) return 0;
  if (previous->IsFloat()) {
    return current->IsFloat() ? current->AsFloat() - previous->AsFloat() : 1;
  }
  if (previous->IsBool() || previous->IsString()) {
    return (current->kind() != previous->kind() || !(*current == *previous)) ? 1 : 0;
  }
  return 0;
}

void dcParameters::Clear() {
  rlog::Trace(5, "dcparams.Clear", "Clearing dcparams");
  std::unique_lock lock(mu_);
  ctx_.clear();
  // The table is not owned here, so just the pointer is dropped. The time left in cachedAt_ is not
  // read while it is null.
  cached_ = nullptr;
}

// Keeps the pointer without copying, so the table must stay alive until Clear or the next call
// replaces it.
void dcParameters::SetCachedMessage(const msg::ValueTable* data, base::Time t) {
  std::unique_lock lock(mu_);
  cached_ = data;
  cachedAt_ = t;
}

// Returns a copy, so the caller can read it without the lock while others change the map.
base::ValueMap dcParameters::GetContext() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

std::optional<base::Value> dcParameters::GetContextKey(std::string_view key) const {
  std::shared_lock lock(mu_);
  auto it = ctx_.find(key);
  if (it == ctx_.end()) return std::nullopt;
  return it->second;
}

void dcParameters::SetContext(std::string_view key, base::Value value) {
  std::unique_lock lock(mu_);
  ctx_[std::string(key)] = std::move(value);
}

// The new object gets its own copy of the map, so a later Clear or SetContext here does not affect
// it. It shares the metric cache, and the cached message is not passed on.
std::shared_ptr<dcParameters> dcParameters::Snapshot() const {
  return std::make_shared<dcParameters>(cache_, GetContext());
}

}  // namespace vaxo::rulesengine
