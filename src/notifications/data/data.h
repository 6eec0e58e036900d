// What the notification block stores in its send queues, and the file names of the test clients.
//
// Every queued element's value is one Notification as JSON ("ToList", "Payload", "TriggerName",
// "ReportData", in that order). E-mail elements are written without HTML escaping and end with a newline;
// SMS elements escape "<", ">" and "&" and have no newline. Decode reads both.
//
// Thread safety: plain functions on values.
#pragma once

#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"

namespace vaxo::notifications::data {

struct Notification {
  std::vector<std::string> ToList;  // recipients, never empty when queued
  std::string Payload;              // the command's Content
  std::string TriggerName;
  std::string ReportData;           // always empty in SMS elements
};

// The e-mail queue's form (no HTML escaping, trailing newline).
std::string EncodeEmail(const Notification& n);
// The SMS queue's form (HTML characters escaped, no newline).
std::string EncodeSMS(const Notification& n);

// Reads either form; fails on text that is not a JSON object of that shape.
platform::base::Result<Notification> Decode(std::string_view text);

// The test clients' file name for `subject` at `when` (local time): the text between the last two
// single quotes, blanks made "_", then the time as 2006_01_02_15_04_05, then `ext` (".html", ".txt").
// No quoted part: the time alone. A "/" or "\" in the quoted part becomes "_", so the name never leaves
// its folder.
std::string TestFileName(std::string_view subject, const platform::base::Time& when, std::string_view ext);

// Opens the test clients' file `TestFileName(subject, now, ext)` for reading and writing (created when
// missing, emptied when present) in <app_dir>/NotifyLogs, which is made with mode 0755 when missing (the
// application directory itself when it cannot be). A failure to open is traced; the stream is then
// failed and later writes fail. Prints "Mail file : <path>" on standard output. Returns the path.
std::string OpenTestFile(const std::string& app_dir, std::string_view subject, std::string_view ext, std::fstream* f);

// "%v" of a list of texts: its items separated by single blanks inside square brackets.
std::string ListText(const std::vector<std::string>& list);

}  // namespace vaxo::notifications::data
