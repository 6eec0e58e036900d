// The five logging calls, the settings and Initialize.

#include "rlog/rlog.h"

#include <exception>
#include <shared_mutex>

#include "platform/base/time.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/internal.h"
#include "stats/registry.h"

namespace vaxo::rlog {
namespace {

// The first field of every trace message.
constexpr std::string_view kAppName = "Vaxo";

// Kept outside LoggerSet and atomic, so ConsoleOn needs no lock while Initialize may be storing a
// new value.
std::atomic<bool> consoleOn{false};

struct Loggers {
  std::shared_ptr<Logger> trace, info, warning, error;
};

// A set is replaced whole and never edited once it is published. Readers copy the pointer under
// the shared lock, so a logger still writing a line keeps its old set alive after Initialize has
// swapped in a new one.
struct LoggerSet {
  std::shared_mutex mu;
  std::shared_ptr<const Loggers> current;  // null until Initialize
  // The body runs before the members are destroyed, so Ended() is already true when `mu` and
  // `current` go.
  ~LoggerSet() { detail::EndLogging(); }
};

// Built on first use, so a log call from another file's static initialiser finds a constructed
// mutex.
LoggerSet& loggerSet() {
  static LoggerSet s;
  return s;
}

// Null before Initialize and once logging has ended at exit.
std::shared_ptr<const Loggers> loggers() {
  // Must come before loggerSet(): after exit has destroyed the static, its mutex may no longer be
  // locked.
  if (detail::Ended()) return nullptr;
  LoggerSet& s = loggerSet();
  std::shared_lock lock(s.mu);
  return s.current;
}

// Logging never fails its caller: a formatter that throws leaves its complaint in the text instead.
std::string render(fmt::string_view format, fmt::format_args args) {
  try {
    return fmt::vformat(format, args);
  } catch (const std::exception& e) {
    // The format goes in as an argument, so its braces are not parsed again: "bad {}" with a
    // formatter throwing "boom" gives "bad {} (format error: boom)".
    return fmt::format("{} (format error: {})", std::string_view(format.data(), format.size()), e.what());
  }
}

// Capitalises the first byte when it is an ASCII lower-case letter; every other byte stays.
void upperFirst(std::string* text) {
  if (!text->empty() && (*text)[0] >= 'a' && (*text)[0] <= 'z') {
    (*text)[0] = static_cast<char>((*text)[0] - 'a' + 'A');
  }
}

// {"level":...,"msg":...,"time":"2024-05-01T13:45:10+0200"} and a newline; skipped if it cannot be encoded.
void appendErrorLog(std::string_view levelWord, std::string_view text) {
  std::string line;
  platform::json::WriteOptions options;
  options.trailing_newline = true;
  platform::json::Writer w(&line, options);
  w.BeginObject()
      .Member("level", levelWord)
      .Member("msg", text)
      .Member("time", platform::timefmt::Format(platform::base::Time::Now(), platform::timefmt::kOffsetTime))
      .EndObject();
  if (!w.Finish()) return;
  internal::WriteErrorLog(line);
}

// Warning and Error: the JSON line while debugging, then first-occurrence logging.
void warnOrError(std::string_view levelWord, std::shared_ptr<Logger> Loggers::*which, std::string_view tag,
                 std::string text) {
  if (detail::Ended()) return;
  upperFirst(&text);
  // Comes before the occurrence check, whose early return would otherwise keep repeats out of the
  // JSON log.
  if (DebugOn()) appendErrorLog(levelWord, text);
  if (stats::CountOccurrence(tag) == stats::Occurrence::kRepeat) return;
  // `which` selects the warning or error logger, so both calls share this path. `set` holds the
  // logger alive during Output, and the set's lock is already released, so a slow destination does
  // not hold up Initialize.
  if (auto set = loggers()) ((*set).*which)->Output(text);
}

}  // namespace

bool internal::ConsoleOn() { return consoleOn.load(std::memory_order_relaxed); }

void SetDebug(bool on) { detail::debugOn.store(on, std::memory_order_relaxed); }
bool DebugOn() { return detail::debugOn.load(std::memory_order_relaxed); }
void SetDebugLevel(int8_t level) { detail::debugLevel.store(level, std::memory_order_relaxed); }
int8_t DebugLevel() { return detail::debugLevel.load(std::memory_order_relaxed); }

void Initialize(const Options& options) {
  if (detail::Ended()) return;
  // Stored before the loggers are made, because NewLogger chooses destinations by this flag.
  consoleOn.store(options.console, std::memory_order_relaxed);
  // Built completely before the lock is taken, so other threads see either the old set or four
  // finished loggers.
  auto fresh = std::make_shared<Loggers>();
  fresh->trace = NewLogger("trace");
  fresh->info = NewLogger("info");
  fresh->warning = NewLogger("warning");
  fresh->error = NewLogger("error");
  {
    LoggerSet& s = loggerSet();
    std::unique_lock lock(s.mu);
    s.current = std::move(fresh);
  }
  stats::registerStaticStats();
}

namespace detail {

void VTrace(int8_t level, std::string_view tag, const std::source_location& where, fmt::string_view format,
            fmt::format_args args) {
  // Trace has already tested debugging and level, so neither is checked again here. Without a set
  // it returns before formatting.
  auto set = loggers();
  if (!set) return;
  std::string message = fmt::format("{} : {} : Trace({}) : {}", kAppName, tag, level, render(format, args));
  // `where` is passed on explicitly; the default argument would stamp this line instead of the
  // caller's.
  set->trace->Output(message, where);
}

void VInfo(fmt::string_view format, fmt::format_args args) {
  std::string text = render(format, args);
  upperFirst(&text);
  if (auto set = loggers()) set->info->Output(text);
}

void VWarning(std::string_view tag, fmt::string_view format, fmt::format_args args) {
  warnOrError("Warning", &Loggers::warning, tag, render(format, args));
}

void VError(std::string_view tag, fmt::string_view format, fmt::format_args args) {
  warnOrError("Error", &Loggers::error, tag, render(format, args));
}

void VErrorf(const platform::base::Error& err, std::string_view tag, fmt::string_view format,
             fmt::format_args args) {
  if (Ended()) return;
  std::string text = render(format, args);
  upperFirst(&text);
  if (DebugOn()) appendErrorLog("Error", text);
  std::string line;
  // For "open failed" caused by "denied", a first occurrence writes "Open failed", an untied tag
  // writes "Open failed : denied", and a repeat returns with no line.
  switch (stats::CountOccurrence(tag)) {
    case stats::Occurrence::kRepeat: return;
    case stats::Occurrence::kFirst: line = std::move(text); break;
    case stats::Occurrence::kUntied:
      line = fmt::format("{} : {}", text, err.Text());
      upperFirst(&line);
      break;
  }
  if (auto set = loggers()) set->error->Output(line);
}

}  // namespace detail
}  // namespace vaxo::rlog
