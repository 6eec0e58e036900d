#include "platform/kvdb/convert.h"

#include <array>
#include <cstdio>

#include <fmt/format.h>

namespace vaxo::platform::kvdb {

using base::Fail;
using base::Ok;

namespace internal {

Status WrongType(const Doc& d, std::string_view type_name) {
  return Fail(fmt::format("cannot decode {} into {}", d.TypeName(), type_name));
}

Status IntFrom(const Doc& d, int64_t min, int64_t max, std::string_view type_name, int64_t* out) {
  if (d.IsNull()) return Ok();
  if (const int64_t* i = d.IfInt()) {
    if (*i < min || *i > max) return Fail(fmt::format("number {} out of range for {}", *i, type_name));
    *out = *i;
    return Ok();
  }
  if (const uint64_t* u = d.IfUint()) {
    if (max < 0 || *u > static_cast<uint64_t>(max)) {
      return Fail(fmt::format("number {} out of range for {}", *u, type_name));
    }
    *out = static_cast<int64_t>(*u);
    return Ok();
  }
  return WrongType(d, type_name);
}

Status UintFrom(const Doc& d, uint64_t max, std::string_view type_name, uint64_t* out) {
  if (d.IsNull()) return Ok();
  if (const uint64_t* u = d.IfUint()) {
    if (*u > max) return Fail(fmt::format("number {} out of range for {}", *u, type_name));
    *out = *u;
    return Ok();
  }
  if (const int64_t* i = d.IfInt()) {
    if (*i < 0 || static_cast<uint64_t>(*i) > max) {
      return Fail(fmt::format("number {} out of range for {}", *i, type_name));
    }
    *out = static_cast<uint64_t>(*i);
    return Ok();
  }
  return WrongType(d, type_name);
}

Status FloatFrom(const Doc& d, double* out) {
  if (d.IsNull()) return Ok();
  if (const double* f = d.IfFloat()) {
    *out = *f;
  } else if (const int64_t* i = d.IfInt()) {
    *out = static_cast<double>(*i);
  } else if (const uint64_t* u = d.IfUint()) {
    *out = static_cast<double>(*u);
  } else {
    return WrongType(d, "float64");
  }
  return Ok();
}

Status BoolFrom(const Doc& d, bool* out) {
  if (d.IsNull()) return Ok();
  const bool* b = d.IfBool();
  if (b == nullptr) return WrongType(d, "bool");
  *out = *b;
  return Ok();
}

Status StringFrom(const Doc& d, std::string* out) {
  if (d.IsNull()) return Ok();
  const std::string* s = d.IfString();
  if (s == nullptr) return WrongType(d, "string");
  *out = *s;
  return Ok();
}

Status BytesFrom(const Doc& d, base::Bytes* out) {
  if (d.IsNull()) return Ok();
  if (const auto* b = d.IfBytes()) {
    *out = *b;
    return Ok();
  }
  if (const std::string* s = d.IfString()) {
    auto decoded = Base64Decode(*s);
    if (!decoded) return Fail(decoded.error());
    *out = std::move(*decoded);
    return Ok();
  }
  return WrongType(d, "bytes");
}

}  // namespace internal

namespace {

int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0); }

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian calendar, 64-bit throughout).
void civilFromDays(int64_t z, int64_t* y, int* m, int* d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  *d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  *m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  *y = yoe + era * 400 + (*m <= 2 ? 1 : 0);
}

int64_t daysFromCivil(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysIn(int64_t y, int m) {
  static constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[static_cast<size_t>(m - 1)];
}

// Reads exactly n digits at *p.
bool digits(std::string_view s, size_t* p, size_t n, int64_t* out) {
  if (*p + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[*p + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *p += n;
  *out = v;
  return true;
}

bool expect(std::string_view s, size_t* p, char c) {
  if (*p >= s.size() || s[*p] != c) return false;
  ++*p;
  return true;
}

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string FormatTime(const base::Time& t) {
  const int64_t local = t.UnixSec() + t.Offset();
  const int64_t days = floorDiv(local, 86400);
  const int64_t secs = local - days * 86400;
  int64_t year = 0;
  int month = 0, day = 0;
  civilFromDays(days, &year, &month, &day);
  std::string out = year < 0 ? fmt::format("-{:04}", -year) : fmt::format("{:04}", year);
  out += fmt::format("-{:02}-{:02}T{:02}:{:02}:{:02}", month, day, secs / 3600, secs / 60 % 60, secs % 60);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (t.Offset() == 0) {
    out += "Z";
  } else {
    int32_t off = t.Offset();
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

Result<base::Time> ParseTime(std::string_view s) {
  auto bad = [&]() { return Fail(fmt::format("cannot parse {:?} as a time", std::string(s))); };
  size_t p = 0;
  bool negative = false;
  if (p < s.size() && (s[p] == '-' || s[p] == '+')) negative = s[p++] == '-';
  size_t start = p;
  while (p < s.size() && s[p] >= '0' && s[p] <= '9') ++p;
  if (p - start < 4 || p - start > 12) return bad();
  int64_t year = 0;
  for (size_t i = start; i < p; ++i) year = year * 10 + (s[i] - '0');
  if (negative) year = -year;
  int64_t mon = 0, day = 0, hh = 0, mm = 0, ss = 0;
  if (!expect(s, &p, '-') || !digits(s, &p, 2, &mon) || !expect(s, &p, '-') || !digits(s, &p, 2, &day) ||
      !(expect(s, &p, 'T') || expect(s, &p, 't')) || !digits(s, &p, 2, &hh) || !expect(s, &p, ':') ||
      !digits(s, &p, 2, &mm) || !expect(s, &p, ':') || !digits(s, &p, 2, &ss)) {
    return bad();
  }
  if (mon < 1 || mon > 12 || day < 1 || day > daysIn(year, static_cast<int>(mon)) || hh > 23 || mm > 59 ||
      ss > 59) {
    return bad();
  }
  int64_t nsec = 0;
  if (p < s.size() && (s[p] == '.' || s[p] == ',')) {
    ++p;
    size_t n = 0;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      if (n < 9) nsec += (s[p] - '0') * scale;
      scale /= 10;
      ++n;
      ++p;
    }
    if (n == 0) return bad();
  }
  int64_t offset = 0;
  bool utc = false;
  if (expect(s, &p, 'Z') || expect(s, &p, 'z')) {
    utc = true;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    const int64_t sign = s[p++] == '-' ? -1 : 1;
    int64_t oh = 0, om = 0;
    if (!digits(s, &p, 2, &oh) || !expect(s, &p, ':') || !digits(s, &p, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  const int64_t local = daysFromCivil(year, static_cast<int>(mon), static_cast<int>(day)) * 86400 +
                        hh * 3600 + mm * 60 + ss;
  base::Time t = base::Time::Unix(local - offset, nsec);
  if (utc) return t;
  // An offset that is the local zone's at that instant reads back as local time, with its zone name.
  base::Time local_t = t.Local();
  if (local_t.Offset() == offset) return local_t;
  return t.InZone(static_cast<int32_t>(offset), "");
}

std::string Base64Encode(const base::Bytes& b) {
  std::string out;
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  if (i + 1 == b.size()) {
    uint32_t v = uint32_t{b[i]} << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == b.size()) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<base::Bytes> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Fail("illegal base64 data: length is not a multiple of 4");
  base::Bytes out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      // Padding is allowed only in the last one or two places of the last group.
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++pad;
        v <<= 6;
        continue;
      }
      const size_t pos = kB64.find(c);
      if (pos == std::string_view::npos || pad > 0) {
        return Fail(fmt::format("illegal base64 data at input byte {}", i + j));
      }
      v = (v << 6) | static_cast<uint32_t>(pos);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

Status Convert<base::Time>::From(const Doc& d, base::Time* out) {
  if (d.IsNull()) return Ok();
  const std::string* s = d.IfString();
  if (s == nullptr) return internal::WrongType(d, "time");
  auto t = ParseTime(*s);
  if (!t) return Fail(t.error());
  *out = *t;
  return Ok();
}

Doc Convert<base::Value>::To(const base::Value& v) {
  using base::Kind;
  switch (v.kind()) {
    case Kind::Null:
      return Doc();
    case Kind::Bool:
      return Doc::Bool(v.AsBool());
    case Kind::Int:
      return Doc::Int(v.AsInt());
    case Kind::Uint:
      return Doc::Uint(v.AsUint());
    case Kind::Float:
      return Doc::Float(v.AsFloat());
    case Kind::String:
      return Doc::String(v.AsString());
    case Kind::Bytes:
      return Doc::Blob(*v.IfBytes());
    case Kind::Time:
      return Doc::String(FormatTime(v.AsTime()));
    case Kind::Duration:
      return Doc::Int(v.AsDuration().ns);
    case Kind::List: {
      Doc::Array a;
      for (const auto& e : *v.IfList()) a.push_back(To(e));
      return Doc::List(std::move(a));
    }
    case Kind::Map: {
      Doc::Object o;
      for (const auto& [k, e] : *v.IfMap()) o.emplace_back(k, To(e));
      return Doc::Obj(std::move(o));
    }
  }
  return Doc();
}

Status Convert<base::Value>::From(const Doc& d, base::Value* out) {
  switch (d.type()) {
    case Doc::Type::Null:
      *out = base::Value();
      break;
    case Doc::Type::Bool:
      *out = base::Value(*d.IfBool());
      break;
    case Doc::Type::Int:
      *out = base::Value(*d.IfInt());
      break;
    case Doc::Type::Uint: {
      const uint64_t u = *d.IfUint();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        *out = base::Value(static_cast<int64_t>(u));
      } else {
        *out = base::Value(u);
      }
      break;
    }
    case Doc::Type::Float:
      *out = base::Value(*d.IfFloat());
      break;
    case Doc::Type::String:
      *out = base::Value(*d.IfString());
      break;
    case Doc::Type::Bytes:
      *out = base::Value(*d.IfBytes());
      break;
    case Doc::Type::Array: {
      base::ValueList list;
      list.reserve(d.IfArray()->size());
      for (const auto& e : *d.IfArray()) {
        base::Value item;
        if (auto st = From(e, &item); !st) return st;
        list.push_back(std::move(item));
      }
      *out = base::Value(std::move(list));
      break;
    }
    case Doc::Type::Object: {
      base::ValueMap map;
      for (const auto& [k, e] : *d.IfObject()) {
        base::Value item;
        if (auto st = From(e, &item); !st) return st;
        map[k] = std::move(item);
      }
      *out = base::Value(std::move(map));
      break;
    }
  }
  return Ok();
}

}  // namespace vaxo::platform::kvdb
