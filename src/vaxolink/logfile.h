// The log file: opened on the first line, moved aside to <name>-<UTC time>.log when a line would take it
// past its size limit, with rotated files compressed and pruned by a background thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace vaxolink {

// Not safe to share: the logger calls Write under its own lock. The background thread only touches
// rotated files.
class RotatingFile {
 public:
  RotatingFile(std::string path, int64_t maxSizeMB, int64_t maxBackups, int64_t maxAgeDays);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends one line; a line larger than the size limit, or any failure, leaves the file as it was.
  void Write(std::string_view line);

  // Compresses and prunes rotated files now, in the caller's thread (what the background thread does).
  void Mill();
  // Waits until the background thread has no work left (tests); false after `ms` milliseconds.
  bool WaitMillIdle(int ms);

 private:
  bool OpenExistingOrNew(size_t writeLen);
  bool OpenNew();
  bool Rotate();
  void Kick();
  void MillLoop();

  const std::string path_;
  const uint64_t maxBytes_;
  const int64_t maxBackups_;
  const int64_t maxAgeDays_;
  int fd_ = -1;
  uint64_t size_ = 0;

  std::mutex millMu_;
  std::condition_variable millCv_;
  bool millPending_ = false;
  bool millBusy_ = false;
  bool stop_ = false;
  std::thread millThread_;
};

}  // namespace vaxolink
