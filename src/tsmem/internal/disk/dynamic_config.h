// DynamicConfig: the disk layer's settings that may change while the engine runs. One instance is made
// with each asynchronous writer and shared with the compression and retention work made on it; every
// reader takes the current value when it needs it, so a change takes effect without a restart.
//
//   flush interval 100 ms, sync interval 500 ms, sync record count 500, jitter window 5 s,
//   compression on, compression age 2 h, retention 30 days (720 h) unless a source or a source-name
//   pattern has its own.
//
// Safe to share between threads: each scalar setting is one atomic word; the retention settings are
// guarded by one reader-writer lock (clearing swaps in new tables, so a reader never sees a half-cleared
// table). An update is applied setting by setting, so a reader may see some new and some old values.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "tsmem/pkg/config/config.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;
namespace config = vaxo::tsmem::pkg::config;

class DynamicConfig {
 public:
  // The defaults above.
  DynamicConfig();
  DynamicConfig(const DynamicConfig&) = delete;
  DynamicConfig& operator=(const DynamicConfig&) = delete;

  // Scalar settings: stored as given, without checks (the writer's options and ApplyUpdate keep the
  // intervals above zero; the writer's timers need that).
  base::Duration FlushInterval() const { return {flushInterval_.load()}; }
  void SetFlushInterval(base::Duration d) { flushInterval_.store(d.ns); }
  base::Duration SyncInterval() const { return {syncInterval_.load()}; }
  void SetSyncInterval(base::Duration d) { syncInterval_.store(d.ns); }
  int32_t SyncRecordCount() const { return syncRecordCount_.load(); }
  void SetSyncRecordCount(int32_t n) { syncRecordCount_.store(n); }
  base::Duration JitterWindow() const { return {jitterWindow_.load()}; }
  void SetJitterWindow(base::Duration d) { jitterWindow_.store(d.ns); }
  bool CompressionEnabled() const { return compressionEnabled_.load(); }
  void SetCompressionEnabled(bool on) { compressionEnabled_.store(on); }
  base::Duration CompressionAge() const { return {compressionAge_.load()}; }
  void SetCompressionAge(base::Duration d) { compressionAge_.store(d.ns); }

  base::Duration RetentionDefault() const;
  void SetRetentionDefault(base::Duration d);
  // The exact per-source entry only.
  bool RetentionForSource(std::string_view source, base::Duration* out) const;
  // Adds or replaces one entry.
  void SetRetentionForSource(std::string_view source, base::Duration d);
  void SetRetentionForPrefix(std::string_view pattern, base::Duration d);
  // Empties both tables.
  void ClearRetentionOverrides();

  // The retention that applies to a source: its exact entry; else the longest matching pattern (a
  // pattern matches a source that begins with it, a single trailing "*" removed first; length counts the
  // "*"; an empty pattern never matches; of equally long patterns the one first in byte order wins);
  // else the default.
  base::Duration RetentionFor(std::string_view source) const;

  // Default, per-source and per-prefix tables, copied together under one read lock.
  std::tuple<base::Duration, config::RetentionTable, config::RetentionTable> CloneRetentionSettings() const;

  // Every setting, the tables as copies (possibly empty).
  config::DiskRuntimeConfig Snapshot() const;

  // Applies an update (nullptr: nothing). The update is validated first; on failure its error is
  // returned and nothing changes. Then the settings it carries are stored one by one, the tables
  // cleared when it asks, and its table entries added.
  base::Status ApplyUpdate(const config::DiskConfigUpdate* update);

 private:
  std::atomic<int64_t> flushInterval_;
  std::atomic<int64_t> syncInterval_;
  std::atomic<int32_t> syncRecordCount_;
  std::atomic<int64_t> jitterWindow_;
  std::atomic<bool> compressionEnabled_;
  std::atomic<int64_t> compressionAge_;

  mutable std::shared_mutex retentionMu_;
  base::Duration retentionDefault_;
  config::RetentionTable retentionBySource_;
  config::RetentionTable retentionByPrefix_;
};

}  // namespace vaxo::tsmem::internal::disk
