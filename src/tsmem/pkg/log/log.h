// The structured log on which the time-series engine's background work reports: a level, a message and
// named values ("path", "source", "error"). The engine never decides where its reports go: the owner of a
// store hands it a Log (the storage adapter connects one to the logging facility), and work that was
// given none reports on a default log of its own, which writes one text line per report to standard
// error.
//
// A Log is called from several tasks at once: implementations must be safe to share between threads and
// should return quickly (they run on the disk writer's task).
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/base/value.h"
#include "platform/text/value.h"

namespace vaxo::tsmem {

enum class LogLevel : uint8_t { Debug, Info, Warn, Error };

// "DEBUG", "INFO", "WARN", "ERROR".
inline std::string_view LevelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "INFO";
}

// One named value of a report. The key views a text that lives at least as long as the call.
struct LogAttr {
  std::string_view key;
  platform::base::Value value;
};

class Log {
 public:
  virtual ~Log() = default;

  // Records one report. `attrs` are valid only during the call.
  virtual void Write(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) = 0;

  void Error(std::string_view msg, std::initializer_list<LogAttr> attrs) { Write(LogLevel::Error, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<LogAttr> attrs) { Write(LogLevel::Warn, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<LogAttr> attrs) { Write(LogLevel::Info, msg, attrs); }
};

// Writes "LEVEL msg key=value key=value" lines to standard error, one write per report.
class StderrLog final : public Log {
 public:
  void Write(LogLevel level, std::string_view msg, std::span<const LogAttr> attrs) override {
    std::string line = fmt::format("{} {}", LevelName(level), msg);
    for (const auto& a : attrs) {
      line += ' ';
      line += a.key;
      line += '=';
      platform::text::AppendValue(line, a.value);
    }
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
};

// The log of a component that was given none: a standard-error log of its own, which it owns like any
// other (never null).
inline std::shared_ptr<Log> DefaultLog() { return std::make_shared<StderrLog>(); }

}  // namespace vaxo::tsmem
