/*
 * Deletes expired data in two stages: each source's old day folders go first, then the folders
 * left empty. A pass rebuilds the source list from the tree, so the manager carries only its two
 * counters, under one mutex, from pass to pass. A folder that cannot be removed is logged and
 * skipped without ending the pass. Start hands this same pass to a periodic task, and Stop must
 * end that task before the object goes.
 */
#include "tsmem/internal/disk/retention.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "platform/timefmt/timefmt.h"
#include "tsmem/internal/disk/layout.h"
#include "tsmem/internal/disk/logger.h"
#include "tsmem/internal/disk/treewalk.h"

namespace vaxo::tsmem::internal::disk {

namespace {

// Looks at the last extension only: "05.csv.gz" gives ".gz" and passes, "10.csv.tmp" gives ".tmp"
// and does not.
bool HasDataFile(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".csv" || ext == ".gz";
}

// The sizes of every file below `dir`; what cannot be read is passed over.
uint64_t DirSize(const std::string& dir) {
  uint64_t total = 0;
  for (const dirEntry& e : listDir(dir)) {
    const std::string path = dir + "/" + e.name;
    if (e.isDir) {
      total += DirSize(path);
      continue;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) total += static_cast<uint64_t>(st.st_size);
  }
  return total;
}

void CollectDirs(const std::string& dir, std::vector<std::string>* out) {
  for (const dirEntry& e : listDir(dir)) {
    if (!e.isDir) continue;
    std::string path = dir + "/" + e.name;
    // Children go in before their parent. The starting folder is not added, so the base directory
    // itself is neither a source nor removed.
    CollectDirs(path, out);
    out->push_back(std::move(path));
  }
}

}  // namespace

// Trailing slashes are cut so that paths joined here equal, as text, those of buildDayDir. A null
// log or fs is replaced here and used unchecked later; config has no default and must not be null.
RetentionManager::RetentionManager(std::string base_dir, std::shared_ptr<DynamicConfig> config,
                                   std::shared_ptr<Log> log, TimeSource time, std::shared_ptr<FileSystem> fs)
    : baseDir_(trimDir(std::move(base_dir))),
      config_(std::move(config)),
      errorLog_(log ? std::move(log) : DefaultLog()),
      time_(time),
      fs_(fs ? std::move(fs) : OSFileSystem()) {}

// The periodic job holds a bare this, so it must have ended before the members are destroyed.
RetentionManager::~RetentionManager() { Stop(); }

std::unique_ptr<RetentionManager> NewRetentionManager(const Logger& writer) {
  return std::make_unique<RetentionManager>(writer.BaseDir(), writer.Dynamic(), writer.ErrorLog(), writer.Time(),
                                            writer.Files());
}

void RetentionManager::Start() {
  // A periodic job on the clock's timers, run by the background pool: no thread waits between passes.
  task_ = chan::Periodic::Start(time_.Timers(), base::Duration{}, kCheckInterval,
                                [this](std::stop_token) { (void)RunOnce(); }, &chan::BackgroundPool());
}

void RetentionManager::Stop() { task_.Stop(); }

RetentionStats RetentionManager::Stats() const {
  std::lock_guard lock(mu_);
  return {daysDeleted_, bytesReclaimed_};
}

base::Status RetentionManager::RunOnce() {
  deleteOldData();
  return base::Ok();
}

void RetentionManager::deleteOldData() {
  const int64_t now = time_.NowMilli();
  for (const std::string& source : listSources()) {
    const base::Duration period = config_->RetentionFor(source);
    // Without this skip a period of 0 would put the cutoff at today's midnight and delete all
    // earlier days.
    if (period.ns == 0) continue;
    // With 48 hours at 12:00 on 13 December the difference is 12:00 on the 11th, cut to its
    // midnight: the 10th goes, the 11th stays whole.
    const int64_t cutoff = FloorDay(now - period.Milli());
    if (auto st = deleteOldDataForSource(source, cutoff); !st) {
      errorLog_->Warn("retention failed for source", {{"source", source}, {"error", st.error().Text()}});
    }
  }
  cleanupEmptyDirs(now);
}

std::vector<std::string> RetentionManager::listSources() const {
  // A source turns up under many days; the set keeps its name once, so it gets one walk per pass.
  std::set<std::string> names;
  std::vector<std::string> dirs;
  CollectDirs(baseDir_, &dirs);
  for (const std::string& dir : dirs) {
    for (const dirEntry& e : listDir(dir)) {
      if (!e.isDir && HasDataFile(e.name)) {
        names.insert(dir.substr(dir.rfind('/') + 1));
        break;
      }
    }
  }
  return std::vector<std::string>(names.begin(), names.end());
}

base::Status RetentionManager::deleteOldDataForSource(const std::string& source, int64_t cutoff_ms) {
  return walkDays(baseDir_, [&](const dayFolder& day) {
    if (day.midnight >= cutoff_ms) return;
    bool present = false;
    for (const dirEntry& e : listDir(day.path)) {
      if (e.name == source) {
        present = true;
        break;
      }
    }
    // A day without this source must not be counted or logged as deleted.
    if (!present) return;
    const std::string path = day.path + "/" + source;
    const uint64_t size = DirSize(path);
    if (auto st = fs_->RemoveAll(path); !st) {
      errorLog_->Warn("failed to delete old data", {{"path", path}, {"error", st.error().Text()}});
      return;
    }
    {
      std::lock_guard lock(mu_);
      ++daysDeleted_;
      bytesReclaimed_ += size;
    }
    // The date comes from the computed midnight, not the folder names: 2026/02/31 is logged as
    // 2026-03-03.
    const auto date = platform::timefmt::CivilFromDays(day.midnight / kDayMillis);
    errorLog_->Info("deleted old data", {{"source", source},
                                         {"date", fmt::format("{:04}-{:02}-{:02}", date.year, date.month, date.day)},
                                         {"bytesReclaimed", size}});
  });
}

void RetentionManager::cleanupEmptyDirs(int64_t now_ms) {
  // The writer makes the folders of a new hour and then opens its file, without a lock against this
  // pass: the folders it may be making now are left alone.
  std::set<std::string> kept;
  std::vector<std::string> keptDays;
  for (int64_t ms : {now_ms - kDayMillis, now_ms, now_ms + kDayMillis}) {
    std::string day = buildDayDir(baseDir_, ms);
    std::string month = day.substr(0, day.rfind('/'));
    kept.insert(month.substr(0, month.rfind('/')));
    kept.insert(month);
    kept.insert(day);
    keptDays.push_back(day + "/");
  }
  std::vector<std::string> dirs;
  CollectDirs(baseDir_, &dirs);
  // A child's path is longer than its parent's, so longest first lets a chain of empty folders go
  // in one pass.
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& dir : dirs) {
    if (kept.contains(dir)) continue;
    if (std::any_of(keptDays.begin(), keptDays.end(), [&](const std::string& d) { return dir.starts_with(d); })) {
      continue;
    }
    // The checked listing tells an unreadable folder from an empty one. rmdir refuses a folder
    // that has gained an entry since the listing.
    auto entries = listDirChecked(dir);
    if (entries && entries->empty()) (void)::rmdir(dir.c_str());
  }
}

}  // namespace vaxo::tsmem::internal::disk
