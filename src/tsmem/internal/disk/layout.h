// The file tree of the time-series engine and the text of its lines.
//
// Below one base directory, the values of one source and one UTC hour live in
//   <base>/YYYY/MM/DD/<source>/HH.csv
// (".gz" appended once compressed), and large binary values of that source and day in
//   <base>/YYYY/MM/DD/<source>/artifacts/<timestamp in ms>.bin
// Each file starts with the header line and then holds one line per value:
//   timestamp,source,attribute,value,datatype,semantic_type,units,metadata
// with text fields quoted as RFC 4180 asks (only when they hold a comma, a double quote, CR or LF) and
// each line ended by a single line feed. The reader, compression, retention and the data-directory
// browser all rely on these rules.
//
// Pure functions, safe to call from any thread. The append functions add to the end of `buf`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::tsmem::internal::disk {

namespace base = vaxo::platform::base;

inline constexpr int64_t kHourMillis = 3600000;
inline constexpr int64_t kDayMillis = 86400000;
inline constexpr std::string_view kHeader = "timestamp,source,attribute,value,datatype,semantic_type,units,metadata\n";
inline constexpr std::string_view kArtifactsDir = "artifacts";
// The modes of the folders and files of the tree (before the umask).
inline constexpr uint32_t kDirPerm = 0755;
inline constexpr uint32_t kFilePerm = 0644;

// The start of the UTC day that holds `ms`, in milliseconds (before 1970 too).
inline int64_t FloorDay(int64_t ms) {
  int64_t q = ms / kDayMillis;
  if (ms % kDayMillis < 0) --q;
  return q * kDayMillis;
}

// ---- Paths -----------------------------------------------------------------------------------------------

// The UTC time of a millisecond timestamp.
base::Time timestampToTime(int64_t ms);
// The start of the timestamp's UTC hour, in milliseconds (rounded down).
int64_t hourBoundary(int64_t ms);
// The day folder of the timestamp's UTC date: <base>/YYYY/MM/DD.
std::string buildDayDir(std::string_view base_dir, int64_t ms);
// The hour file of the hour that holds the timestamp.
std::string buildPath(std::string_view base_dir, std::string_view source, int64_t ms);
// The source's artifacts folder of the timestamp's day.
std::string buildArtifactsDir(std::string_view base_dir, std::string_view source, int64_t ms);
// The artifact file's name: "<ms>.bin", or "<ms>-<seq>.bin" for seq > 0, which keeps two values stamped
// in the same millisecond apart.
std::string artifactFileName(int64_t ms, int seq = 0);
std::string buildArtifactPath(std::string_view base_dir, std::string_view source, int64_t ms, int seq = 0);
// "artifacts/<file name>", as a record of type binary holds it.
std::string buildRelativeArtifactPath(int64_t ms, int seq = 0);

// The source and hour an hour file belongs to.
struct SourceHour {
  std::string source;
  int64_t hour = 0;  // start of the hour, ms since the epoch, UTC
};
// Reads `path` back: it must lie below `base_dir` as YYYY/MM/DD/<source>/HH.csv exactly (four-character
// year, month 1-12, day 1-31, hour 0-23, a non-empty source). Anything else, including a compressed
// ".csv.gz" file or a path outside the base directory, gives nothing.
std::optional<SourceHour> parseSourceAndHour(std::string_view base_dir, std::string_view path);

// ---- Lines -----------------------------------------------------------------------------------------------

void appendHeader(std::string& buf);
// Fields 1 to 8 of a record line, without the line end.
void appendRecord(std::string& buf, int64_t timestamp, std::string_view source, std::string_view attribute,
                  const base::Value& value, uint8_t data_type, std::string_view semantic_type,
                  std::string_view units, std::string_view metadata);
void appendNewline(std::string& buf);

// Whether a text field must be quoted: it holds a comma, a double quote, a CR or a LF (no other byte,
// and not leading or trailing spaces).
bool needsQuoting(std::string_view s);
// One text field: empty adds nothing; quoted with inner double quotes doubled when needsQuoting.
void appendCSVString(std::string& buf, std::string_view s);
// The value field by the kind of value held: true/false, a decimal integer, appendFloat64, a text field;
// nothing for null or any other kind.
void appendCSVField(std::string& buf, const base::Value& v);
// The file's number form: shortest round-trip decimal, exponent form below 1e-4 and from 1e+06 on
// (1e+06, 1.234567e+06, 1e-05), -0, NaN, +Inf, -Inf.
void appendFloat64(std::string& buf, double x);
// Pairs key=value joined by "&", each escaped as a URL query component; an empty or odd-length list adds
// nothing.
void appendMetadata(std::string& buf, std::span<const std::string_view> pairs);

}  // namespace vaxo::tsmem::internal::disk
