/*
 * Turns millisecond timestamps into UTC file paths and back, and values into the text of CSV
 * lines. The path builders share one day formatter and one join, so an hour file and the artifacts
 * of its source land under the same day folder, and parseSourceAndHour undoes buildPath after
 * normalising both paths. A line is built at the end of the caller's buffer by appendRecord
 * followed by appendNewline; the header is appended separately and brings its own line feed. No
 * state is kept between calls.
 */
#include "tsmem/internal/disk/layout.h"

#include <charconv>
#include <vector>

#include <fmt/format.h>

#include "platform/csv/csv.h"
#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"
#include "tsmem/internal/disk/record.h"

namespace vaxo::tsmem::internal::disk {

namespace csv = vaxo::platform::csv;
namespace text = vaxo::platform::text;
namespace timefmt = vaxo::platform::timefmt;

namespace {

// Rounds towards minus infinity, where plain division rounds towards zero. For -1 and 3600000 the
// quotient is 0 with a remainder, and the signs differ, so the result is -1. Without this, times
// before 1970 would land in the following hour or day. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// base + "/" + rest, without doubling a slash the base already ends in.
std::string Join(std::string_view base_dir, std::string_view rest) {
  while (base_dir.size() > 1 && base_dir.back() == '/') base_dir.remove_suffix(1);
  std::string out;
  out.reserve(base_dir.size() + 1 + rest.size());
  out.append(base_dir);
  // A base of "/" keeps its one slash and gets no second one. An empty base gets none at all, so
  // the result stays relative.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out.append(rest);
  return out;
}

// Zero padding gives the four-character year that parseSourceAndHour insists on. -1 ms is day -1
// and gives 1969/12/31.
std::string DayPart(int64_t ms) {
  const timefmt::CivilDate d = timefmt::CivilFromDays(FloorDiv(ms, 86400000));
  return fmt::format("{:04d}/{:02d}/{:02d}", d.year, d.month, d.day);
}

// The lexically shortest form of a slash-separated path (no ".", no "x/..", no doubled slashes).
std::string Clean(std::string_view p) {
  // Works on the text alone, without looking at links on disk: "/a/./b//../c" becomes "/a/c".
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view part = p.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." removes the name before it. With no name left it is kept in a relative path, so
      // "../../a" stays as it is, and dropped in a rooted one, as nothing lies above the root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) out.push_back('.');
  return out;
}

std::optional<int64_t> Atoi(std::string_view s) {
  auto v = text::ParseInt(s, 10, 64);
  if (!v) return std::nullopt;
  return *v;
}

void AppendInt(std::string& buf, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and its error code needs no check.
  char tmp[24];
  auto res = std::to_chars(tmp, tmp + sizeof tmp, v);
  buf.append(tmp, res.ptr);
}

}  // namespace

base::Time timestampToTime(int64_t ms) { return base::Time::UnixMilli(ms); }

int64_t hourBoundary(int64_t ms) { return FloorDiv(ms, kHourMillis) * kHourMillis; }

std::string buildDayDir(std::string_view base_dir, int64_t ms) { return Join(base_dir, DayPart(ms)); }

std::string buildPath(std::string_view base_dir, std::string_view source, int64_t ms) {
  // Taking off the start of the day first leaves 0 to 86399999 ms, so the hour is 0 to 23 before
  // 1970 too: -1 ms gives 23.
  const int64_t hour = FloorDiv(ms - FloorDiv(ms, 86400000) * 86400000, kHourMillis);
  return Join(base_dir, fmt::format("{}/{}/{:02d}.csv", DayPart(ms), source, hour));
}

std::string buildArtifactsDir(std::string_view base_dir, std::string_view source, int64_t ms) {
  return Join(base_dir, fmt::format("{}/{}/{}", DayPart(ms), source, kArtifactsDir));
}

std::string artifactFileName(int64_t ms, int seq) {
  return seq > 0 ? fmt::format("{}-{}.bin", ms, seq) : fmt::format("{}.bin", ms);
}

std::string buildArtifactPath(std::string_view base_dir, std::string_view source, int64_t ms, int seq) {
  return Join(buildArtifactsDir(base_dir, source, ms), artifactFileName(ms, seq));
}

std::string buildRelativeArtifactPath(int64_t ms, int seq) {
  // Relative to the source's day folder, where the hour file lies. It names the file of
  // buildArtifactPath when both get the same ms and seq.
  return fmt::format("{}/{}", kArtifactsDir, artifactFileName(ms, seq));
}

std::optional<SourceHour> parseSourceAndHour(std::string_view base_dir, std::string_view path) {
  const std::string base = Clean(base_dir);
  const std::string full = Clean(path);
  std::string_view rel;
  if (base == ".") {
    // A cleaned relative path has no prefix to compare, so an absolute path or one that climbs out
    // is refused here. Clean returns at least ".", which makes front() valid.
    if (full.front() == '/' || full == ".." || full.starts_with("../")) return std::nullopt;
    rel = full;
  } else {
    // The added slash keeps "/data2/x" from passing as a path below "/data".
    const std::string prefix = base == "/" ? base : base + "/";
    if (!full.starts_with(prefix)) return std::nullopt;
    rel = std::string_view(full).substr(prefix.size());
  }

  std::string_view parts[5];
  size_t n = 0;
  size_t i = 0;
  while (true) {
    size_t j = rel.find('/', i);
    // Checked before storing, so a sixth part ends the parse instead of running past the array.
    if (n == 5) return std::nullopt;
    parts[n++] = rel.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  if (n != 5) return std::nullopt;

  auto year = Atoi(parts[0]);
  if (!year || parts[0].size() != 4) return std::nullopt;
  auto month = Atoi(parts[1]);
  if (!month || *month < 1 || *month > 12) return std::nullopt;
  auto day = Atoi(parts[2]);
  if (!day || *day < 1 || *day > 31) return std::nullopt;
  if (parts[3].empty()) return std::nullopt;
  std::string_view file = parts[4];
  if (file.size() <= 3 || !file.ends_with(".csv")) return std::nullopt;
  // The suffix check guarantees at least four characters, so the subtraction cannot wrap. "07.csv"
  // gives 7.
  auto hour = Atoi(file.substr(0, file.size() - 4));
  if (!hour || *hour < 0 || *hour > 23) return std::nullopt;

  // 2024/03/05/b/07.csv gives 1709622000000, the same value hourBoundary returns for a timestamp
  // in that hour.
  const base::Time t = timefmt::DateUTC(*year, *month, *day, *hour, 0, 0, 0);
  return SourceHour{std::string(parts[3]), t.UnixMilliseconds()};
}

void appendHeader(std::string& buf) { buf.append(kHeader); }

void appendNewline(std::string& buf) { buf.push_back('\n'); }

bool needsQuoting(std::string_view s) { return csv::NeedsQuotes(s, csv::Quoting::kSpecial); }

void appendCSVString(std::string& buf, std::string_view s) { csv::AppendField(&buf, s, csv::Quoting::kSpecial); }

void appendFloat64(std::string& buf, double x) { text::AppendFloat(buf, x); }

void appendCSVField(std::string& buf, const base::Value& v) {
  // Null and other kinds add nothing; the commas from appendRecord still hold the column open.
  switch (v.kind()) {
    case base::Kind::Bool: buf.append(v.AsBool() ? "true" : "false"); break;
    case base::Kind::Int: AppendInt(buf, v.AsInt()); break;
    case base::Kind::Float: appendFloat64(buf, v.AsFloat()); break;
    case base::Kind::String: appendCSVString(buf, v.AsString()); break;
    default: break;
  }
}

void appendRecord(std::string& buf, int64_t timestamp, std::string_view source, std::string_view attribute,
                  const base::Value& value, uint8_t data_type, std::string_view semantic_type,
                  std::string_view units, std::string_view metadata) {
  // The order must match kHeader. The type name goes in without quoting, so TypeName must not
  // return text with commas, quotes or line ends.
  AppendInt(buf, timestamp);
  buf.push_back(',');
  appendCSVString(buf, source);
  buf.push_back(',');
  appendCSVString(buf, attribute);
  buf.push_back(',');
  appendCSVField(buf, value);
  buf.push_back(',');
  buf.append(TypeName(data_type));
  buf.push_back(',');
  appendCSVString(buf, semantic_type);
  buf.push_back(',');
  appendCSVString(buf, units);
  buf.push_back(',');
  appendCSVString(buf, metadata);
}

void appendMetadata(std::string& buf, std::span<const std::string_view> pairs) {
  // Refusing odd lengths also keeps pairs[i + 1] in range. Escaping keeps an "&" or "=" inside a
  // key or value apart from the separators: k, 1, m, 2 gives k=1&m=2.
  if (pairs.empty() || pairs.size() % 2 != 0) return;
  for (size_t i = 0; i < pairs.size(); i += 2) {
    if (i > 0) buf.push_back('&');
    buf.append(text::QueryEscape(pairs[i]));
    buf.push_back('=');
    buf.append(text::QueryEscape(pairs[i + 1]));
  }
}

}  // namespace vaxo::tsmem::internal::disk
