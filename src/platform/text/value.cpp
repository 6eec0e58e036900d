#include "platform/text/value.h"

#include <cstdint>

#include <fmt/format.h>

#include "platform/text/duration.h"
#include "platform/text/number.h"
#include "platform/text/quote.h"

namespace vaxo::platform::text {

namespace {

// Proleptic Gregorian date of a day count since 1970-01-01 (valid far beyond any stored time).
struct Civil {
  int64_t year;
  int month, day;
};

Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

void AppendOffset(std::string& out, int32_t offset) {
  int32_t minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  fmt::format_to(std::back_inserter(out), "{:02}{:02}", minutes / 60, minutes % 60);
}

}  // namespace

std::string FormatTime(const base::Time& t) {
  const int64_t local = t.UnixSec() + t.Offset();
  const int64_t days = FloorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  const Civil c = CivilFromDays(days);
  std::string out;
  out.reserve(48);
  if (c.year < 0) {
    fmt::format_to(std::back_inserter(out), "-{:04}", -c.year);
  } else {
    fmt::format_to(std::back_inserter(out), "{:04}", c.year);
  }
  fmt::format_to(std::back_inserter(out), "-{:02}-{:02} {:02}:{:02}:{:02}", c.month, c.day, secs / 3600,
                 secs / 60 % 60, secs % 60);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += ' ';
  AppendOffset(out, t.Offset());
  out += ' ';
  if (t.ZoneName().empty()) {
    AppendOffset(out, t.Offset());
  } else {
    out += t.ZoneName();
  }
  return out;
}

void AppendValue(std::string& out, const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::Null: out += "<nil>"; return;
    case Kind::Bool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::Int: fmt::format_to(std::back_inserter(out), "{}", v.AsInt()); return;
    case Kind::Uint: fmt::format_to(std::back_inserter(out), "{}", v.AsUint()); return;
    case Kind::Float: AppendFloat(out, v.AsFloat()); return;
    case Kind::String: out += v.AsString(); return;
    case Kind::Bytes: {
      out += '[';
      bool first = true;
      for (uint8_t b : *v.IfBytes()) {
        if (!first) out += ' ';
        first = false;
        fmt::format_to(std::back_inserter(out), "{}", b);
      }
      out += ']';
      return;
    }
    case Kind::Time: out += FormatTime(v.AsTime()); return;
    case Kind::Duration: AppendDuration(out, v.AsDuration()); return;
    case Kind::List: {
      out += '[';
      bool first = true;
      for (const base::Value& item : *v.IfList()) {
        if (!first) out += ' ';
        first = false;
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
    case Kind::Map: {
      out += "map[";
      bool first = true;
      for (const auto& [key, item] : *v.IfMap()) {
        if (!first) out += ' ';
        first = false;
        out += key;
        out += ':';
        AppendValue(out, item);
      }
      out += ']';
      return;
    }
  }
}

std::string FormatValue(const base::Value& v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string QuoteValue(const base::Value& v) {
  if (const std::string* s = v.IfString()) return Quote(*s);
  if (const base::Bytes* b = v.IfBytes()) {
    return Quote(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
  }
  if (const base::ValueList* list = v.IfList()) {
    std::string out = "[";
    bool first = true;
    for (const base::Value& item : *list) {
      if (!first) out += ' ';
      first = false;
      out += QuoteValue(item);
    }
    out += ']';
    return out;
  }
  return FormatValue(v);
}

std::string_view TypeName(const base::Value& v) { return base::KindName(v.kind()); }

}  // namespace vaxo::platform::text
