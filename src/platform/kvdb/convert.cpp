/*
 * Turns Docs back into C++ values and holds the conversions too large for the header. The
 * templates in convert.h widen a field to int64, uint64 or double and leave the kind and range
 * checks to the workers here, which name the target type in their errors. Bytes that arrive as
 * text pass through the base64 decoder, and times through timefmt. The dynamic Value is converted
 * recursively in both directions. Nothing here keeps state between calls.
 */
#include "platform/kvdb/convert.h"

#include <fmt/format.h>

#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::kvdb {

using base::Fail;
using base::Ok;

namespace internal {

Status WrongType(const Doc& d, std::string_view type_name) {
  return Fail(fmt::format("cannot decode {} into {}", d.TypeName(), type_name));
}

// Null returns Ok without writing *out, so a caller must test IsNull before it uses the result, as
// Convert<T>::From does; otherwise its initial 0 would overwrite the field. Both integer kinds of
// Doc are accepted, since the kind tells how a number was held and not which field it belongs to.
Status IntFrom(const Doc& d, int64_t min, int64_t max, std::string_view type_name, int64_t* out) {
  if (d.IsNull()) return Ok();
  if (const int64_t* i = d.IfInt()) {
    if (*i < min || *i > max) return Fail(fmt::format("number {} out of range for {}", *i, type_name));
    *out = *i;
    return Ok();
  }
  if (const uint64_t* u = d.IfUint()) {
    // Testing max < 0 first keeps the cast honest: a negative max would turn into a huge unsigned
    // limit. No check against min is made for an unsigned number; the callers in convert.h pass a
    // min of at most 0.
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
    // The sign is tested before the cast, because -1 as uint64_t would be 18446744073709551615 and
    // would pass for a uint64 field.
    if (*i < 0 || static_cast<uint64_t>(*i) > max) {
      return Fail(fmt::format("number {} out of range for {}", *i, type_name));
    }
    *out = static_cast<uint64_t>(*i);
    return Ok();
  }
  return WrongType(d, type_name);
}

// Integers are accepted for a float field. Beyond 2^53 they may be rounded: 9007199254740993
// becomes 9007199254740992.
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

// Accepts raw bytes as they are and text as base64. Decoding goes into a temporary, so text that
// is not valid base64 leaves *out untouched.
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

constexpr std::string_view kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

}  // namespace

std::string Base64Encode(const base::Bytes& b) {
  std::string out;
  // Rounds up to whole groups of four characters: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < b.size(); i += 3) {
    uint32_t v = (uint32_t{b[i]} << 16) | (uint32_t{b[i + 1]} << 8) | b[i + 2];
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte is left over. For 'f' (0x66) v is 0x660000, whose top two groups of six bits are 25
  // and 32, giving "Zg" and then "==".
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

// Reads groups of four characters into 24 bits and returns an error at the first character that
// does not belong. Empty text gives empty bytes.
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
        // Padding shifts in six zero bits, so the real bytes stay at the same places in v as in a
        // full group.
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
    // Each padding character drops one byte: "Zg==" yields only 'f', "Zm8=" yields "fo".
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

Doc Convert<base::Time>::To(const base::Time& v) {
  return Doc::String(timefmt::Format(v, timefmt::kRFC3339Nano));
}

Status Convert<base::Time>::From(const Doc& d, base::Time* out) {
  if (d.IsNull()) return Ok();
  const std::string* s = d.IfString();
  if (s == nullptr) return internal::WrongType(d, "time");
  // The layout here names no fraction although To writes one; Parse takes it all the same, as the
  // round trip of a time with 1 ns in the TimeField test shows.
  auto t = timefmt::Parse(timefmt::kRFC3339, *s);
  if (!t) return Fail(t.error());
  *out = *t;
  return Ok();
}

// Times become text and durations integers, so From gives them back as a string and an int64 and
// not as their first kind.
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
      return Doc::String(timefmt::Format(v.AsTime(), timefmt::kRFC3339Nano));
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
    // A null replaces the target with a default Value, whereas the typed conversions above leave
    // theirs alone.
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
      // Numbers that fit become int64 whichever way the codec read them, so 7 has one kind in a
      // Value. Only those above 9223372036854775807 stay unsigned.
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
      // Collected in a local list and assigned last, so *out never holds half a list.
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
        // A Doc object may repeat a key; the later member wins here, so {k: "x", k: 1} becomes {k:
        // 1}.
        map[k] = std::move(item);
      }
      *out = base::Value(std::move(map));
      break;
    }
  }
  return Ok();
}

}  // namespace vaxo::platform::kvdb
