#include "tsmem/internal/disk/hourly_writer.h"

#include <algorithm>

#include <fmt/format.h>

#include "tsmem/internal/disk/layout.h"

namespace vaxo::tsmem::internal::disk {

const base::Error ErrLoggerClosed = base::Error::Sentinel("disk: logger closed");
const base::Error ErrStorageUnavailable = base::Error::Sentinel("disk: storage unavailable");

namespace {
constexpr size_t kInitialBufferRoom = 4096;
}  // namespace

std::string String(writerState s) {
  switch (s) {
    case writerState::normal: return "normal";
    case writerState::retry: return "retry";
    case writerState::degraded: return "degraded";
    case writerState::critical: return "critical";
  }
  return fmt::format("unknown({})", static_cast<int>(s));
}

base::Error NewSourceError(std::string_view source, const base::Error& err) {
  return base::Error(fmt::format("{}: source={}", err.Text(), source), err);
}

bool containsIgnoreCase(std::string_view s, std::string_view part) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  if (part.empty()) return true;
  if (part.size() > s.size()) return false;
  for (size_t i = 0; i + part.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < part.size() && lower(s[i + k]) == lower(part[k])) ++k;
    if (k == part.size()) return true;
  }
  return false;
}

bool isNoSpaceError(const base::Error* err) {
  if (err == nullptr) return false;
  for (std::string_view needle : {"no space left", "disk full", "ENOSPC", "ERROR_DISK_FULL"}) {
    if (containsIgnoreCase(err->Text(), needle)) return true;
  }
  return false;
}

base::Result<std::shared_ptr<HourlyWriter>> newHourlyWriter(FileSystem& fs, TimeSource time,
                                                             std::string_view base_dir, std::string_view source,
                                                             int64_t hour, writerConfig cfg) {
  std::string path = buildPath(base_dir, source, hour);
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto st = fs.MkdirAll(dir, kDirPerm); !st) {
    return base::Fail(base::Error::Wrap(fmt::format("create directory {}", dir), st.error()));
  }
  auto file = fs.OpenAppend(path, kFilePerm);
  if (!file) return base::Fail(base::Error::Wrap(fmt::format("open file {}", path), file.error()));
  auto size = (*file)->Size();
  if (!size) {
    (void)(*file)->Close();
    return base::Fail(base::Error::Wrap(fmt::format("stat file {}", path), size.error()));
  }
  if (*size > 0) {
    // A crash during a write can leave the last line unfinished; the next line would run on from it and
    // both would be lost to every reader.
    auto dropped = (*file)->DropTornTail();
    if (!dropped) {
      (void)(*file)->Close();
      return base::Fail(base::Error::Wrap(fmt::format("repair file {}", path), dropped.error()));
    }
    *size -= *dropped;
  }
  const bool fresh = *size == 0;
  if (fresh) {
    // The header goes straight to the file so that it is there before any buffered line.
    auto r = (*file)->Write(kHeader);
    if (!r.status) {
      (void)(*file)->Close();
      return base::Fail(base::Error::Wrap(fmt::format("write header to {}", path), r.status.error()));
    }
  }
  std::shared_ptr<HourlyWriter> w(
      new HourlyWriter(std::move(*file), std::move(path), std::string(source), hour, cfg, time));
  // The header is forced to storage by the next Sync (or Close), not here: opening a file is on the path
  // every line takes, and a storage flush there would hold it back.
  w->unsynced_ = fresh;
  return w;
}

HourlyWriter::HourlyWriter(std::unique_ptr<File> file, std::string path, std::string source, int64_t hour,
                           writerConfig cfg, TimeSource time)
    : file_(std::move(file)),
      path_(std::move(path)),
      source_(std::move(source)),
      hour_(hour),
      lastWrite_(time.Steady()),
      cfg_(cfg),
      time_(time) {
  buf_.reserve(kInitialBufferRoom);
}

HourlyWriter::~HourlyWriter() { (void)Close(); }

base::Result<size_t> HourlyWriter::Write(std::string_view line, int* records) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrLoggerClosed);
  if (state_ == writerState::critical) return base::Fail(NewSourceError(source_, ErrStorageUnavailable));
  if (state_ == writerState::degraded) dropOldestLocked(line.size());
  buf_.append(line);
  ++recordCount_;
  if (records != nullptr) *records = recordCount_;
  lastWrite_ = time_.Steady();
  return line.size();
}

base::Result<size_t> HourlyWriter::WriteLines(std::span<const std::string_view> lines, int* records) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Fail(ErrLoggerClosed);
  if (state_ == writerState::critical) return base::Fail(NewSourceError(source_, ErrStorageUnavailable));
  size_t bytes = 0;
  for (std::string_view line : lines) {
    if (state_ == writerState::degraded) dropOldestLocked(line.size());
    buf_.append(line);
    bytes += line.size();
  }
  recordCount_ += static_cast<int>(lines.size());
  if (records != nullptr) *records = recordCount_;
  lastWrite_ = time_.Steady();
  return bytes;
}

void HourlyWriter::dropOldestLocked(size_t incoming) {
  if (buf_.size() + incoming <= cfg_.degradedBufferCap) return;
  const size_t excess = buf_.size() + incoming - cfg_.degradedBufferCap;
  // The end of a line already begun in the file is kept, or the file would hold a torn line.
  const size_t keep = partial_;
  if (buf_.size() - keep <= excess) {
    buf_.resize(keep);
    return;
  }
  const size_t nl = buf_.find('\n', keep + excess);
  if (nl == std::string::npos) {
    buf_.resize(keep);
  } else {
    buf_.erase(keep, nl + 1 - keep);
  }
}

base::Status HourlyWriter::flushLocked() {
  if (closed_ || buf_.empty()) return base::Ok();
  File::WriteResult r = file_->Write(buf_);
  if (r.written > 0) unsynced_ = true;
  if (!r.status) {
    if (r.written > 0) {
      // What reached the file must not be written again; if the write stopped inside a line, the rest of
      // that line is now owed to the file.
      const bool ended_on_line = buf_[r.written - 1] == '\n';
      buf_.erase(0, r.written);
      if (ended_on_line) {
        partial_ = 0;
      } else {
        const size_t nl = buf_.find('\n');
        partial_ = nl == std::string::npos ? buf_.size() : nl + 1;
      }
    }
    return base::Fail(base::Error::Wrap(fmt::format("write to {}", path_), r.status.error()));
  }
  buf_.clear();
  partial_ = 0;
  return base::Ok();
}

void HourlyWriter::handleSyncError(const base::Error& err) {
  ++syncFailures_;
  switch (state_) {
    case writerState::normal:
      state_ = writerState::retry;
      break;
    case writerState::retry:
      if (syncFailures_ >= cfg_.maxSyncFailures) {
        state_ = writerState::degraded;
        degradedEntered_ = time_.Steady();
      }
      break;
    case writerState::degraded:
      if (isNoSpaceError(&err) || time_.Steady() - degradedEntered_ > cfg_.degradedTimeout) {
        state_ = writerState::critical;
      }
      break;
    case writerState::critical:
      break;
  }
}

void HourlyWriter::handleSyncSuccess() {
  syncFailures_ = 0;
  // Storage answers again: every state, critical included, goes back to normal, so a writer that refused
  // lines while the disk was full takes them again as soon as a sync gets through.
  state_ = writerState::normal;
}

base::Status HourlyWriter::Flush() {
  std::lock_guard lock(mu_);
  return flushLocked();
}

base::Status HourlyWriter::Sync() {
  // One sync at a time; lines keep being appended (and flushed) while the storage flush runs, which is
  // what keeps a slow fsync from holding back the worker that feeds this writer.
  std::lock_guard sync_lock(syncMu_);
  int records = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Ok();
    if (auto st = flushLocked(); !st) {
      handleSyncError(st.error());
      return st;
    }
    // A healthy file with nothing written since its last good sync has nothing to force: the timer syncs
    // every open file, and idle ones must not cost a storage flush each time.
    if (state_ == writerState::normal && !unsynced_) {
      handleSyncSuccess();
      recordCount_ = 0;
      return base::Ok();
    }
    // Bytes flushed from here on mark the file again; the lines counted so far are the ones this sync covers.
    unsynced_ = false;
    records = recordCount_;
  }
  // The file stays open: Close takes syncMu_ before it closes.
  const base::Status st = file_->Sync();
  std::lock_guard lock(mu_);
  if (!st) {
    unsynced_ = true;
    base::Error err = base::Error::Wrap(fmt::format("sync {}", path_), st.error());
    handleSyncError(err);
    return base::Fail(err);
  }
  handleSyncSuccess();
  recordCount_ = std::max(0, recordCount_ - records);
  return base::Ok();
}

base::Status HourlyWriter::Close() {
  std::lock_guard sync_lock(syncMu_);
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  (void)flushLocked();
  (void)file_->Sync();
  closed_ = true;
  return file_->Close();
}

writerState HourlyWriter::State() {
  std::lock_guard lock(mu_);
  return state_;
}

int HourlyWriter::RecordCount() {
  std::lock_guard lock(mu_);
  return recordCount_;
}

size_t HourlyWriter::BufferLen() {
  std::lock_guard lock(mu_);
  return buf_.size();
}

base::Duration HourlyWriter::LastWrite() {
  std::lock_guard lock(mu_);
  return lastWrite_;
}

}  // namespace vaxo::tsmem::internal::disk
