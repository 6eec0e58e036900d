/*
 * Holds one process-wide state (folder, trace key, two rotating writers) and passes log lines to
 * those writers. initTrace fills it from the current logging settings: the folder first, then the
 * writers, then the key. Preparing, emptying and closing the folder exclude one another through
 * ops, while the line writers share mu and so run side by side. Writers are moved out of the state
 * before they are closed, so the slow work happens without mu held and lines arriving meanwhile
 * are dropped instead of waiting. The debug switches and the route combine these steps with the
 * debug flag and the stored settings.
 */
#include "rlog/tracelog/tracelog.h"

#include <openssl/crypto.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "platform/json/writer.h"
#include "platform/logfile/logfile.h"
#include "rlog/rlog.h"

namespace vaxo::rlog::tracelog {

using platform::base::Fail;
using platform::base::Ok;
namespace http = platform::http;
namespace logfile = platform::logfile;
namespace fs = std::filesystem;

namespace {

constexpr int64_t kMiB = 1024 * 1024;

struct Writers {
  std::unique_ptr<logfile::File> trace, errorLog;
};

// Lock order: ops, then mu, then a writer's own lock (inside logfile::File).
struct State {
  std::mutex ops;  // one preparation or emptying of the folder at a time
  // Shared while a line is written, exclusive while a field is replaced, so no writer or key
  // changes under a running write.
  std::shared_mutex mu;
  // Empty until the first initTrace; deleteTraceLog takes that as nothing to do.
  std::string folder;
  // Unset before the first load and after a failed one; FileWriter refuses lines then.
  std::optional<TraceKey> key;
  Writers writers;
  Options options;
  ~State() { detail::EndLogging(); }  // the trace and error-log writers write for every line
};

State& state() {
  static State s;
  return s;
}

platform::chan::Clock& clockOf(const Options& o) {
  return o.clock != nullptr ? *o.clock : platform::chan::SystemClock();
}

Writers makeWriters(const std::string& folder, platform::chan::Clock* clock) {
  Writers w;
  w.trace = std::make_unique<logfile::File>(logfile::Options{.path = folder + "/" + std::string(kTraceFile),
                                                             .max_size = 10 * kMiB,
                                                             .max_backups = 2,
                                                             .compress = true,
                                                             .clock = clock});
  w.errorLog = std::make_unique<logfile::File>(logfile::Options{.path = folder + "/" + std::string(kErrorLogFile),
                                                                .max_size = 1 * kMiB,
                                                                .max_backups = 1,
                                                                .compress = true,
                                                                .clock = clock});
  return w;
}

// Takes the writers out of service; lines arriving until they are put back are dropped.
Writers takeWriters() {
  State& s = state();
  // The exclusive lock is granted only when running writes have ended, so nobody still uses the
  // writers handed out. The move leaves null pointers behind, which FileWriter and ErrorLogWriter
  // test for.
  std::unique_lock lock(s.mu);
  return std::move(s.writers);
}

void putWriters(Writers w) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.writers = std::move(w);
}

// Closes and drops writers taken out of service; dropping them also ends their background work, so nothing
// writes into the folder afterwards.
Status closeWriters(Writers w) {
  Status first = Ok();
  // The second writer is closed even when the first one fails; the earliest failure is the one
  // returned.
  for (auto* f : {w.trace.get(), w.errorLog.get()}) {
    if (f == nullptr) continue;
    if (auto st = f->Close(); !st && first) first = st;
  }
  return first;
}

// A symbolic link to a directory does not count, because lstat does not follow it. initTrace then
// tries mkdir on that name, which fails as the name is taken.
bool isDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Makes one level only, and an existing name is a failure, so callers first make sure that the
// folder is absent.
Status makeFolder(const std::string& folder) {
  for (;;) {
    if (::mkdir(folder.c_str(), 0755) == 0) return Ok();
    if (errno == EINTR) continue;
    return Fail("Error in creating directory for trace logs");
  }
}

// Without the empty case, an empty base would turn "trace" into "/trace" at the file system root;
// this way it stays relative to the working directory.
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  return dir + "/" + std::string(name);
}


}  // namespace

void SetOptions(const Options& options) {
  State& s = state();
  std::unique_lock lock(s.mu);
  s.options = options;
}

std::string TraceFolder() {
  State& s = state();
  std::shared_lock lock(s.mu);
  return s.folder;
}

Status initTrace() {
  std::lock_guard ops(state().ops);
  const std::string base = config::Current()->RlogFilePath;
  const std::string folder = joinPath(base, kFolderName);
  Options options;
  {
    State& s = state();
    std::unique_lock lock(s.mu);
    s.folder = folder;
    options = s.options;
  }
  // The result may be ignored: when "trace" already exists with content, the rename fails, both
  // folders stay and the existing "trace" is used.
  if (const std::string old = joinPath(base, "Trace"); isDir(old)) (void)::rename(old.c_str(), folder.c_str());
  if (!isDir(folder)) {
    if (auto st = makeFolder(folder); !st) return st;
  }
  // The old writers are gone, background work included, before the new ones start: two writers on one
  // file would compress the same backups at once. Lines of the short gap between are dropped.
  (void)closeWriters(takeWriters());
  putWriters(makeWriters(folder, options.clock));

  auto key = LoadOrCreateKey(joinPath(base, kKeyFile));
  State& s = state();
  std::unique_lock lock(s.mu);
  // The previous key goes before the result is checked, so after a failed load FileWriter fails
  // instead of sealing with a key that no longer matches the file.
  if (s.key) OPENSSL_cleanse(s.key->data(), s.key->size());
  s.key.reset();
  if (!key) return Fail(key.error());
  s.key = *key;
  OPENSSL_cleanse(key->data(), key->size());
  return Ok();
}

Status deleteTraceLog() {
  std::lock_guard ops(state().ops);
  Options options;
  std::string folder;
  {
    State& s = state();
    std::shared_lock lock(s.mu);
    options = s.options;
    folder = s.folder;
  }
  if (folder.empty()) return Ok();  // never prepared: nothing to remove
  // Every path out of here puts writers back in service, which open their files on their next write.
  auto restore = [&] { putWriters(makeWriters(folder, options.clock)); };
  if (auto st = closeWriters(takeWriters()); !st) {
    restore();
    return st;
  }
  std::error_code ec;
  // A folder that is already gone is no error for remove_all, so emptying can be repeated.
  fs::remove_all(folder, ec);
  if (ec) {
    restore();
    return Fail("removing trace folder " + folder + ": " + ec.message());
  }
  // ops is held during the wait but mu is not: other preparations queue up, while log lines return
  // at once and are dropped.
  clockOf(options).SleepFor(options.settle);
  // Logging can lead back into the line writers, which lock mu, so it must not be held here. The
  // writers are still out of service, so trvaxo.log does not get this line.
  if (auto st = makeFolder(folder); !st) Error("rlog.Initialize", "Error in creating directory for trace logs");
  restore();
  return Ok();
}

Status closeTrace() {
  std::lock_guard ops(state().ops);
  return closeWriters(takeWriters());
}

Status FileWriter(std::string_view line) {
  State& s = state();
  std::shared_lock lock(s.mu);
  // The key is checked before the writer, so a missing key is reported even while no writer is in
  // service.
  if (!s.key) return Fail("sealing trace line: no trace key loaded");
  auto sealed = encrypt(line, *s.key);
  if (!sealed) return Fail(sealed.error());
  if (!s.writers.trace) return Ok();
  const auto n = static_cast<uint32_t>(sealed->size());
  std::string record;
  record.reserve(4 + sealed->size());
  // Lowest byte first, not counting these four bytes: a 100-byte line seals to 128, giving 80 00
  // 00 00. Length and body go out in one Write, because mu is only shared and another thread's
  // record could slip in between two calls.
  for (int i = 0; i < 4; ++i) record.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
  record.append(*sealed);
  (void)s.writers.trace->Write(record);
  return Ok();
}

Status ErrorLogWriter(std::string_view line) {
  State& s = state();
  std::shared_lock lock(s.mu);
  if (s.writers.errorLog) (void)s.writers.errorLog->Write(line);
  return Ok();
}

Status EnableDebugging(int level) {
  SetDebug(true);
  config::RlogConfig rec = *config::Current();
  rec.DbgStatus = true;
  // The level takes effect through the stored record; no call here sets it directly. The cast fits
  // because callers keep it within 1 to 7.
  rec.DbgLvl = static_cast<int8_t>(level);
  (void)initTrace();
  if (auto st = config::UpdateRlogConfig(rec); !st) return Fail("enabling debug mode failed");
  return Ok();
}

Status DisableDebugging() {
  SetDebug(false);
  config::RlogConfig rec = *config::Current();
  rec.DbgStatus = false;
  // The record is stored only after the folder was emptied, so a failure here leaves the stored
  // dbgStatus as it was.
  if (auto st = deleteTraceLog(); !st) return Fail("deleting trace log failed");
  return config::UpdateRlogConfig(rec);
}

http::Response HandleTraceLogEnable(std::string_view status) {
  SetDebug(false);
  config::RlogConfig rec = *config::Current();
  rec.DbgStatus = false;
  std::string_view word;
  // The comparison is exact, so "Enable" with a capital switches debugging off and empties the
  // folder.
  if (status == "enable") {
    SetDebug(true);
    rec.DbgStatus = true;
    (void)initTrace();
    word = "Enabled";
  } else {
    if (auto st = deleteTraceLog(); !st) return http::JSONString(500, "Failed to delete diagnostics log");
    word = "Disabled";
  }
  if (auto st = config::UpdateRlogConfig(rec); !st) return http::JSONString(500, "Failed to set diagnostics status");
  return http::JSONString(200, std::string(word) + " trace successful");
}

http::Response HandleTraceLogDownload() {
  // The path is copied under the lock, but the archive is built without it, so logging goes on
  // during a download.
  auto zip = ZipFolder(TraceFolder());
  if (!zip) {
    Trace(7, "HandleTraceLogDownload", "Error in zipping the files, {}", zip.error());
    return http::JSONString(500, "Error in downloading diagnostics log");
  }
  http::Response res = http::Blob(200, "application/zip", std::move(*zip));
  res.headers.Set("Content-Disposition", "attachment; filename=\"vaxo_trace.zip\"");
  return res;
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/rlog/tracelog", [](http::Request&) { return HandleTraceLogDownload(); });
  v1.POST("/rlog/trace/:status", [](http::Request& req) { return HandleTraceLogEnable(req.Param("status")); });
}

}  // namespace vaxo::rlog::tracelog
