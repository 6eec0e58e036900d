// Listing the hour-file tree: folder entries, and the year/month/day folders that the reader, the
// compression and the retention walk alike (a year folder any decimal number, a month 1 to 12 and a day
// 1 to 31, "01" and "1" alike).
//
// Pure functions over the file system, safe to call from any thread. Folders that vanish or cannot be
// listed below the base directory are passed over.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;

struct dirEntry {
  std::string name;
  bool isDir = false;  // a folder itself, not a symbolic link to one
};

// The entries of a folder in no set order; empty when it cannot be listed.
std::vector<dirEntry> listDir(const std::string& path);
// The same, but a failure other than a missing folder is an error ("open <path>: <cause>"); a missing
// folder is an empty list.
base::Result<std::vector<dirEntry>> listDirChecked(const std::string& path);

// The folder path without trailing slashes ("/" stays), so that paths joined from it match the writer's.
std::string trimDir(std::string path);

// A decimal integer with an optional sign, the whole text.
std::optional<int64_t> parseDecimal(std::string_view s);

// Midnight UTC (ms) of a day folder's numbers; day 31 of a shorter month runs on into the next.
int64_t dayMidnight(int64_t year, int64_t month, int64_t day);

struct dayFolder {
  std::string path;          // <base>/<year>/<month>/<day> with the names as found
  int64_t midnight = 0;      // the day's midnight UTC, ms
};

// Calls `fn` for every day folder below `base_dir`. Errors: a failure to list `base_dir` other than its
// absence.
base::Status walkDays(const std::string& base_dir, const std::function<void(const dayFolder&)>& fn);

}  // namespace vaxo::tsmem::internal::disk
