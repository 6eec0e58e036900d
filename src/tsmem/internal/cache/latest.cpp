#include "tsmem/internal/cache/levels.h"

namespace vaxo::tsmem::internal::cache {

std::shared_ptr<LatestValueStore::sourceAttributes> LatestValueStore::find(std::string_view source) const {
  std::shared_lock lock(mu_);
  auto it = sources_.find(source);
  return it == sources_.end() ? nullptr : it->second;
}

void LatestValueStore::Update(std::string_view source, std::string_view attribute, LatestPtr v) {
  auto entry = find(source);
  if (!entry) {
    std::unique_lock lock(mu_);
    auto [it, made] = sources_.try_emplace(std::string(source), nullptr);
    if (made) it->second = std::make_shared<sourceAttributes>();
    entry = it->second;
  }
  std::unique_lock lock(entry->mu);
  auto it = entry->attrs.find(attribute);
  if (it != entry->attrs.end()) {
    it->second = std::move(v);
    return;
  }
  // A new pair is held only while there is room.
  size_t held = values_.load();
  do {
    if (held >= maxValues_) return;
  } while (!values_.compare_exchange_weak(held, held + 1));
  entry->attrs.emplace(std::string(attribute), std::move(v));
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
