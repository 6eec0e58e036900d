// RetentionManager: deletes, source by source, the day folders that have fallen out of the source's
// retention period, then removes the folders left empty, in the background of an open store.
//
// A pass (once at Start, then every hour, and on request through RunOnce) finds the sources (every
// folder below the base directory that directly holds a "*.csv" or "*.gz" file), and for each one whose
// period (DynamicConfig::RetentionFor; 0 keeps data for ever) is set, removes its folder from every day
// (<base>/YYYY/MM/DD) whose midnight UTC is before the cutoff: now minus the period, cut down to that
// day's midnight UTC. Today's folders are therefore never deleted. Then every empty folder below the
// base directory is removed, except the year, month and day folders of yesterday, today and tomorrow
// (UTC) and what lies below them, where the writer may be creating the folders of a new hour.
//
// Failures are reported on the error log ("retention failed for source", "failed to delete old data",
// warnings; "deleted old data", information) and tried again at the next pass.
//
// Start and Stop are called by the owner; RunOnce and Stats may be called from any thread, and passes
// may overlap (removals are idempotent; a folder both passes measured is counted twice).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/chan/periodic.h"
#include "tsmem/internal/disk/dynamic_config.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/timesource.h"
#include "tsmem/pkg/log/log.h"

namespace vaxo::tsmem::internal::disk {

class Logger;

struct RetentionStats {
  uint64_t DaysDeleted = 0;     // source day folders deleted
  uint64_t BytesReclaimed = 0;  // sizes of the files in them
};

class RetentionManager {
 public:
  static constexpr base::Duration kCheckInterval = base::Duration::Hours(1);

  // A manager that is not yet running. A null `log` is the process's default log; a null `fs` the real
  // file system.
  RetentionManager(std::string base_dir, std::shared_ptr<DynamicConfig> config, std::shared_ptr<Log> log,
                   TimeSource time = TimeSource(), std::shared_ptr<FileSystem> fs = nullptr);
  RetentionManager(const RetentionManager&) = delete;
  RetentionManager& operator=(const RetentionManager&) = delete;
  // Stops the task.
  ~RetentionManager();

  // Starts the background task: a pass at once, then one every kCheckInterval. Call once.
  void Start();
  // Ends the task after the pass under way, if any, and waits for it. Later calls do nothing.
  void Stop();

  // One pass now, in the caller's thread; never an error of its own (failures are logged).
  base::Status RunOnce();

  RetentionStats Stats() const;

 private:
  void deleteOldData();
  std::vector<std::string> listSources() const;
  base::Status deleteOldDataForSource(const std::string& source, int64_t cutoff_ms);
  void cleanupEmptyDirs(int64_t now_ms);

  const std::string baseDir_;
  const std::shared_ptr<DynamicConfig> config_;
  const std::shared_ptr<Log> errorLog_;
  const TimeSource time_;
  const std::shared_ptr<FileSystem> fs_;
  chan::Periodic task_;  // runs on the background pool

  mutable std::mutex mu_;
  uint64_t daysDeleted_ = 0;
  uint64_t bytesReclaimed_ = 0;
};

// A manager over the writer's base directory, settings, error log, clock and file system.
std::unique_ptr<RetentionManager> NewRetentionManager(const Logger& writer);

}  // namespace vaxo::tsmem::internal::disk
