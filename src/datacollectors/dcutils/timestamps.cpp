/*
 * Reads received values as UTC times by format name, and lists the same names with examples for
 * the web UI. ParseTimestamp asks byName, which sends the Unix names through asFloat and fromUnix
 * and the text names through kTextFormats to parseText. Failure travels as nullopt up to
 * ParseTimestamp, which alone turns it into the fallback. A row added to kTextFormats is both
 * readable and listed, while the Unix names and Custom are coded by hand in byName and in
 * TimestampFormats.
 */
#include "datacollectors/dcutils/timestamps.h"

#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "platform/json/writer.h"
#include "platform/text/number.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dcutils {

namespace http = platform::http;
namespace timefmt = platform::timefmt;
using base::Time;
using base::Value;

namespace {

// The layout that reads each text format.
struct TextFormat {
  std::string_view name;
  std::string_view read_layout;
  std::string_view label;
  std::string_view description;
};

// The row order is the order of the list. The label is what the user sees and may differ from the
// layout that reads: the first row shows a Zulu label but reads by kRFC3339, which takes numeric
// offsets too.
constexpr TextFormat kTextFormats[] = {
    {"RFC3339Zulu", timefmt::kRFC3339, timefmt::kZuluLabel, "RFC3339 with Zulu/UTC suffix"},
    {"RFC3339Numeric", timefmt::kOffsetTime, timefmt::kOffsetTime, "RFC3339 with numeric timezone offset"},
    {"RFC3339Offset", timefmt::kOffsetColonTime, timefmt::kOffsetColonTime, "RFC3339 with extended timezone offset"},
    {"ISO8601", timefmt::kDateTime, timefmt::kDateTime, "Human-readable (Space separator)"},
    {"ISO8601T", timefmt::kDateTimeT, timefmt::kDateTimeT, "ISO 8601 (T separator, no timezone)"},
    {"ISO8601Compact", timefmt::kCompactUTC, timefmt::kCompactUTC, "Compact ISO 8601"},
};

constexpr std::string_view kCustomExampleLayout = "02-Jan-2006";

// The number a Unix format reads: numbers of any kind, numeric text, Booleans as 1 and 0.
std::optional<double> asFloat(const Value& v) {
  switch (v.kind()) {
    case base::Kind::Float:
      return v.AsFloat();
    case base::Kind::Int:
      return static_cast<double>(v.AsInt());
    case base::Kind::Uint:
      return static_cast<double>(v.AsUint());
    case base::Kind::Bool:
      return v.AsBool() ? 1.0 : 0.0;
    case base::Kind::String:
      // Text such as "nan" can come through as a number that is not finite; wholePart refuses it
      // later.
      if (auto f = platform::text::ParseFloat(v.AsString())) return *f;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The whole part of `x` as int64, when it has one in range.
std::optional<int64_t> wholePart(double x) {
  // Casting a NaN or an out-of-range double to int64_t is undefined, so both are ruled out before
  // the cast.
  if (!std::isfinite(x)) return std::nullopt;
  // Cuts toward zero: 1714557600.9 gives 1714557600, and -1.5 gives -1.
  double t = std::trunc(x);
  // 2^63 is exactly representable; anything at or above it (or below -2^63) is out of range.
  if (t >= 9223372036854775808.0 || t < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(t);
}

std::optional<Time> fromUnix(std::string_view format, double x) {
  if (format == "Unix") {
    auto s = wholePart(x);
    if (!s) return std::nullopt;
    return Time::Unix(*s, 0);
  }
  if (format == "UnixMilli") {
    auto ms = wholePart(x);
    if (!ms) return std::nullopt;
    return Time::UnixMilli(*ms);
  }
  // Whatever is not Unix or UnixMilli is read as nanoseconds; byName passes no fourth name.
  // Splitting first keeps each part small: 1.5e9 gives 1 second and 500000000 nanoseconds. A
  // double near 1.7e18 moves in steps of 256, so present-day times are not exact to the
  // nanosecond.
  auto sec = wholePart(x / 1e9);
  auto nsec = wholePart(std::fmod(x, 1e9));
  if (!sec || !nsec) return std::nullopt;
  return Time::Unix(*sec, *nsec);
}

std::optional<Time> parseText(std::string_view layout, std::string_view text) {
  // Text that carries no zone is read as UTC.
  auto t = timefmt::Parse(layout, text, timefmt::DefaultZone::kUTC);
  if (!t) return std::nullopt;
  return *t;
}

std::optional<Time> byName(const Value& value, std::string_view format, std::string_view custom_layout) {
  if (format == "Unix" || format == "UnixMilli" || format == "UnixNano") {
    auto x = asFloat(value);
    if (!x) return std::nullopt;
    return fromUnix(format, *x);
  }
  // Text formats take strings only; a number under such a name gives no time.
  if (!value.IsString()) return std::nullopt;
  for (const TextFormat& f : kTextFormats) {
    if (format == f.name) return parseText(f.read_layout, value.AsString());
  }
  // Custom without a layout counts as an unknown name, which still leaves the caller's offset
  // layouts to try.
  if (format == "Custom" && !custom_layout.empty()) return parseText(custom_layout, value.AsString());
  return std::nullopt;
}

}  // namespace

Time ParseTimestamp(const Value& value, std::string_view format, std::string_view custom_layout, Time fallback) {
  if (value.IsNull()) return fallback;
  std::optional<Time> t = byName(value, format, custom_layout);
  // The second chance is for text alone. "2024-05-01T10:00:00+02:00" under ISO8601 fails there,
  // fails the layout without a colon, then reads as 08:00 UTC.
  if (!t && value.IsString()) {
    t = parseText(timefmt::kOffsetTime, value.AsString());
    if (!t) t = parseText(timefmt::kOffsetColonTime, value.AsString());
  }
  if (!t) return fallback;
  return t->UTC();
}

std::vector<TimestampFormatInfo> TimestampFormats(Time now) {
  const Time utc = now.UTC();
  std::vector<TimestampFormatInfo> rows;
  // Six text rows, three Unix rows and Custom.
  rows.reserve(10);
  for (const TextFormat& f : kTextFormats) {
    std::string_view example_layout = f.name == "RFC3339Zulu" ? timefmt::kRFC3339 : f.read_layout;
    rows.push_back({std::string(f.name), std::string(f.label), std::string(f.description),
                    timefmt::Format(utc, example_layout)});
  }
  rows.push_back({"Unix", "Unix Seconds", "Numeric seconds since 1970", fmt::format("{}", utc.UnixSec())});
  rows.push_back({"UnixMilli", "Unix Milliseconds", "Numeric milliseconds since 1970",
                  fmt::format("{}", utc.UnixMilliseconds())});
  rows.push_back({"UnixNano", "Unix Nanoseconds", "Numeric nanoseconds since 1970",
                  fmt::format("{}", utc.UnixNanoseconds())});
  rows.push_back({"Custom", "Timestamp Layout", "Specify a custom time layout string", std::string(kCustomExampleLayout)});
  return rows;
}

http::Response HandleGetTimestampFormats() {
  std::string body;
  platform::json::Writer w(&body);
  w.BeginArray();
  for (const TimestampFormatInfo& row : TimestampFormats(Time::NowUTC())) {
    w.BeginObject()
        .Member("name", row.name)
        .Member("label", row.label)
        .Member("description", row.description)
        .Member("example", row.example)
        .EndObject();
  }
  w.EndArray();
  (void)w.Finish();  // texts only: cannot fail
  return http::JSONBlob(200, std::move(body));
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.GET("/timestamp/formats", [](http::Request&) { return HandleGetTimestampFormats(); });
}

}  // namespace vaxo::datacollectors::dcutils
