/*
 * Checks a partial change of the disk and cache settings against fixed ranges, and tells whether
 * it carries any change at all. A RuntimeConfigUpdate passes each part that is present to that
 * part's own Validate, disk first, and the first failure ends the check, so one call names one bad
 * field even when several are out of range. The range helpers turn a failure into a
 * ValidationError with the field's path, the rejected value and the limit it broke.
 */
#include "tsmem/pkg/config/config.h"

#include <fmt/format.h>

#include "platform/text/duration.h"
#include "platform/text/quote.h"
#include "platform/text/value.h"

namespace vaxo::tsmem::pkg::config {

namespace text = vaxo::platform::text;
std::string Duration::String() const { return text::FormatDurationShort(Plain()); }

std::string ValidationError::Error() const {
  return fmt::format("config: invalid {} ({}): {}", Field, text::V(Value), Message);
}

namespace {

constexpr auto kMs = base::Duration::Milliseconds(1);
constexpr auto kSecond = base::Duration::Seconds(1);
constexpr auto kHour = base::Duration::Hours(1);

// Messages say why a retention is bounded from below.
constexpr std::string_view kComplianceSuffix = " for medical data compliance";

// Both bounds are inclusive. The suffix is added only when the value is too low, and the field
// name is moved from only on the branch that returns.
base::Status DurationRange(std::string field, base::Duration v, base::Duration lo, base::Duration hi,
                           std::string_view low_suffix = {}) {
  if (v < lo) {
    return base::Fail(ValidationError{std::move(field), base::Value(v),
                                      fmt::format("must be >= {}{}", text::FormatDuration(lo), low_suffix)}
                          .ToError());
  }
  if (v > hi) {
    return base::Fail(
        ValidationError{std::move(field), base::Value(v), fmt::format("must be <= {}", text::FormatDuration(hi))}
            .ToError());
  }
  return base::Ok();
}

// For example, 169 checked against 1 to 168 fails with "must be <= 168", while 168 passes.
base::Status IntRange(std::string field, int64_t v, int64_t lo, int64_t hi) {
  if (v < lo) return base::Fail(ValidationError{std::move(field), base::Value(v), fmt::format("must be >= {}", lo)}.ToError());
  if (v > hi) return base::Fail(ValidationError{std::move(field), base::Value(v), fmt::format("must be <= {}", hi)}.ToError());
  return base::Ok();
}

// The upper limit of 87600 hours is 3650 days. Zero fails here as below one hour, so callers that
// give zero a meaning must skip it first.
base::Status RetentionRange(std::string field, base::Duration v) {
  return DurationRange(std::move(field), v, kHour, base::Duration::Hours(87600), kComplianceSuffix);
}

}  // namespace

base::Status DiskConfigUpdate::Validate() const {
  // An unset field is skipped rather than checked.
  if (FlushInterval) {
    if (auto st = DurationRange("disk.flushInterval", FlushInterval->Plain(), kMs * 10, kHour); !st) return st;
  }
  if (SyncInterval) {
    if (auto st = DurationRange("disk.syncInterval", SyncInterval->Plain(), kMs * 100, kHour); !st) return st;
  }
  if (SyncRecordCount) {
    if (auto st = IntRange("disk.syncRecordCount", *SyncRecordCount, 1, 100000); !st) return st;
  }
  if (JitterWindow) {
    if (auto st = DurationRange("disk.jitterWindow", JitterWindow->Plain(), kSecond, kHour); !st) return st;
  }
  if (CompressionAge) {
    // From one hour to 168 hours, which is seven days.
    if (auto st = DurationRange("disk.compressionAge", CompressionAge->Plain(), kHour, kHour * 168); !st) return st;
  }
  // Zero keeps data for ever, for the default and for a single source; a pattern must name a period.
  if (RetentionDefault && RetentionDefault->ns != 0) {
    if (auto st = RetentionRange("disk.retentionDefault", RetentionDefault->Plain()); !st) return st;
  }
  for (const auto& [source, d] : RetentionBySource) {
    // Only exactly zero is let through; a negative period goes on to the range check and fails.
    if (d.ns == 0) continue;
    if (auto st = RetentionRange(fmt::format("disk.retentionBySource[{}]", text::Quote(source)), d.Plain()); !st) {
      return st;
    }
  }
  // No skip for zero in this loop, so a prefix with a zero period is rejected by the one-hour
  // minimum.
  for (const auto& [prefix, d] : RetentionByPrefix) {
    if (auto st = RetentionRange(fmt::format("disk.retentionByPrefix[{}]", text::Quote(prefix)), d.Plain()); !st) {
      return st;
    }
  }
  return base::Ok();
}

base::Status CacheConfigUpdate::Validate() const {
  if (L2WindowDuration) {
    if (auto st = DurationRange("cache.l2WindowDuration", L2WindowDuration->Plain(), kSecond, kHour); !st) return st;
  }
  if (L3RetentionHours) {
    if (auto st = IntRange("cache.l3RetentionHours", *L3RetentionHours, 1, 168); !st) return st;
  }
  return base::Ok();
}

base::Status RuntimeConfigUpdate::Validate() const {
  if (Disk) {
    if (auto st = Disk->Validate(); !st) return st;
  }
  if (Cache) {
    if (auto st = Cache->Validate(); !st) return st;
  }
  return base::Ok();
}

// A disk part that is present but has nothing set counts as no update. The maps are tested only
// for being empty, so a single source entry with a zero period still counts.
bool RuntimeConfigUpdate::HasDiskUpdates() const {
  if (!Disk) return false;
  const DiskConfigUpdate& d = *Disk;
  return d.FlushInterval || d.SyncInterval || d.SyncRecordCount || d.JitterWindow || d.CompressionEnabled ||
         d.CompressionAge || d.RetentionDefault || !d.RetentionBySource.empty() || !d.RetentionByPrefix.empty() ||
         d.ClearRetentionOverrides;
}

bool RuntimeConfigUpdate::HasCacheUpdates() const {
  return Cache && (Cache->Enabled || Cache->L2WindowDuration || Cache->L3RetentionHours);
}

}  // namespace vaxo::tsmem::pkg::config
