// CompressionManager: replaces closed hour files by gzip copies ("HH.csv" becomes "HH.csv.gz") in the
// background of an open store.
//
// Every 5 minutes (and once at Start) a pass walks the year folders below the base directory (four
// characters beginning with 1 or 2; "byUTC", "archive" and other top-level folders are never touched) and
// takes each "*.csv" file that was last modified before now minus the compression age and more than an
// hour plus the jitter window ago, so that the writer can no longer add to it. Settings are read from
// the shared DynamicConfig at every pass; with compression off a pass does nothing.
//
// One file is compressed to "HH.csv.gz.tmp", forced to storage, renamed to "HH.csv.gz", the folder is
// forced to storage, and only then is the plain file removed: a crash at any moment leaves every line in
// the plain file, the compressed one, or both (a reader then sees the hour twice until the next pass). A
// plain file is removed only while no writer holds it and it is still the file that was compressed; lines
// that reach it later stay and are taken by the next pass.
//
// A plain file found beside a non-empty compressed copy is compared with it: when all of it is already
// in the copy (a crash between the rename and the removal, or an earlier join) it is removed; otherwise
// what the copy lacks (the whole file, or what follows the part that the copy's last members already
// hold) is added to the copy as a further gzip member: lines that arrived after the hour was compressed.
// Nothing the plain file holds is ever dropped, and nothing is added twice.
//
// Failures are reported per file on the error log ("failed to compress file", "orphan csv still locked;
// will retry next pass", "failed to remove original after compression", warnings; "compressed file",
// information) and tried again at the next pass.
//
// Start, Stop and RunOnce are called by the owner; Stats may be called from any thread. A pass never
// overlaps another of the same manager. Lock order: the pass lock, then the writer's map lock (while a
// plain file is removed), then an hourly writer's lock; the counters' lock is taken alone.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/base/error.h"
#include "platform/chan/periodic.h"
#include "tsmem/internal/disk/dynamic_config.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/timesource.h"
#include "tsmem/pkg/log/log.h"

namespace vaxo::tsmem::internal::disk {

class Logger;

struct CompressionStats {
  uint64_t FilesCompressed = 0;
  uint64_t BytesOriginal = 0;
  uint64_t BytesCompressed = 0;
  double CompressionRatio = 0;  // BytesCompressed / BytesOriginal, 0 before any byte
};

class CompressionManager {
 public:
  static constexpr base::Duration kCheckInterval = base::Duration::Minutes(5);
  static constexpr int kLevel = 1;  // fastest

  // A manager that is not yet running. `writer` may be null; when given, it must outlive the manager,
  // and its open file of an hour is closed before that file is touched. A null `log` is the process's
  // default log; a null `fs` the real file system.
  CompressionManager(std::string base_dir, std::shared_ptr<DynamicConfig> config, std::shared_ptr<Log> log,
                     Logger* writer, TimeSource time = TimeSource(), std::shared_ptr<FileSystem> fs = nullptr);
  CompressionManager(const CompressionManager&) = delete;
  CompressionManager& operator=(const CompressionManager&) = delete;
  // Stops the task.
  ~CompressionManager();

  // Starts the background task: a pass at once, then one every kCheckInterval on the time source's
  // clock. Call once.
  void Start();
  // Ends the task after the pass under way, if any, and waits for it. Later calls do nothing.
  void Stop();

  // One pass now, in the caller's thread, when compression is on; never an error of its own (failures
  // are logged per file).
  base::Status RunOnce();

  CompressionStats Stats() const;

  // Removes `path`: up to 5 attempts, waiting 50, 100, 200, 400 and 800 ms after the failed ones (on the
  // time source's clock). A path that does not exist counts as removed. Returns the last failure.
  base::Status removeWithRetry(const std::string& path);

 private:
  struct fileId {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = 0;
  };
  enum class removal { removed, changed };

  void compressOldFiles();
  void walk(const std::string& dir, int depth, int64_t now_ms, int64_t cutoff_ms);
  void handleCandidate(const std::string& path, int64_t now_ms, int64_t cutoff_ms);
  void handleBesideCopy(const std::string& path);
  base::Status compressFile(const std::string& path);
  // Adds the plain file, from byte `skip` on, to the copy as a further member.
  base::Status joinToCopy(const std::string& path, int64_t skip);
  // Writes the temporary file through `fill` and puts it in place of `gz`; *compressed gets its size.
  base::Status writeCopy(const std::string& gz, const std::function<base::Status(File&)>& fill,
                         int64_t* compressed);
  // Removes the plain file while it is still `id`, with the writer kept away; `changed` when it is not.
  base::Result<removal> removeIfUnchanged(const std::string& path, const fileId& id);
  void evict(const std::string& path);
  void count(const std::string& path, int64_t original, int64_t compressed);

  const std::string baseDir_;
  const std::shared_ptr<DynamicConfig> config_;
  const std::shared_ptr<Log> errorLog_;
  Logger* const writer_;
  const TimeSource time_;
  const std::shared_ptr<FileSystem> fs_;

  std::mutex passMu_;  // one pass at a time
  chan::Periodic task_;  // runs on the background pool

  mutable std::mutex mu_;
  uint64_t filesCompressed_ = 0;
  uint64_t bytesOriginal_ = 0;
  uint64_t bytesCompressed_ = 0;
};

// A manager over the writer's base directory, settings, error log, clock and file system, and the
// writer itself (which must outlive it).
std::unique_ptr<CompressionManager> NewCompressionManager(Logger& writer);

}  // namespace vaxo::tsmem::internal::disk
