#include "tsmem/internal/cache/levels.h"

namespace vaxo::tsmem::internal::cache {

std::shared_ptr<LatestValueStore::sourceAttributes> LatestValueStore::find(std::string_view source) const {
  std::shared_lock lock(mu_);
  auto it = sources_.find(source);
  return it == sources_.end() ? nullptr : it->second;
}

namespace {
void fill(LatestValue& l, const CacheWrite& w) {
  l.Timestamp = w.Timestamp;
  if (w.Value != nullptr) {
    l.Value = *w.Value;
  } else {
    l.Value = base::Value();
  }
  l.DataType = w.DataType;
  assignText(l.SemanticType, w.SemanticType);
  assignText(l.Units, w.Units);
  assignText(l.Metadata, w.Metadata);
}
}  // namespace

void LatestValueStore::Update(const CacheWrite& w) {
  {
    // The usual case, a known source: its entry is used under the map's shared lock, with no copy of
    // its pointer.
    std::shared_lock lock(mu_);
    if (auto it = sources_.find(w.Source); it != sources_.end()) {
      updateIn(*it->second, w);
      return;
    }
  }
  std::shared_ptr<sourceAttributes> entry;
  {
    std::unique_lock lock(mu_);
    auto [it, made] = sources_.try_emplace(std::string(w.Source), nullptr);
    if (made) it->second = std::make_shared<sourceAttributes>();
    entry = it->second;
  }
  updateIn(*entry, w);
}

void LatestValueStore::UpdateAll(std::span<const CacheWrite> writes) {
  // The writes of sources not yet known are made after the lock is let go.
  thread_local std::vector<size_t> unknown;
  // A run of one source's writes is made under one hold of its entry's lock, in order: the last wins.
  ForKnownSourceRuns(
      mu_, sources_, writes, unknown, [](size_t) { return false; },
      [&](size_t begin, size_t end, sourceAttributes& entry) {
        std::unique_lock lock(entry.mu);
        for (size_t i = begin; i < end; ++i) updateLocked(entry, writes[i]);
      });
  for (size_t i : unknown) Update(writes[i]);
}

void LatestValueStore::updateIn(sourceAttributes& entry, const CacheWrite& w) {
  std::unique_lock lock(entry.mu);
  updateLocked(entry, w);
}

void LatestValueStore::updateLocked(sourceAttributes& entry, const CacheWrite& w) {
  auto it = entry.attrs.find(w.Attribute);
  if (it != entry.attrs.end()) {
    // Copies are handed out only under this entry's lock, which is held: a count of one stays one.
    if (it->second.use_count() == 1) {
      // Pairs with the release of the last reader that let go of it.
      std::atomic_thread_fence(std::memory_order_acquire);
      fill(*it->second, w);
    } else {
      auto fresh = std::make_shared<LatestValue>();
      fill(*fresh, w);
      it->second = std::move(fresh);
    }
    return;
  }
  // A new pair is held only while there is room.
  size_t held = values_.load();
  do {
    if (held >= maxValues_) return;
  } while (!values_.compare_exchange_weak(held, held + 1));
  auto fresh = std::make_shared<LatestValue>();
  fill(*fresh, w);
  entry.attrs.emplace(std::string(w.Attribute), std::move(fresh));
}

LatestPtr LatestValueStore::Get(std::string_view source, std::string_view attribute) const {
  auto entry = find(source);
  if (!entry) return nullptr;
  std::shared_lock lock(entry->mu);
  auto it = entry->attrs.find(attribute);
  return it == entry->attrs.end() ? nullptr : it->second;
}

std::optional<std::map<std::string, LatestPtr>> LatestValueStore::GetAll(std::string_view source) const {
  auto entry = find(source);
  if (!entry) return std::nullopt;
  std::shared_lock lock(entry->mu);
  if (entry->attrs.empty()) return std::nullopt;
  return std::map<std::string, LatestPtr>(entry->attrs.begin(), entry->attrs.end());
}

void LatestValueStore::Delete(std::string_view source) {
  std::shared_ptr<sourceAttributes> entry;
  {
    std::unique_lock lock(mu_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    entry = std::move(it->second);
    sources_.erase(it);
  }
  std::unique_lock lock(entry->mu);
  values_.fetch_sub(entry->attrs.size());
  entry->attrs.clear();
}

void LatestValueStore::DeleteAttribute(std::string_view source, std::string_view attribute) {
  auto entry = find(source);
  if (!entry) return;
  std::unique_lock lock(entry->mu);
  auto it = entry->attrs.find(attribute);
  if (it == entry->attrs.end()) return;
  entry->attrs.erase(it);
  values_.fetch_sub(1);
}

std::pair<size_t, size_t> LatestValueStore::Stats() const {
  std::vector<std::shared_ptr<sourceAttributes>> entries;
  {
    std::shared_lock lock(mu_);
    for (const auto& [name, e] : sources_) entries.push_back(e);
  }
  size_t values = 0;
  for (const auto& e : entries) {
    std::shared_lock lock(e->mu);
    values += e->attrs.size();
  }
  return {entries.size(), values};
}

}  // namespace vaxo::tsmem::internal::cache
