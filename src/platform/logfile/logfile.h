// Rotating log files: a file that is moved aside when it would grow past a size limit, with the moved-aside
// copies (backups) compressed and pruned in the background.
//
//   logfile::File log({.path = "/var/lib/app/trace/app.log", .max_size = 10 << 20, .max_backups = 2,
//                      .compress = true});
//   log.Write("one complete record\n");
//
// The file is opened on the first write (created with mode 0600 when missing, appended to when present);
// its folder must exist. Before a write that would make the file larger than `max_size`, the file is
// renamed to a backup and a new file is begun. A backup's name is the file's name with the UTC time of the
// rotation inserted before the extension, in the form 2006-01-02T15-04-05.000:
//   app.log -> app-2024-05-01T11-45-10.123.log   (app-2024-05-01T11-45-10.123.log.gz once compressed)
// After each rotation (and after the first open) a background worker of the File compresses uncompressed
// backups with gzip (the uncompressed copy is removed once the .gz is complete) and deletes backups beyond
// the newest `max_backups` and backups older than `max_age`, judged by the time in their names.
//
// Every write is all or nothing: a record never spans two files, and a write that fails part-way is cut
// off again, so the file holds only whole records (readers of record streams rely on that).
//
// Thread safety: all methods may be called from any thread; writes, rotation and closing are serialised by
// the File's lock. Several File objects must not share one path.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/chan/clock.h"
#include "platform/chan/task.h"

namespace vaxo::platform::logfile {

using base::Result;
using base::Status;

struct Options {
  // The live file. Its folder must exist.
  std::string path;
  // Largest size of the live file in bytes (> 0). A single write larger than this is refused.
  int64_t max_size = int64_t{100} << 20;
  // Backups kept, newest first; 0 keeps every backup.
  int max_backups = 0;
  // Backups whose rotation time lies further back than this are deleted; zero or less: no age limit.
  base::Duration max_age{};
  // Compress backups with gzip.
  bool compress = false;
  // The time of rotations (for the backup names) and of the age rule; nullptr means the system clock.
  // Must outlive the File.
  chan::Clock* clock = nullptr;
};

class File {
 public:
  explicit File(Options options);
  // Closes the file and waits for the background work under way (work not yet started is left for the
  // next File on this path, which looks at the backups again after its first open).
  ~File();
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Appends `data` in one piece, rotating first when the file would grow past max_size. Returns an error
  // (and writes nothing) when `data` is larger than max_size, or when the file cannot be opened, rotated
  // or written; a failed write leaves the file as it was and the next Write tries again.
  Status Write(std::string_view data);

  // Moves the current file to a backup now (when it exists) and begins a new one on the next write.
  Status Rotate();

  // Closes the file; the next Write opens it again. Closing a closed File is no error.
  Status Close();

  // Waits up to `bound` (real time) until the background work asked for so far is done; true when it is.
  bool WaitIdle(base::Duration bound);

  const std::string& Path() const { return options_.path; }

 private:
  Status openExistingOrNew(size_t incoming);
  Status openNew();
  Status rotateLocked();
  Status closeLocked();
  void requestMill();
  void millLoop(std::stop_token stop);
  void mill(std::stop_token stop);

  const Options options_;
  chan::Clock& clock_;

  std::mutex mu_;  // the open file and its size
  int fd_ = -1;
  int64_t size_ = 0;

  // Background work: a request counter the worker catches up with.
  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  uint64_t mill_requested_ = 0;
  uint64_t mill_done_ = 0;
  bool mill_started_ = false;  // under mill_mu_
  chan::Task worker_;  // started on the first request; last member, so it stops first
};

// The backup name of `path` for a rotation at `t` (written in UTC): the name without its extension, "-",
// the time as 2006-01-02T15-04-05.000, then the extension.
std::string BackupName(std::string_view path, base::Time t);

}  // namespace vaxo::platform::logfile
