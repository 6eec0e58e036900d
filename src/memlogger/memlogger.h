// The memory logger: a small in-memory diagnostic store for the polling collectors.
//
// Each diagnostic source is named by a signature (a collector's is CollectorSignature(name), "Data
// Collectors/<name>"). Per signature an entry keeps a ring of the latest records (50 by default) and a
// set of named error counters; a record can also be appended, as one JSON line, to
// <app>/debug/<signature>/debug.log. The REST handlers (handlers below) list the signatures by entry id,
// read and clear an entry's records and counters and change its ring's capacity.
//
// There is one process-wide MemoryLogger, made by the start sequence (Reset); the package functions and
// handlers use it. Thread safety: everything here may be called from any thread; one reader-writer lock
// per store guards the maps, the rings and the counter maps; counter values are atomic.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/http/message.h"
#include "platform/http/router.h"

namespace vaxo::memlogger {

namespace base = platform::base;

inline constexpr size_t kRingSlots = 50;

// Severities: -4 DEBUG, 0 INFO, 4 WARN, 8 ERROR; others as the nearest name below with the signed
// difference ("DEBUG+2", "ERROR+4", "DEBUG-4").
inline constexpr int kLevelDebug = -4;
inline constexpr int kLevelInfo = 0;
inline constexpr int kLevelWarn = 4;
inline constexpr int kLevelError = 8;
std::string LevelName(int level);

// The signature of a collector's entry: "Data Collectors/" followed by its name.
std::string CollectorSignature(std::string_view collector_name);

// One record; JSON {"level", "msg", "time"} in that order.
struct Record {
  std::string level;
  std::string msg;
  std::string time;  // local time "2006-01-02T15:04:05-0700"
};
// A record for the time `t`.
Record MakeRecord(base::Time t, int level, std::string msg);
// Compact JSON of a record, "<>&" escaped.
std::string RecordJSON(const Record& r);

// A ring of the latest records, oldest dropped first. Not synchronised (the store's lock guards it).
class CircularBuffer {
 public:
  void Push(Record r);
  // The records, oldest first, as an indented JSON array ("[]" when empty).
  std::string Raw() const;
  // Keeps at most the latest n records from now on (n taken within 1..50).
  void SetSize(int n);
  void Clear();
  size_t Count() const { return count_; }

 private:
  std::array<std::optional<Record>, kRingSlots> data_;
  size_t head_ = 0;
  size_t tail_ = 0;
  size_t count_ = 0;
  size_t size_ = kRingSlots;
};

// One named error counter.
class Counter {
 public:
  Counter(int id, std::string name, std::string title) : id_(id), name_(std::move(name)), title_(std::move(title)) {}
  void Inc(int64_t n) { value_.fetch_add(n); }
  void Dec(int64_t n) { value_.fetch_sub(n); }
  int64_t Count() const { return value_.load(); }
  void SetMessage(std::string m);
  std::string Message() const;
  void Clear();
  // {"id", "name", "title", "value", "message"}
  std::string MarshalJSON() const;
  int ID() const { return id_; }

 private:
  std::atomic<int64_t> value_{0};
  const int id_;
  const std::string name_;
  const std::string title_;
  mutable std::mutex msg_mu_;
  std::string message_;
};

struct LoggerEntry {
  std::string ID;  // 20-character id
  CircularBuffer Logs;
  std::map<std::string, std::unique_ptr<Counter>> Counters;
};
std::unique_ptr<LoggerEntry> NewLoggerEntry();

class MemoryLogger {
 public:
  // Debug files go under <app_dir>/debug.
  explicit MemoryLogger(std::string app_dir) : app_dir_(std::move(app_dir)) {}
  MemoryLogger(const MemoryLogger&) = delete;
  MemoryLogger& operator=(const MemoryLogger&) = delete;

  // Pushes the record into the signature's ring (making the entry when missing); with `disk` also
  // appends it to the signature's debug file. The record stays in the ring when the disk step fails;
  // that failure is returned. A signature whose folder would leave <app>/debug is refused on disk.
  base::Status WriteLog(std::string_view signature, const Record& r, bool disk);
  // "signature not available" when there is no entry.
  base::Result<std::string> GetBuffer(std::string_view signature) const;
  base::Result<std::string> GetCounters(std::string_view signature) const;
  // [{"id", "signature"}...], indented; "[]" when empty.
  std::string GetAllSignatures() const;
  void ClearAllCounters(std::string_view signature);
  void ClearLogBuffer(std::string_view signature);
  void SetBufferSize(std::string_view signature, int size);
  void NewCounter(std::string_view signature, std::string_view name, std::string_view title);
  void IncrCounter(std::string_view signature, std::string_view name);
  void Delete(std::string_view signature);
  // The signature of an entry id, or "" when none.
  std::string SignatureOf(std::string_view id) const;

 private:
  LoggerEntry& entry(std::string_view signature);  // under the write lock
  base::Status appendToDisk(std::string_view signature, const Record& r);

  const std::string app_dir_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::unique_ptr<LoggerEntry>, std::less<>> Logger;
  std::map<std::string, std::string, std::less<>> IDToSigMapping;
};

// The process-wide store: Reset makes a new, empty one (start-up); Default is null before.
void Reset(std::string app_dir);
std::shared_ptr<MemoryLogger> Default();

// Package functions on the process-wide store (nothing happens while there is none).
void WriteRecord(std::string_view signature, base::Time t, int level, std::string msg, bool disk);
template <typename... Args>
void Write(std::string_view signature, base::Time t, int level, bool disk, fmt::format_string<Args...> format,
           Args&&... args) {
  WriteRecord(signature, t, level, fmt::format(format, std::forward<Args>(args)...), disk);
}
void NewCounter(std::string_view signature, std::string_view name, std::string_view title);
void IncrCounter(std::string_view signature, std::string_view name);
void Delete(std::string_view signature);

// ---- REST handlers (token group /v1) ----
// GET  /memorylogger/signatures                    200 the signature list
// GET  /memorylogger/signature/:id/buffer          200 the records; 500 null for an id without entry
// GET  /memorylogger/signature/:id/counters        200 the counters; 500 null likewise
// POST /memorylogger/signature/:id/buffer/size     ?size=N: 204; 400 "Invalid size provided"
// POST /memorylogger/signature/:id/counters/clear  204
// GET  /memorylogger/signature/:id/buffer/clear    204
platform::http::Response HandleListSignatures(platform::http::Request& req);
platform::http::Response HandleGetBuffer(platform::http::Request& req);
platform::http::Response HandleGetCounters(platform::http::Request& req);
platform::http::Response HandleSetBufferSize(platform::http::Request& req);
platform::http::Response HandleClearCounters(platform::http::Request& req);
platform::http::Response HandleClearBuffer(platform::http::Request& req);
// Mounts the six routes on `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::memlogger
