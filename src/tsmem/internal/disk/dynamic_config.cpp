/*
 * Sets the starting values and carries out the locked retention access, the full copy and the bulk
 * update. Retention reads share retentionMu_ and changes hold it exclusively, while scalar
 * settings go through atomics without it. ApplyUpdate and Snapshot are built from the public
 * methods, which take the lock themselves, so neither may hold retentionMu_ while calling them.
 */
#include "tsmem/internal/disk/dynamic_config.h"

#include <mutex>

namespace vaxo::tsmem::internal::disk {

DynamicConfig::DynamicConfig()
    : flushInterval_(base::Duration::Milliseconds(100).ns),
      syncInterval_(base::Duration::Milliseconds(500).ns),
      syncRecordCount_(500),
      jitterWindow_(base::Duration::Seconds(5).ns),
      compressionEnabled_(true),
      compressionAge_(base::Duration::Hours(2).ns),
      retentionDefault_(base::Duration::Hours(720)) {}

base::Duration DynamicConfig::RetentionDefault() const {
  std::shared_lock lock(retentionMu_);
  return retentionDefault_;
}

void DynamicConfig::SetRetentionDefault(base::Duration d) {
  std::unique_lock lock(retentionMu_);
  retentionDefault_ = d;
}

bool DynamicConfig::RetentionForSource(std::string_view source, base::Duration* out) const {
  std::shared_lock lock(retentionMu_);
  auto it = retentionBySource_.find(source);
  if (it == retentionBySource_.end()) return false;
  *out = it->second.Plain();
  return true;
}

void DynamicConfig::SetRetentionForSource(std::string_view source, base::Duration d) {
  std::unique_lock lock(retentionMu_);
  retentionBySource_.insert_or_assign(std::string(source), d);
}

void DynamicConfig::SetRetentionForPrefix(std::string_view pattern, base::Duration d) {
  std::unique_lock lock(retentionMu_);
  retentionByPrefix_.insert_or_assign(std::string(pattern), d);
}

void DynamicConfig::ClearRetentionOverrides() {
  // Both start empty, so each swap leaves a member table empty and moves its old entries here; the
  // exclusive lock then spans only the two swaps.
  config::RetentionTable by_source, by_prefix;
  std::unique_lock lock(retentionMu_);
  retentionBySource_.swap(by_source);
  retentionByPrefix_.swap(by_prefix);
  // the old tables are freed after the lock is released
  lock.unlock();
}

base::Duration DynamicConfig::RetentionFor(std::string_view source) const {
  std::shared_lock lock(retentionMu_);
  if (auto it = retentionBySource_.find(source); it != retentionBySource_.end()) return it->second.Plain();
  const config::Duration* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, d] : retentionByPrefix_) {
    // Calling back() on an empty view is undefined, so this skip has to come before the asterisk
    // test.
    if (pattern.empty()) continue;
    std::string_view prefix = pattern;
    // A lone "*" leaves an empty prefix, which every source starts with, yet it still competes
    // with length 1.
    if (prefix.back() == '*') prefix.remove_suffix(1);
    if (!source.starts_with(prefix)) continue;
    // Strictly longer wins, so among equal lengths the first in byte order stays.
    if (best == nullptr || pattern.size() > best_len) {
      // Points into the table, which cannot change meanwhile because the shared lock is held until
      // the result has been read.
      best = &d;
      best_len = pattern.size();
    }
  }
  return best != nullptr ? best->Plain() : retentionDefault_;
}

std::tuple<base::Duration, config::RetentionTable, config::RetentionTable> DynamicConfig::CloneRetentionSettings()
    const {
  std::shared_lock lock(retentionMu_);
  return {retentionDefault_, retentionBySource_, retentionByPrefix_};
}

config::DiskRuntimeConfig DynamicConfig::Snapshot() const {
  config::DiskRuntimeConfig c;
  c.FlushInterval = FlushInterval();
  c.SyncInterval = SyncInterval();
  c.SyncRecordCount = SyncRecordCount();
  c.JitterWindow = JitterWindow();
  c.CompressionEnabled = CompressionEnabled();
  c.CompressionAge = CompressionAge();
  auto [def, by_source, by_prefix] = CloneRetentionSettings();
  c.RetentionDefault = def;
  c.RetentionBySource = std::move(by_source);
  c.RetentionByPrefix = std::move(by_prefix);
  return c;
}

base::Status DynamicConfig::ApplyUpdate(const config::DiskConfigUpdate* update) {
  if (update == nullptr) return base::Ok();
  // Nothing below is rolled back, so validation has to finish before the first setter runs.
  if (auto st = update->Validate(); !st) return st;
  const config::DiskConfigUpdate& u = *update;
  if (u.FlushInterval) SetFlushInterval(u.FlushInterval->Plain());
  if (u.SyncInterval) SetSyncInterval(u.SyncInterval->Plain());
  if (u.SyncRecordCount) SetSyncRecordCount(static_cast<int32_t>(*u.SyncRecordCount));  // checked <= 100000
  if (u.JitterWindow) SetJitterWindow(u.JitterWindow->Plain());
  // The condition tests presence, not the value, so a carried false still reaches the setter.
  if (u.CompressionEnabled) SetCompressionEnabled(*u.CompressionEnabled);
  if (u.CompressionAge) SetCompressionAge(u.CompressionAge->Plain());
  if (u.RetentionDefault) SetRetentionDefault(u.RetentionDefault->Plain());
  // Clearing comes before the two loops so that entries carried by the same update survive it.
  // Each call locks separately, so a lookup in between can fall through to the default.
  if (u.ClearRetentionOverrides) ClearRetentionOverrides();
  for (const auto& [source, d] : u.RetentionBySource) SetRetentionForSource(source, d.Plain());
  for (const auto& [pattern, d] : u.RetentionByPrefix) SetRetentionForPrefix(pattern, d.Plain());
  return base::Ok();
}

}  // namespace vaxo::tsmem::internal::disk
