// The server's one logging facility.
//
// Every subsystem logs through five calls, each with a caller tag that names the calling package and
// function ("webm.Start", "processor.Process") and an fmt-style format:
//
//   rlog::Trace(5, "webm.Start", "listening on {}", addr);     // diagnostics, only while debugging
//   rlog::Info("webm.Start", "web server started");             // events users see
//   rlog::Warning("mdns.Start", "no interface for {}", name);
//   rlog::Error("webm.Start", "listen failed: {}", err);        // an Error prints its text
//   rlog::Errorf(err, "codec.execute", "codec {} failed", id);  // the error's text is joined to the line
//
// Lines. Four line loggers write complete lines: a prefix (the logger's name with its first letter
// capitalised, then ":"), for trace lines a stamp, the message, and a final newline when the message has
// none. Trace lines read
//   Trace:2024/05/01 13:45:10 server.cpp:42: Vaxo : webm.Start : Trace(5) : listening on :9123
// (local date and time, the base name and line of the Trace call), the others "Error:Listen failed: ...".
// The first byte of an info, warning or error text is capitalised when it is an ASCII lower-case letter.
//
// Destinations. Lines go to function slots that later parts of the facility fill (all default to nothing):
//   trace lines          -> the trace-record writer (SetTraceRecordWriter), then, with the console flag,
//                           standard output; a failing trace-record writer ends that line's delivery;
//   info/warning/error   -> the notification writer, then the error-event store writer; with the console
//                           flag the order is the store, the notification writer, standard output;
//   warning/error, while debugging is on -> one JSON line per call for the JSON error log
//                           ({"level":...,"msg":...,"time":"2024-05-01T13:45:10+0200"}), repeats included.
// Each destination gets each line in one call, so destinations never see parts of two lines.
//
// First-occurrence logging. A warning or error whose tag is tied to a statistic (stats/registry.h) is
// written only while that statistic's counter is 0 and counted on every call.
//
// Thread safety: every function may be called from any thread at any time, also during start-up and
// shutdown. Each logger writes a line to all its destinations before it starts its next line; different
// loggers write at the same time, so every destination must guard its own state. No call ever fails its
// caller; a call blocks only as long as the destinations it reaches (the slots' owners must bound that).
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/format.h"

namespace vaxo::rlog {

// ---- Settings ------------------------------------------------------------------------------------------

// Debugging: while on, Trace lines at or above the debug level are written, and every warning and error
// also goes to the JSON error log. Off at start.
void SetDebug(bool on);
bool DebugOn();

// Debug level, 1 (most detailed) to 7 (most important), default 7: a trace line is written when its level
// is at least this value (signed comparison). The caller keeps the value in range.
void SetDebugLevel(int8_t level);
int8_t DebugLevel();

struct Options {
  // Standard output becomes a destination of every logger (the console-debug value "1").
  bool console = false;
};

// Brings the facility up: remembers the console flag, makes the four loggers anew and registers the
// static error statistics with every counter at zero (stats::registerStaticStats). Before the first call
// no line is written anywhere. Called at every start, again after each in-process restart.
void Initialize(const Options& options);

// ---- Destinations --------------------------------------------------------------------------------------

// Receives one complete line (prefix, stamp, message and final newline). A failure ends the line's delivery
// to the destinations after it. Called from any logging thread while its logger holds that logger's lock,
// so it must be safe to call concurrently and must not block for ever. The event-store and notification
// writers may call Trace (another logger); the trace-record writer must not log at all.
using LineWriter = std::function<platform::base::Status(std::string_view line)>;

// Fill the slots; an empty function empties the slot. The writer is copied; a call already in progress
// may still reach the previous writer.
void SetTraceRecordWriter(LineWriter writer);  // the sealed diagnostics trace log
void SetEventStoreWriter(LineWriter writer);   // the error-event store
void SetNotificationWriter(LineWriter writer); // e-mail and SMS notifications of warnings and errors
void SetErrorLogWriter(LineWriter writer);     // the JSON error log: gets one JSON object and "\n"
// Standard output (one write per line) by default and when `writer` is empty; replaceable so that tests
// and redirections can see the console lines.
void SetConsoleWriter(LineWriter writer);

// ---- Loggers -------------------------------------------------------------------------------------------

namespace detail {
enum class Dest : uint8_t { kTraceRecord, kEventStore, kNotification, kConsole };
}  // namespace detail

// One line logger: a prefix and a fixed list of destinations. Safe to share between threads; each line
// reaches all its destinations before the next line starts.
class Logger {
 public:
  Logger(std::string prefix, bool trace, std::vector<detail::Dest> dests)
      : prefix_(std::move(prefix)), trace_(trace), dests_(std::move(dests)) {}
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // Writes prefix, stamp (trace logger only; `where` is the call site shown in it), message and a final
  // newline when the message does not end with one.
  void Output(std::string_view message, const std::source_location& where = std::source_location::current());

 private:
  const std::string prefix_;
  const bool trace_;
  const std::vector<detail::Dest> dests_;
  std::mutex mu_;  // held for a whole line
};

// "trace" gives a trace logger; any other name a logger with the info destinations and the prefix built
// from the name ("audit" -> "Audit:"). The destinations follow the console flag of the last Initialize.
std::shared_ptr<Logger> NewLogger(std::string_view name);

// ---- The five calls ------------------------------------------------------------------------------------

namespace detail {

inline std::atomic<bool> debugOn{false};
inline std::atomic<int8_t> debugLevel{7};

// Logging's process-wide objects are plain statics, destroyed at exit. The first of them to go ends
// logging for the rest of the process: a line from a later destructor is dropped instead of reaching an
// object that is gone. Only those objects' destructors set it.
inline constinit std::atomic<bool> ended{false};
inline void EndLogging() { ended.store(true); }
inline bool Ended() { return ended.load(std::memory_order_relaxed); }

void VTrace(int8_t level, std::string_view tag, const std::source_location& where, fmt::string_view format,
            fmt::format_args args);
void VInfo(fmt::string_view format, fmt::format_args args);
void VWarning(std::string_view tag, fmt::string_view format, fmt::format_args args);
void VError(std::string_view tag, fmt::string_view format, fmt::format_args args);
void VErrorf(const platform::base::Error& err, std::string_view tag, fmt::string_view format,
             fmt::format_args args);

// A format string checked at compile time that also records where Trace was called.
template <typename... Args>
struct TraceFormat {
  fmt::format_string<Args...> format;
  std::source_location where;

  template <typename S>
    requires std::is_convertible_v<const S&, fmt::string_view>
  consteval TraceFormat(const S& s, std::source_location w = std::source_location::current())
      : format(s), where(w) {}
};

}  // namespace detail

// Diagnostics of level 1 (most detailed) to 7 (most important). Returns before formatting anything while
// debugging is off or the level is below the debug level.
template <typename... Args>
inline void Trace(int8_t level, std::string_view tag, detail::TraceFormat<std::type_identity_t<Args>...> format,
                  Args&&... args) {
  if (!detail::debugOn.load(std::memory_order_relaxed) || level < detail::debugLevel.load(std::memory_order_relaxed)) {
    return;
  }
  detail::VTrace(level, tag, format.where, format.format, fmt::make_format_args(args...));
}

// An informational event. The tag is accepted for symmetry and not used.
template <typename... Args>
inline void Info(std::string_view /*tag*/, fmt::format_string<Args...> format, Args&&... args) {
  detail::VInfo(format, fmt::make_format_args(args...));
}

// A warning event; first-occurrence logging applies.
template <typename... Args>
inline void Warning(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  detail::VWarning(tag, format, fmt::make_format_args(args...));
}

// An error event; first-occurrence logging applies.
template <typename... Args>
inline void Error(std::string_view tag, fmt::format_string<Args...> format, Args&&... args) {
  detail::VError(tag, format, fmt::make_format_args(args...));
}

// An error event caused by `err`. For an untied tag the line is the text, " : " and the error's text; for
// a tag tied to a statistic the text alone is written (first occurrence only). The JSON error-log line
// never holds the error's text.
template <typename... Args>
inline void Errorf(const platform::base::Error& err, std::string_view tag, fmt::format_string<Args...> format,
                   Args&&... args) {
  detail::VErrorf(err, tag, format, fmt::make_format_args(args...));
}

}  // namespace vaxo::rlog
