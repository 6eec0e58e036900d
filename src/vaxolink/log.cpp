/*
 * Turns log calls into one-line JSON records, written to a descriptor and then to an optional
 * rotating file. The free Log function takes a shared reference to the installed logger under the
 * global lock; the logger then builds the line without a lock and writes it under its own.
 * Attribute values are encoded when they are made, so a record is joined from finished pieces.
 * Until a logger is installed, records are dropped.
 */
#include "vaxolink/log.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>

#include "vaxolink/logfile.h"

namespace vaxolink {
namespace {

std::mutex g_loggerMu;
std::shared_ptr<Logger> g_logger;

// RFC 3339 with exactly three fraction digits and the local offset ("Z" at UTC).
std::string Timestamp() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tm;
  localtime_r(&ts.tv_sec, &tm);
  long off = tm.tm_gmtoff;
  std::string zone;
  if (off == 0) {
    zone = "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    long a = off < 0 ? -off : off;
    // The offset is in seconds east of UTC: -12600 gives sign '-', 12600 / 3600 = 3 and 210 % 60 =
    // 30, so "-03:30".
    zone = fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000, zone);
}

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

bool WriteLogBytes(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data, so the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is not one.
size_t Utf8Length(std::string_view s, uint32_t& cp) {
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  size_t n;
  if (c < 0x80) { cp = c; return 1; }
  // C0 and C1 could only start overlong forms and bytes above F4 would pass U+10FFFF, so neither
  // is a valid first byte.
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // Rejects overlong forms (E0 80 80 would give 0), surrogates (ED A0 80 gives 0xD800) and values
  // past the Unicode range.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) out += fmt::format("\\u{:04x}", c);
          else out += static_cast<char>(c);
      }
      s.remove_prefix(1);
      continue;
    }
    uint32_t cp = 0;
    size_t n = Utf8Length(s, cp);
    if (n == 0) {
      out += "\\ufffd";
      // Skips a single byte, so decoding resumes at the next one: E2 82 followed by 'A' gives two
      // replacements and then the 'A'.
      s.remove_prefix(1);
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
      s.remove_prefix(n);
    } else {
      out.append(s.substr(0, n));
      s.remove_prefix(n);
    }
  }
  out += '"';
}

Attr Str(std::string key, std::string_view value) {
  std::string json;
  AppendJsonString(json, value);
  return {std::move(key), std::move(json)};
}
Attr Int(std::string key, int64_t value) { return {std::move(key), std::to_string(value)}; }
Attr Dur(std::string key, Duration value) { return {std::move(key), std::to_string(value.count())}; }

Level Logger::ParseLevel(std::string_view text) {
  std::string lower;
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char c : text) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (lower == "debug") return Level::Debug;
  if (lower == "warn") return Level::Warn;
  if (lower == "error") return Level::Error;
  return Level::Info;
}

Logger::Logger(LogSettings s) : level_(ParseLevel(s.level)), errFd_(s.errFd) {
  if (!s.path.empty()) {
    int64_t mb = s.maxSizeMB == 0 ? 100 : s.maxSizeMB;
    file_ = std::make_unique<RotatingFile>(s.path, mb, s.maxBackups, s.maxAgeDays);
  }
}

// Defined here because the header only declares RotatingFile, and the unique_ptr needs the
// complete type to delete it.
Logger::~Logger() = default;

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = "{\"time\":\"" + Timestamp() + "\",\"level\":\"";
  line += LevelName(level);
  line += "\",\"msg\":";
  AppendJsonString(line, msg);
  for (const auto& a : attrs) {
    line += ',';
    AppendJsonString(line, a.key);
    line += ':';
    // Appended as it stands, so an Attr made by hand must already hold valid JSON.
    line += a.json;
  }
  line += "}\n";
  // Held over both writes, so lines of different threads neither mix nor differ in order between
  // the two outputs.
  std::lock_guard lk(mu_);
  if (!WriteLogBytes(errFd_, line)) return;
  if (file_) file_->Write(line);
}

void initLogging(const std::string& path, const std::string& level, int64_t maxSizeMB, int64_t maxBackups,
                 int64_t maxAgeDays) {
  InstallLogger(std::make_unique<Logger>(LogSettings{path, level, maxSizeMB, maxBackups, maxAgeDays, 2}));
}

void InstallLogger(std::unique_ptr<Logger> logger) {
  // Outlives the lock's scope, so the old logger is destroyed after g_loggerMu is released. A
  // thread still logging through it holds its own reference and delays that.
  std::shared_ptr<Logger> old;
  {
    std::lock_guard lk(g_loggerMu);
    old = std::move(g_logger);
    g_logger = std::move(logger);
  }
}

bool LogEnabled(Level level) {
  std::lock_guard lk(g_loggerMu);
  return g_logger && g_logger->Enabled(level);
}

void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) {
  std::shared_ptr<Logger> logger;
  {
    std::lock_guard lk(g_loggerMu);
    // The copy keeps the logger alive while the record is written without the global lock.
    logger = g_logger;
  }
  if (logger) logger->Log(level, msg, attrs);
}

}  // namespace vaxolink
