// The backups of a rotating file: finding them by name, compressing and pruning them. Used by File's
// background worker; not for other packages.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::platform::logfile::internal {

struct Backup {
  std::string path;  // full path
  base::Time time;   // rotation time read from the name
  bool compressed = false;
};

// The name of `path` split around the place where the stamp goes: "dir/app" + "-" and ".log".
struct NameParts {
  std::string dir;     // folder, "." when the path has none
  std::string prefix;  // base name without extension, then "-"
  std::string ext;     // ".log", or empty
};
NameParts SplitName(std::string_view path);

// The backups of `path` found in its folder, newest first. Names that do not read as backups are ignored.
std::vector<Backup> ListBackups(std::string_view path);

// Which backups to delete and which to compress, given the limits. `now` is the time the age is measured
// from. A backup and its compressed copy (left by an interrupted compression) count as one.
struct MillPlan {
  std::vector<std::string> remove;
  std::vector<std::string> compress;
};
MillPlan PlanMill(const std::vector<Backup>& newestFirst, int maxBackups, base::Duration maxAge,
                  base::Time now, bool compress);

// Writes `src` gzip-compressed to `src` + ".gz" (mode 0600, replacing an unfinished one), then removes
// `src`. On failure the partial .gz is removed and `src` stays.
base::Status CompressFile(const std::string& src);

}  // namespace vaxo::platform::logfile::internal
