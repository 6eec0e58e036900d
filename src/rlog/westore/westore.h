// The error-event store: every info, warning and error line of the logging facility, and every failure
// text the notification block reports, kept as an event the web UI lists, counts, deletes and clears.
//
// Two stores, one active at a time, chosen by the logging setting persistentLog (re-read on every line):
//   - the error-event file "excache.dat" in the application directory (persistentLog on): at most 1024
//     events, the oldest dropped first, kept across starts;
//   - a ring of 20 slots in memory (persistentLog off), empty at every start.
// Nothing is copied between them when the setting changes.
//
// An event's id is the time of insertion in nanoseconds since 1970, in decimal; ids are unique and
// increase, so the file's key order is insertion order. A line "Error:Connect failed: timeout\n" becomes
// level "Error" and message "Connect failed: timeout\n"; the file store also records the local time.
//
// This package also serves the error-log page, an open HTML page of the JSON error log in the trace folder.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"
#include "rlog/config/config.h"

namespace vaxo::platform::json {
class Writer;
}

namespace vaxo::rlog::westore {

using platform::base::Result;
using platform::base::Status;

inline constexpr std::string_view kFileName = "excache.dat";
inline constexpr int64_t kMaxFileEvents = 1024;
inline constexpr size_t kRingSlots = 20;

// One error event.
struct logEntry {
  std::string ID;   // "id"
  std::string Msg;  // "message"
  std::string Lvl;  // "level": the part of the line before its first ":"
  std::string TS;   // "timestamp": local time as 2024-05-01T13:45:10+0200; empty in the memory store

  static const platform::kvdb::Schema<logEntry>& RecordSchema();
};

// The event as the routes answer it: {"id":..,"message":..,"level":..,"timestamp":..}.
void WriteJSON(platform::json::Writer& w, const logEntry& e);

// What both stores offer. Errors carry the texts the routes answer with.
class Store {
 public:
  virtual ~Store() = default;
  virtual Status Insert(std::string_view line) = 0;
  virtual Result<logEntry> Read(const std::string& id) = 0;
  // The events; no value means "no list at all" (the memory store with no events), answered as null.
  virtual Result<std::optional<std::vector<logEntry>>> List() = 0;
  virtual Status Delete(const std::string& id) = 0;
  // The number of events (the route's "total").
  virtual Result<int64_t> GetStats() = 0;
  virtual Status Clear() = 0;
};

// The ring of 20 slots. The listing walks the slots in order: oldest first until the ring wraps, then the
// newest events (in the first slots) before the older ones. Delete and Clear never fail.
class MemDB final : public Store {
 public:
  MemDB();
  ~MemDB() override;
  MemDB(const MemDB&) = delete;
  MemDB& operator=(const MemDB&) = delete;

  Status Insert(std::string_view line) override;
  Result<logEntry> Read(const std::string& id) override;  // "Log Entry not found"
  Result<std::optional<std::vector<logEntry>>> List() override;
  Status Delete(const std::string& id) override;
  Result<int64_t> GetStats() override;
  Status Clear() override;

 private:
  struct Ring;
  std::unique_ptr<Ring> ring_;
};

// The error-event file. Inserting into a full file drops the oldest events first, so the file never holds
// more than 1024 (also when an older file held more). Each operation is one database transaction.
class PersistentDB final : public Store {
 public:
  // Opens (creating, mode 0600) the file at `path`.
  static Result<std::unique_ptr<PersistentDB>> Open(const std::string& path);
  PersistentDB(const PersistentDB&) = delete;
  PersistentDB& operator=(const PersistentDB&) = delete;
  ~PersistentDB() override;

  // Errors: "Getting Log entry count failed", "Adding Log entry failed", "Deleting Log entry failed".
  Status Insert(std::string_view line) override;
  // Inserts the lines in order in one transaction: all of them, or none (with the error of Insert).
  Status InsertAll(std::span<const std::string> lines);
  Result<logEntry> Read(const std::string& id) override;                // "Getting Log entry failed"
  Result<std::optional<std::vector<logEntry>>> List() override;        // "Getting Log entries failed"
  Status Delete(const std::string& id) override;     // "Getting Log entry failed", "Deleting Log entry failed"
  Result<int64_t> GetStats() override;               // "Getting Log entry count failed"
  Status Clear() override;  // "Getting Log entries failed", "Deleting Log entry failed" (after trying all)

  // Closes the file; later operations fail.
  Status Close();

 private:
  PersistentDB(std::shared_ptr<platform::kvdb::DB> db, platform::kvdb::Node node)
      : db_(std::move(db)), node_(std::move(node)) {}
  std::shared_ptr<platform::kvdb::DB> db_;
  platform::kvdb::Node node_;
};

// A fresh event id: the current time in nanoseconds, in decimal, always above the last id handed out.
std::string NextID();

// ---- The process-wide stores ---------------------------------------------------------------------------

// Opens "excache.dat" in `appDir` (whatever the setting), makes a new empty ring and activates the store
// that persistentLog names. On failure logs "Failed to init Log DB due to error ..." and returns "Error in
// opening log database: ..."; the caller ends the process. Called at every start.
Status LogDBInit(const std::string& appDir);

// Closes the error-event file (stop sequence); inserts into it fail and are traced until the next start.
void Close();

// The destination of the info, warning and error loggers, and of the notification block's failure texts:
// switches the active store when persistentLog changed, then inserts the line. A failed insert is traced;
// always succeeds.
Status DBWriter(std::string_view line);

// ---- Routes --------------------------------------------------------------------------------------------

// GET /v1/rlog/westore with the query values "start" and "end" (empty when absent): the whole list, or
// the events from start through end when both are decimal integers (see the .cpp for the edges).
platform::http::Response HandleListWeStore(std::string_view start, std::string_view end);
// GET /v1/rlog/westore/stats: {"total":n}.
platform::http::Response HandleGetWeStoreStats();
// DELETE /v1/rlog/westore/:id.
platform::http::Response HandleDeleteWeStoreRecord(const std::string& id);
// POST /v1/rlog/westore/clear.
platform::http::Response HandleClearWeStoreRecords();
// GET /log/trvaxo (open): the error-log page of "trvaxo.log" in the trace folder, every value escaped.
platform::http::Response HandleErrorLogs();

// Mounts GET /log/trvaxo on the open router `root` and the other four routes in the token group `v1`
// (the list compressed).
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::rlog::westore
