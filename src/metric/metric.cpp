/*
 * Holds a metric's value as a variant and converts it to and from text and dynamic values. SetVal
 * first turns dynamic scalars into the plain alternatives, which the As methods depend on, as they
 * look at the held alternative and convert nothing. The ParseVal methods store a zero value of
 * their type when the text is bad, whereas the ParseTime methods leave the old time in place.
 */
#include "metric/metric.h"

#include <fmt/format.h>

#include <type_traits>

#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::metric {

namespace base = platform::base;
namespace text = platform::text;
namespace timefmt = platform::timefmt;
using base::Status;

namespace {

// Reads the position text "[lat,lon]" (already trimmed) the way a formatted scan of "[%f,%f]" does:
// literal characters must match exactly, blanks and tabs may stand only where a number starts, and the
// number is the longest run of characters that can belong to a float, read strictly afterwards.
class PositionScanner {
 public:
  // Keeps a view, not a copy, so the text must outlive the scanner.
  explicit PositionScanner(std::string_view s) : s_(s) {}

  // The position moves on only after a match, and running out of text is reported apart from a
  // wrong character.
  Status Literal(char c) {
    if (pos_ >= s_.size()) return base::Fail("unexpected EOF");
    if (s_[pos_] != c) return base::Fail("input does not match format");
    ++pos_;
    return base::Ok();
  }

  // Takes the whole run first and lets ParseFloat judge it, so "1.5x" is refused as one bad number
  // and not read as 1.5 with a rest.
  base::Result<double> Number() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t')) ++pos_;
    size_t start = pos_;
    while (pos_ < s_.size() && IsFloatChar(s_[pos_])) ++pos_;
    if (pos_ == start) return base::Fail(pos_ >= s_.size() ? "unexpected EOF" : "expected number");
    return text::ParseFloat(s_.substr(start, pos_ - start));
  }

 private:
  // Digits, letters (exponents, hexadecimal digits, inf and nan), point and signs. Stops at the comma,
  // the closing bracket and white space.
  static bool IsFloatChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' ||
           c == '+' || c == '-' || c == '_';
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

std::string LatLon::String() const {
  return fmt::format("[{},{}]", text::FormatFixed(lat, 6), text::FormatFixed(lon, 6));
}

// Unwraps null, float, bool and string, so that a dynamic 1.5 and a plain double are held alike
// and AsNum finds both. Other dynamic values, such as lists, stay wrapped.
Any Normalize(Any v) {
  auto* dyn = std::get_if<base::Value>(&v);
  if (dyn == nullptr) return v;
  if (dyn->IsNull()) return std::monostate{};
  if (auto f = dyn->IfFloat()) return *f;
  if (auto b = dyn->IfBool()) return *b;
  if (auto s = dyn->IfString()) return *s;
  return v;
}

// The position argument matters for a LatLon alone: kText gives its bracketed text, otherwise it
// becomes a list of latitude and longitude.
base::Value ToValue(const Any& v, PositionForm position) {
  return std::visit(
      [position](const auto& x) -> base::Value {
        using T = std::decay_t<decltype(x)>;
        // These tests must be if constexpr, since x.lat and x.String() would not compile for a
        // double or a bool.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return base::Value();
        } else if constexpr (std::is_same_v<T, LatLon>) {
          if (position == PositionForm::kText) return base::Value(x.String());
          return base::Value(base::ValueList{base::Value(x.lat), base::Value(x.lon)});
        } else {
          return base::Value(x);
        }
      },
      v);
}

std::string FormatAny(const Any& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return "<nil>"; }
    std::string operator()(double f) const { return text::FormatFloat(f); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const LatLon& p) const {
      // Doubled braces are fmt's escape for a literal one, so a position prints as "{lat lon}"
      // here, unlike the "[lat,lon]" of String().
      return fmt::format("{{{} {}}}", text::FormatFloat(p.lat), text::FormatFloat(p.lon));
    }
    std::string operator()(const base::Value& d) const { return text::FormatValue(d); }
  };
  return std::visit(Visitor{}, v);
}

// These names differ from those of TypeAsString: a double is "float64" here and "number" there.
std::string TypeNameOf(const Any& v) {
  struct Visitor {
    std::string operator()(std::monostate) const { return std::string(text::TypeName(base::Value())); }
    std::string operator()(double) const { return "float64"; }
    std::string operator()(bool) const { return "bool"; }
    std::string operator()(const std::string&) const { return "string"; }
    std::string operator()(const LatLon&) const { return "metric.LatLon"; }
    std::string operator()(const base::Value& d) const { return std::string(text::TypeName(d)); }
  };
  return std::visit(Visitor{}, v);
}

// Out of line: inlined into callers, the variant assignment trips a false "may be used uninitialized"
// warning of g++ 12.
Metric& Metric::SetVal(Any v) {
  v_ = Normalize(std::move(v));
  return *this;
}

// Builds a std::string first so the text is held as a string. The pointer must not be null.
Metric& Metric::SetVal(const char* s) { return SetVal(Any(std::string(s))); }

Metric& Metric::SetValLatLon(LatLon p) {
  v_ = p;
  return *this;
}

Status Metric::ParseValNum(std::string_view s) {
  auto f = text::ParseFloat(s);
  // Set on failure too, so after bad text AsNum returns 0 with true; only the returned status
  // tells of the error.
  v_ = f ? *f : 0.0;
  if (!f) return base::Fail(f.error());
  return base::Ok();
}

Status Metric::ParseValBool(std::string_view s) {
  auto b = text::ParseBool(s);
  v_ = b ? *b : false;
  if (!b) return base::Fail(b.error());
  return base::Ok();
}

Status Metric::ParseValLatLon(std::string_view s) {
  // Zeroed before scanning, so each early return below leaves a zero position and not the previous
  // value or half of a new one.
  v_ = LatLon{};
  PositionScanner scan(text::TrimSpace(s));
  // Traced for " [1.5, -2] ": trimming removes the outer blanks, Number reads 1.5, the comma
  // matches, Number skips the blank and reads -2, and the bracket closes. "[1.5 ,2]" fails,
  // because a blank stands where the comma must be.
  if (auto st = scan.Literal('['); !st) return st;
  auto lat = scan.Number();
  if (!lat) return base::Fail(lat.error());
  if (auto st = scan.Literal(','); !st) return st;
  auto lon = scan.Number();
  if (!lon) return base::Fail(lon.error());
  if (auto st = scan.Literal(']'); !st) return st;
  v_ = LatLon{*lat, *lon};
  return base::Ok();
}

namespace {

// Writes the time only after a successful parse, so a metric keeps its earlier timestamp when the
// text is bad.
Status SetParsed(base::Time* t, base::Result<base::Time> parsed) {
  if (!parsed) return base::Fail(parsed.error());
  *t = *parsed;
  return base::Ok();
}

}  // namespace

Status Metric::ParseTimeISO8601(std::string_view s) { return SetParsed(&t_, timefmt::ParseISO8601(s)); }

Status Metric::ParseTimeISO8601Deprecated(std::string_view s) {
  return SetParsed(&t_, timefmt::ParseISO8601Millis(s));
}

Status Metric::ParseTimeUnixMilli(std::string_view s) { return SetParsed(&t_, timefmt::ParseUnixMilli(s)); }

Status Metric::ParseTimeStamp(std::string_view s) { return SetParsed(&t_, timefmt::ParseStamp(s)); }

std::string Metric::TimeAsISO8601() const { return timefmt::Format(t_, timefmt::kOffsetColonTime); }

// The flag tells a held 0 from a value that is no number. The string "5" gives {0, false}, as
// nothing is parsed here.
std::pair<double, bool> Metric::AsNum() const {
  if (auto f = std::get_if<double>(&v_)) return {*f, true};
  return {0, false};
}

std::pair<bool, bool> Metric::AsBool() const {
  if (auto b = std::get_if<bool>(&v_)) return {*b, true};
  return {false, false};
}

std::pair<std::string, bool> Metric::AsString() const {
  if (auto s = std::get_if<std::string>(&v_)) return {*s, true};
  return {std::string(), false};
}

std::pair<LatLon, bool> Metric::AsLatLon() const {
  if (auto p = std::get_if<LatLon>(&v_)) return {*p, true};
  return {LatLon{}, false};
}

std::tuple<double, double, bool> Metric::AsLatLonPair() const {
  auto [p, ok] = AsLatLon();
  return {p.lat, p.lon, ok};
}

int Metric::Type() const {
  if (IsNum()) return kTypeNum;
  if (IsBool()) return kTypeBool;
  if (IsString()) return kTypeString;
  if (IsLatLon()) return kTypeLatLon;
  // Reached by an empty value and also by a dynamic one that is none of the four types, so
  // kTypeNil does not prove that nothing is held.
  return kTypeNil;
}

std::string Metric::TypeAsString() const {
  switch (Type()) {
    case kTypeNum:
      return "number";
    case kTypeBool:
      return "bool";
    case kTypeString:
      return "string";
    case kTypeLatLon:
      return "latlon";
    default:
      break;
  }
  // Separates a dynamic integer from the other values that Type() calls nil; a dynamic list still
  // ends as "nil".
  if (auto d = std::get_if<base::Value>(&v_); d != nullptr && d->IsInt()) return "int64";
  return "nil";
}

std::string Metric::String() const {
  constexpr std::string_view kRule = "------------------------------------------";
  // The value goes through FormatAny, so an empty one prints as "<nil>".
  return fmt::format("\n\t{}\n\tTime: {}\n\tValue: {}\n\t{}\n\t", kRule, TimeAsISO8601(), FormatAny(v_), kRule);
}

}  // namespace vaxo::metric
