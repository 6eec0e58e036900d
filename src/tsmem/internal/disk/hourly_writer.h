// HourlyWriter: the one open file of one source and one UTC hour. Lines gather in a memory buffer and
// reach the file on Flush, in one write; Sync also forces them to storage and keeps the writer's health
// state:
//
//   state     sync fails                                          sync succeeds
//   normal    retry                                               normal
//   retry     degraded once failures reach maxSyncFailures         normal
//   degraded  critical on a no-space error or after more than      normal
//             degradedTimeout in degraded, else degraded
//   critical  critical                                            normal
//
// In degraded the buffer is held to degradedBufferCap bytes by dropping the oldest whole lines; in
// critical new lines are refused with a SourceError of ErrStorageUnavailable. A critical writer keeps
// being synced by its owner's timer, so once storage answers again it goes back to normal and takes
// lines.
//
// Sync forces the file to storage only when bytes reached it since the last good sync, or while the
// writer is not normal (then every sync probes the storage).
//
// A write that fails part way never tears or repeats a line: the bytes that reached the file leave the
// buffer, the rest is written at the next attempt, and the remainder of a line already begun on disk is
// never dropped to make room.
//
// Every method takes the writer's own lock; Path, Source and Hour are fixed. Safe to share between
// threads. Sync holds that lock only to flush, not while the storage flush runs, so appends go on
// meanwhile. The asynchronous writer takes its map lock before this writer's locks, never after.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "tsmem/internal/disk/fs.h"
#include "tsmem/internal/disk/timesource.h"

namespace vaxo::tsmem::internal::disk {

extern const base::Error ErrLoggerClosed;        // "disk: logger closed"
extern const base::Error ErrStorageUnavailable;  // "disk: storage unavailable"

// The health limits of every hourly writer (fixed).
struct writerConfig {
  int maxSyncFailures = 3;
  base::Duration degradedTimeout = base::Duration::Seconds(60);
  size_t degradedBufferCap = 512000;
};

enum class writerState : int { normal = 0, retry = 1, degraded = 2, critical = 3 };

// "normal", "retry", "degraded", "critical"; "unknown(<n>)" for any other value.
std::string String(writerState s);

// An error tagged with the source it concerns: the text is "<cause text>: source=<source>" and the cause
// stays reachable (Is(ErrStorageUnavailable) holds for a refused line).
base::Error NewSourceError(std::string_view source, const base::Error& err);

// Whether the error says the storage is full: its text holds, ignoring case, "no space left",
// "disk full", "ENOSPC" or "ERROR_DISK_FULL".
bool isNoSpaceError(const base::Error* err);
bool containsIgnoreCase(std::string_view s, std::string_view part);

class HourlyWriter;

// Opens <base>/YYYY/MM/DD/<source>/HH.csv for the hour starting at `hour` (ms): creates the folder
// (0755), opens the file for appending (0644) and, when the file is empty, writes the header straight
// to it and forces it to storage. Errors: "create directory <dir>: <cause>", "open file <path>:
// <cause>", "stat file <path>: <cause>", "write header to <path>: <cause>"; no file stays open.
base::Result<std::shared_ptr<HourlyWriter>> newHourlyWriter(FileSystem& fs, TimeSource time,
                                                             std::string_view base_dir, std::string_view source,
                                                             int64_t hour, writerConfig cfg);

class HourlyWriter {
 public:
  HourlyWriter(const HourlyWriter&) = delete;
  HourlyWriter& operator=(const HourlyWriter&) = delete;
  ~HourlyWriter();

  // Buffers one encoded line (with its line feed). Returns the bytes taken (the whole line), or
  // ErrLoggerClosed after Close, or a SourceError of ErrStorageUnavailable while critical. `records`,
  // when given, is set to RecordCount() after the line, under the same lock.
  base::Result<size_t> Write(std::string_view line, int* records = nullptr);
  // Write of each line in order, under one lock: every line is taken, or none (the refusals above hold for
  // every line alike). Returns the bytes taken.
  base::Result<size_t> WriteLines(std::span<const std::string_view> lines, int* records = nullptr);

  // Writes the buffer to the file. On failure: "write to <path>: <cause>"; what did reach the file
  // leaves the buffer, the rest stays for the next attempt; the state does not change.
  base::Status Flush();

  // Flush, then force the file to storage, and update the health state. Errors: the flush's, or
  // "sync <path>: <cause>".
  base::Status Sync();

  // Flushes and syncs (failures not reported), then closes the file and returns the close's result.
  // Closing again returns no error.
  base::Status Close();

  writerState State();
  int RecordCount();
  size_t BufferLen();
  // Monotonic reading (TimeSource::Steady) of the last successful append, or of the opening.
  base::Duration LastWrite();

  const std::string& Path() const { return path_; }
  const std::string& Source() const { return source_; }
  int64_t Hour() const { return hour_; }

 private:
  friend base::Result<std::shared_ptr<HourlyWriter>> newHourlyWriter(FileSystem&, TimeSource, std::string_view,
                                                                     std::string_view, int64_t, writerConfig);
  HourlyWriter(std::unique_ptr<File> file, std::string path, std::string source, int64_t hour, writerConfig cfg,
               TimeSource time);

  base::Status flushLocked();
  void handleSyncError(const base::Error& err);
  void handleSyncSuccess();
  void dropOldestLocked(size_t incoming);

  // Held for a whole Sync (and by Close) before mu_, which a Sync holds only around the storage flush.
  std::mutex syncMu_;
  std::mutex mu_;
  std::unique_ptr<File> file_;
  const std::string path_;
  const std::string source_;
  const int64_t hour_;
  std::string buf_;
  // Bytes at the front of buf_ that finish a line whose beginning is already in the file.
  size_t partial_ = 0;
  // Bytes reached the file since the last good sync.
  bool unsynced_ = false;
  int recordCount_ = 0;
  base::Duration lastWrite_;
  writerState state_ = writerState::normal;
  int syncFailures_ = 0;
  base::Duration degradedEntered_;
  const writerConfig cfg_;
  const TimeSource time_;
  bool closed_ = false;
};

}  // namespace vaxo::tsmem::internal::disk
