// The error-log page: the JSON error log of the trace folder as HTML.

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/bind.h"
#include "platform/text/escape.h"
#include "rlog/tracelog/tracelog.h"
#include "rlog/westore/westore.h"

namespace vaxo::rlog::westore {

namespace {

using platform::text::HTMLEscape;

// Longest line read; reading stops at the first longer one.
constexpr size_t kMaxLine = 64 * 1024;

// One line of the JSON error log.
struct LogEntry {
  // All three stay plain text; the time is shown as logged, without being parsed.
  std::string Level, Msg, Time;
};

// Shared start of both pages. It leaves the body element open, and kEntriesTail or kEmptyBody
// closes it.
constexpr std::string_view kHead = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Errors</title>
<style>
  body { margin: 0; font-family: -apple-system, "Segoe UI", Roboto, Helvetica, Arial, sans-serif; background: #f4f6f8; color: #222; }
  header { display: flex; align-items: center; justify-content: space-between; padding: 16px 24px; background: #fff; box-shadow: 0 1px 3px rgba(0,0,0,.1); }
  h1 { margin: 0; font-size: 1.4em; }
  button { display: inline-flex; align-items: center; gap: 6px; border: 0; border-radius: 4px; padding: 8px 14px; font-size: .95em; cursor: pointer; color: #fff; background: #2e9d4a; }
  button:hover { background: #268540; }
  #entries { height: calc(100vh - 72px); overflow-y: auto; padding: 16px 24px; box-sizing: border-box; }
  .card { display: flex; gap: 16px; align-items: flex-start; background: #fff; border-radius: 6px; padding: 12px 16px; margin-bottom: 10px; box-shadow: 0 1px 2px rgba(0,0,0,.08); }
  .time { flex: 0 0 200px; font-family: monospace; font-weight: bold; color: #666; }
  .level { flex: 0 0 100px; }
  .badge { display: inline-block; padding: 2px 10px; border-radius: 10px; font-size: .85em; font-weight: bold; background: #eee; color: #555; }
  .badge.error { color: #c62828; background: #fdecea; }
  .badge.warning { color: #ef6c00; background: #fff3e0; }
  .badge.info { color: #1565c0; background: #e3f2fd; }
  .message { flex: 1; white-space: pre-wrap; word-break: break-word; }
  @media (max-width: 768px) {
    .card { flex-direction: column; gap: 6px; }
    .time, .level { flex: none; }
  }
</style>
</head>
<body>
)html";

// Opens the main element that holds the cards, so it has to be paired with kEntriesTail.
constexpr std::string_view kEntriesHeader = R"html(<header>
  <h1>Error Messages</h1>
  <button type="button" onclick="location.reload()"><svg width="16" height="16" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" aria-hidden="true"><path d="M21 12a9 9 0 1 1-2.64-6.36"/><polyline points="21 3 21 9 15 9"/></svg>Reload Logs</button>
</header>
<main id="entries">
)html";

// Cards follow the order of the file, so its last lines are at the bottom, and the script scrolls
// there on load and after a resize. It scrolls the entries element, not the window, because the
// style sheet gives that element a fixed height and its own scroll bar.
constexpr std::string_view kEntriesTail = R"html(</main>
<script>
  function toEnd() { var e = document.getElementById("entries"); e.scrollTop = e.scrollHeight; }
  window.addEventListener("load", toEnd);
  window.addEventListener("resize", toEnd);
</script>
</body>
</html>
)html";

// Served only when the log file cannot be opened. A file that opens but holds no usable line gives
// the normal page without cards.
constexpr std::string_view kEmptyBody = R"html(<header>
  <h1>Errors</h1>
  <button type="button" onclick="location.reload()">Refresh</button>
</header>
<main id="entries">
  <div class="card"><div class="message">No errors</div></div>
</main>
</body>
</html>
)html";

// The badge's colour class; only fixed words reach the markup's attributes.
std::string_view badgeClass(std::string_view level) {
  // The leading space matters, because the result is appended directly to "badge": "Error" gives
  // the classes "badge error". The match is case-sensitive, so "error" gets the plain grey badge.
  if (level == "Error") return " error";
  if (level == "Warning") return " warning";
  if (level == "Info") return " info";
  return "";
}

// Every field comes from the log and goes through HTMLEscape, so that markup characters in a
// message are shown as text instead of changing the page.
std::string entriesPage(const std::vector<LogEntry>& entries) {
  std::string out(kHead);
  out += kEntriesHeader;
  for (const LogEntry& e : entries) {
    out += "  <div class=\"card\"><div class=\"time\">";
    out += HTMLEscape(e.Time);
    out += "</div><div class=\"level\"><span class=\"badge";
    // The level is used twice: here only to choose a fixed class, below as the escaped label, so
    // an unknown level is still readable.
    out += badgeClass(e.Level);
    out += "\">";
    out += HTMLEscape(e.Level);
    out += "</span></div><div class=\"message\">";
    out += HTMLEscape(e.Msg);
    out += "</div></div>\n";
  }
  out += kEntriesTail;
  return out;
}

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The JSON objects of the file in order; lines that are not JSON objects are skipped. Returns nothing when
// the file cannot be opened.
std::optional<std::vector<LogEntry>> readEntries(const std::string& path) {
  // The "e" in the mode sets close-on-exec, so a child process that runs another program does not
  // inherit the file.
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rbe"));
  if (!f) return std::nullopt;
  std::vector<LogEntry> entries;
  std::string line;
  // At the end of the file the loop still runs once if line holds text, so a last line without a
  // newline is not lost. With a final newline, line is empty at that point and the loop ends here.
  for (int c; (c = std::getc(f.get())) != EOF || !line.empty();) {
    if (c != EOF && c != '\n') {
      line.push_back(static_cast<char>(c));
      // A line of exactly 65,536 characters passes; one more ends the reading. Entries gathered
      // before it are still returned, while that line and everything after it are left out.
      if (line.size() > kMaxLine) break;  // too long: reading ends here
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A new entry for each line, so values from a line that failed to bind cannot leak into the
    // next.
    LogEntry e;
    // Only objects make entries (a null would bind as an empty one).
    bool ok = platform::text::TrimLeftSpace(line).starts_with('{') &&
              platform::json::Bind(line, [&](platform::json::Binder& b) {
                b.Field("level", &e.Level).Field("msg", &e.Msg).Field("time", &e.Time);
              }).has_value();
    if (ok) entries.push_back(std::move(e));
    line.clear();
    if (c == EOF) break;
  }
  return entries;
}

}  // namespace

platform::http::Response HandleErrorLogs() {
  const std::string folder = tracelog::TraceFolder();
  // Without a trace folder the bare file name is used, relative to the working directory; adding
  // the slash regardless would point at the root directory.
  auto entries = readEntries((folder.empty() ? std::string() : folder + "/") + std::string(tracelog::kErrorLogFile));
  // Both outcomes answer 200, so a log that cannot be opened appears to the reader as "No errors".
  if (!entries) return platform::http::HTML(200, std::string(kHead) + std::string(kEmptyBody));
  return platform::http::HTML(200, entriesPage(*entries));
}

}  // namespace vaxo::rlog::westore
