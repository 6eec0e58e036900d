/*
 * Converts notifications to and from the JSON text of the send queues, and names and opens the
 * files of the test clients. Both encoders share one writer, and Decode binds by key, so it reads
 * either result. OpenTestFile picks the folder and takes the name from TestFileName.
 */
#include "notifications/data/data.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::notifications::data {

using platform::base::Fail;
namespace json = platform::json;

namespace {

std::string encode(const Notification& n, bool escape_html) {
  std::string out = "{\"ToList\":";
  if (n.ToList.empty()) {
    out += "[]";
  } else {
    out += '[';
    for (size_t i = 0; i < n.ToList.size(); ++i) {
      if (i > 0) out += ',';
      json::AppendQuoted(&out, n.ToList[i], escape_html);
    }
    out += ']';
  }
  out += ",\"Payload\":";
  json::AppendQuoted(&out, n.Payload, escape_html);
  out += ",\"TriggerName\":";
  json::AppendQuoted(&out, n.TriggerName, escape_html);
  out += ",\"ReportData\":";
  json::AppendQuoted(&out, n.ReportData, escape_html);
  out += '}';
  return out;
}

}  // namespace

std::string EncodeEmail(const Notification& n) { return encode(n, false) + "\n"; }

std::string EncodeSMS(const Notification& n) { return encode(n, true); }

platform::base::Result<Notification> Decode(std::string_view text) {
  Notification n;
  auto st = json::Bind(text, [&](json::Binder& b) {
    b.Field("ToList", &n.ToList)
        .Field("Payload", &n.Payload)
        .Field("TriggerName", &n.TriggerName)
        .Field("ReportData", &n.ReportData);
  });
  if (!st) return Fail(st.error().Text());
  return n;
}

std::string TestFileName(std::string_view subject, const platform::base::Time& when, std::string_view ext) {
  std::string name;
  auto last = subject.rfind('\'');
  // With the sole quote at position 0, last - 1 would wrap around, the second search would find
  // the same quote again, and the text after it would pass for a quoted part.
  if (last != std::string_view::npos && last > 0) {
    auto first = subject.rfind('\'', last - 1);
    if (first != std::string_view::npos) name = std::string(subject.substr(first + 1, last - first - 1));
  }
  // The digits are a layout, not a date: 19:04:09 on 2026-03-05 gives 2026_03_05_19_04_09.
  name += platform::timefmt::Format(when, "2006_01_02_15_04_05");
  // Dots stay, but without separators they are harmless: "../../etc/x" becomes the single name
  // ".._.._etc_x".
  for (char& c : name) {
    if (c == ' ' || c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return name + std::string(ext);
}

std::string OpenTestFile(const std::string& app_dir, std::string_view subject, std::string_view ext, std::fstream* f) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(app_dir) / "NotifyLogs";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    // The second check covers a folder that someone else made in between: mkdir then fails
    // although the folder is there.
    if (::mkdir(dir.c_str(), 0755) != 0 && !fs::is_directory(dir, ec)) dir = fs::path(app_dir);
  }
  fs::path path = dir / TestFileName(subject, platform::base::Time::Now(), ext);
  // The trunc flag also creates a missing file; in and out alone would fail on one.
  f->open(path, std::ios::in | std::ios::out | std::ios::trunc);
  if (!*f) rlog::Trace(7, "notifications.data", "Error in opening file, {}", path.string());
  std::fputs(fmt::format("Mail file : {}", path.string()).c_str(), stdout);
  // The text has no newline, so without the flush it could sit in the buffer.
  std::fflush(stdout);
  return path.string();
}

std::string ListText(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list[i];
  }
  return out + "]";
}

}  // namespace vaxo::notifications::data
