// The metric value: one reading as it travels through the server, a point in time together with a
// number, a Boolean, a text or a latitude/longitude pair.
//
// The data cache keeps its rings of recent values as Metrics, the storage adapter writes and returns
// them, the interval calculations consume them and the rules engine receives them. The type also holds
// the parsers that turn the texts of devices, stored files and requests into values and times, and the
// text forms in which values and times are written out.
//
// A Metric is a plain value: copy it freely between threads; it holds no lock, so one object must not be
// changed by one thread while another reads it.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"

namespace vaxo::metric {

// The value of a position metric, in degrees. No range is checked anywhere.
struct LatLon {
  double lat = 0;
  double lon = 0;

  // "[%f,%f]": both coordinates with six decimals, no spaces, e.g. [52.520000,13.405000].
  std::string String() const;

  bool operator==(const LatLon&) const = default;
};

// What a Metric holds: nothing, a number, a Boolean, a text, a position, or any other dynamic value
// (an integer, say), which is kept unchanged but is none of the kinds the Metric knows.
// Keep the alternatives normalised (see Normalize): a base::Value alternative never holds null, a float,
// a Boolean or a text.
using Any = std::variant<std::monostate, double, bool, std::string, LatLon, platform::base::Value>;

// `v` with a dynamic value of a known kind moved to its own alternative: a base::Value holding null
// becomes empty, a float a number, a Boolean a Boolean and a text a text.
Any Normalize(Any v);

// How ToValue writes a position.
enum class PositionForm {
  kList,  // the list [lat, lon] of two floats, the form messages carry a position in
  kText,  // its text LatLon::String(), "[52.520000,13.405000]"
};

// `v` as a dynamic value, the one conversion from a sample value to the form messages, expressions,
// conditions and JSON answers use: nothing becomes null, a position a list or a text (`position`), every
// other kind itself.
platform::base::Value ToValue(const Any& v, PositionForm position = PositionForm::kList);

// The default text ("%v") of a value: a number in its shortest round-trip form (1e+06, 2.5e-05), a
// Boolean as true/false, a text unchanged, a position as both numbers in that shortest form in braces
// separated by one blank ("{52.52 13.405}"), nothing as "<nil>", any other value as its default text.
std::string FormatAny(const Any& v);

// The kind name ("%T") of a value: "float64", "bool", "string", "metric.LatLon", "nil", or the name of
// the dynamic value's kind ("int64", ...).
std::string TypeNameOf(const Any& v);

// Kind codes returned by Metric::Type().
enum MetricType : int {
  kTypeNil = 0,  // empty, or a kind the Metric does not know
  kTypeNum = 1,
  kTypeBool = 2,
  kTypeString = 3,
  kTypeLatLon = 4,
};

class Metric {
 public:
  // A Metric with the zero time and no value.
  Metric() = default;

  // ---- Setters (each returns *this, so calls chain) ----------------------------------------------------

  Metric& SetTime(platform::base::Time t) {
    t_ = t;
    return *this;
  }
  // Stores the value unchanged (normalised, see Normalize). A const char* is a text.
  Metric& SetVal(Any v);
  Metric& SetVal(const char* s);
  Metric& SetValLatLon(LatLon p);
  Metric& SetValLatLonPair(double lat, double lon) { return SetValLatLon(LatLon{lat, lon}); }

  // ---- Value parsers -------------------------------------------------------------------------------------
  // Each replaces the value. On failure the value becomes the zero of the kind parsed (0, false or
  // (0, 0)) and the error of the conversion is returned unchanged.

  // The whole text as a float, in the system's full float syntax (platform/text ParseFloat): no white
  // space around it; beyond the float range is a range error.
  platform::base::Status ParseValNum(std::string_view s);
  // Exactly one of the twelve Boolean words ("1", "t", "T", "TRUE", "true", "True" and their false
  // counterparts).
  platform::base::Status ParseValBool(std::string_view s);
  // "[lat,lon]" after trimming white space at both ends; spaces or tabs may precede each number, none
  // may stand before the comma or the closing bracket; text after the closing bracket is ignored.
  platform::base::Status ParseValLatLon(std::string_view s);

  // ---- Time parsers --------------------------------------------------------------------------------------
  // Each replaces the time only on success; on failure the time is unchanged and the parser's error is
  // returned.

  // 2024-05-01T13:45:07+02:00, optional fraction, hour of one or two digits; Z refused. Keeps the offset.
  platform::base::Status ParseTimeISO8601(std::string_view s);
  // 2024-05-01T13:45:07.123+0200 or 2024-05-01T13:45:07.123Z: exactly three fraction digits.
  platform::base::Status ParseTimeISO8601Deprecated(std::string_view s);
  // A signed decimal count of milliseconds since 1970, shown in the local zone.
  platform::base::Status ParseTimeUnixMilli(std::string_view s);
  // ParseTimeUnixMilli for a text without "-", else ParseTimeISO8601 (so a negative count fails).
  platform::base::Status ParseTimeStamp(std::string_view s);

  // ---- Readers -------------------------------------------------------------------------------------------

  // The time as stored, zone included; the same instant in UTC.
  const platform::base::Time& Time() const { return t_; }
  platform::base::Time TimeAsUTC() const { return t_.UTC(); }
  // The time in its own zone as 2024-05-01T13:45:07+02:00 (whole seconds; UTC ends in +00:00, never Z).
  std::string TimeAsISO8601() const;

  // The value and true when it is of that kind; else the kind's zero value and false. No conversion.
  std::pair<double, bool> AsNum() const;
  std::pair<bool, bool> AsBool() const;
  std::pair<std::string, bool> AsString() const;
  std::pair<LatLon, bool> AsLatLon() const;
  // lat, lon and whether the value is a position.
  std::tuple<double, double, bool> AsLatLonPair() const;

  bool IsNum() const { return std::holds_alternative<double>(v_); }
  bool IsBool() const { return std::holds_alternative<bool>(v_); }
  bool IsString() const { return std::holds_alternative<std::string>(v_); }
  bool IsLatLon() const { return std::holds_alternative<LatLon>(v_); }
  // True when the Metric holds no value at all.
  bool IsEmpty() const { return std::holds_alternative<std::monostate>(v_); }

  // The value itself.
  const Any& AsInterface() const { return v_; }
  const Any& Data() const { return v_; }

  // The kind code (MetricType) and its name: "number", "bool", "string", "latlon", else "nil" ("int64"
  // for a signed 64-bit integer, which has code 0).
  int Type() const;
  std::string TypeAsString() const;

  // A multi-line text for diagnostics: two rule lines of 42 hyphens around "Time: <TimeAsISO8601>" and
  // "Value: <FormatAny>", each line starting with a tab.
  std::string String() const;

  // Always succeeds.
  platform::base::Status Validate() const { return {}; }

 private:
  platform::base::Time t_;
  Any v_;
};

}  // namespace vaxo::metric
