// Structured logging: one JSON object a line, written to standard error and then to a rotating log file.
// Every task logs through the program-wide logger that initLogging installs.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vaxolink/sync.h"

namespace vaxolink {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One attribute of a record: its key and its value already written as JSON.
struct Attr {
  std::string key;
  std::string json;
};
Attr Str(std::string key, std::string_view value);
Attr Int(std::string key, int64_t value);
// A duration as whole nanoseconds.
Attr Dur(std::string key, Duration value);

// Appends `s` to `out` as a JSON string: quotes, backslashes and control characters escaped, invalid
// UTF-8 as U+FFFD, U+2028 and U+2029 escaped.
void AppendJsonString(std::string& out, std::string_view s);

class RotatingFile;

struct LogSettings {
  std::string path;          // the log file; empty: standard error only
  std::string level;         // "debug", "info", "warn" or "error" in any case; anything else is info
  int64_t maxSizeMB = 10;    // rotation size in units of 1,048,576 bytes; 0 means 100
  int64_t maxBackups = 3;    // rotated files kept; 0: no limit
  int64_t maxAgeDays = 1;    // rotated files older than this are deleted; 0: no limit
  int errFd = 2;             // where each line goes first
};

// Writes records. Safe to share: each line is written under the logger's own lock.
class Logger {
 public:
  explicit Logger(LogSettings settings);
  ~Logger();
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  bool Enabled(Level level) const { return level >= level_; }
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs);

  // The level that a level option text means.
  static Level ParseLevel(std::string_view text);

 private:
  Level level_;
  int errFd_;
  std::mutex mu_;
  std::unique_ptr<RotatingFile> file_;
};

// Installs the program-wide logger (replacing the one before; the old one is destroyed).
void initLogging(const std::string& path, const std::string& level, int64_t maxSizeMB, int64_t maxBackups,
                 int64_t maxAgeDays);
// Installs a logger made by the caller (tests).
void InstallLogger(std::unique_ptr<Logger> logger);

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {});
// True when the installed logger writes records of `level`.
bool LogEnabled(Level level);
inline void LogDebug(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Debug, msg, attrs); }
inline void LogInfo(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Info, msg, attrs); }
inline void LogWarn(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Warn, msg, attrs); }
inline void LogError(std::string_view msg, std::initializer_list<Attr> attrs = {}) { Log(Level::Error, msg, attrs); }

}  // namespace vaxolink
