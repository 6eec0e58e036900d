// Conversions between a field's C++ type and a Doc.
//
// Convert<T> has two static functions:
//   Doc To(const T& v);                      the Doc that stores v
//   Status From(const Doc& d, T* out);       fills *out from d; on failure *out may be partly filled
// Provided for bool, every integer type (range checked on the way back), float and double, std::string,
// Bytes (raw bytes; base64 text is accepted too, which is how JSON carries them), Time (RFC 3339 text with
// nanoseconds), Duration (integer nanoseconds), the dynamic Value, enums (as their integer),
// std::vector<T>, std::map<std::string, T> and record types that declare a schema (schema.h).
//
// A null Doc leaves the target unchanged, for every type: a stored null never makes a record unreadable.
// A package adds a type of its own by specialising Convert for it.
//
// All functions are pure; safe from any thread.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/kvdb/doc.h"

namespace vaxo::platform::kvdb {

using base::Error;
using base::Result;
using base::Status;

template <class T, class Enable = void>
struct Convert;

namespace internal {
// Non-template workers behind the integer, float and text conversions (convert.cpp).
Status IntFrom(const Doc& d, int64_t min, int64_t max, std::string_view type_name, int64_t* out);
Status UintFrom(const Doc& d, uint64_t max, std::string_view type_name, uint64_t* out);
Status FloatFrom(const Doc& d, double* out);
Status BoolFrom(const Doc& d, bool* out);
Status StringFrom(const Doc& d, std::string* out);
Status BytesFrom(const Doc& d, base::Bytes* out);
Status WrongType(const Doc& d, std::string_view type_name);

template <class T>
constexpr std::string_view IntName() {
  if constexpr (std::is_signed_v<T>) {
    switch (sizeof(T)) {
      case 1: return "int8";
      case 2: return "int16";
      case 4: return "int32";
      default: return "int64";
    }
  } else {
    switch (sizeof(T)) {
      case 1: return "uint8";
      case 2: return "uint16";
      case 4: return "uint32";
      default: return "uint64";
    }
  }
}
}  // namespace internal

// Standard base64 with padding.
std::string Base64Encode(const base::Bytes& b);
Result<base::Bytes> Base64Decode(std::string_view text);

template <>
struct Convert<bool> {
  static Doc To(bool v) { return Doc::Bool(v); }
  static Status From(const Doc& d, bool* out) { return internal::BoolFrom(d, out); }
};

template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
struct Convert<T> {
  static Doc To(T v) {
    if constexpr (std::is_signed_v<T>) {
      return Doc::Int(static_cast<int64_t>(v));
    } else {
      return Doc::Uint(static_cast<uint64_t>(v));
    }
  }
  static Status From(const Doc& d, T* out) {
    if constexpr (std::is_signed_v<T>) {
      int64_t v = 0;
      auto st = internal::IntFrom(d, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                  internal::IntName<T>(), &v);
      if (st && !d.IsNull()) *out = static_cast<T>(v);
      return st;
    } else {
      uint64_t v = 0;
      auto st = internal::UintFrom(d, std::numeric_limits<T>::max(), internal::IntName<T>(), &v);
      if (st && !d.IsNull()) *out = static_cast<T>(v);
      return st;
    }
  }
};

template <class T>
  requires std::is_floating_point_v<T>
struct Convert<T> {
  static Doc To(T v) { return Doc::Float(static_cast<double>(v)); }
  static Status From(const Doc& d, T* out) {
    double v = 0;
    auto st = internal::FloatFrom(d, &v);
    if (st && !d.IsNull()) *out = static_cast<T>(v);
    return st;
  }
};

template <class T>
  requires std::is_enum_v<T>
struct Convert<T> {
  using U = std::underlying_type_t<T>;
  static Doc To(T v) { return Convert<U>::To(static_cast<U>(v)); }
  static Status From(const Doc& d, T* out) {
    U u = static_cast<U>(*out);
    auto st = Convert<U>::From(d, &u);
    if (st) *out = static_cast<T>(u);
    return st;
  }
};

template <>
struct Convert<std::string> {
  static Doc To(const std::string& v) { return Doc::String(v); }
  static Status From(const Doc& d, std::string* out) { return internal::StringFrom(d, out); }
};

template <>
struct Convert<base::Bytes> {
  static Doc To(const base::Bytes& v) { return Doc::Blob(v); }
  static Status From(const Doc& d, base::Bytes* out) { return internal::BytesFrom(d, out); }
};

template <>
struct Convert<base::Time> {
  static Doc To(const base::Time& v);
  static Status From(const Doc& d, base::Time* out);
};

template <>
struct Convert<base::Duration> {
  static Doc To(base::Duration v) { return Doc::Int(v.ns); }
  static Status From(const Doc& d, base::Duration* out) { return Convert<int64_t>::From(d, &out->ns); }
};

// Lists become arrays and maps objects; numbers read back as int64 when they fit, else uint64 or
// float64; times are stored as their text and read back as text.
template <>
struct Convert<base::Value> {
  static Doc To(const base::Value& v);
  static Status From(const Doc& d, base::Value* out);
};

template <class T, class A>
  requires(!std::is_same_v<T, uint8_t>)
struct Convert<std::vector<T, A>> {
  static Doc To(const std::vector<T, A>& v) {
    Doc::Array a;
    a.reserve(v.size());
    for (const auto& e : v) a.push_back(Convert<T>::To(e));
    return Doc::List(std::move(a));
  }
  static Status From(const Doc& d, std::vector<T, A>* out) {
    if (d.IsNull()) return base::Ok();
    const Doc::Array* a = d.IfArray();
    if (a == nullptr) return internal::WrongType(d, "list");
    out->clear();
    out->reserve(a->size());
    for (const auto& e : *a) {
      T item{};
      auto st = Convert<T>::From(e, &item);
      if (!st) return st;
      out->push_back(std::move(item));
    }
    return base::Ok();
  }
};

template <class T, class C, class A>
struct Convert<std::map<std::string, T, C, A>> {
  static Doc To(const std::map<std::string, T, C, A>& v) {
    Doc::Object o;
    o.reserve(v.size());
    for (const auto& [k, e] : v) o.emplace_back(k, Convert<T>::To(e));
    return Doc::Obj(std::move(o));
  }
  static Status From(const Doc& d, std::map<std::string, T, C, A>* out) {
    if (d.IsNull()) return base::Ok();
    const Doc::Object* o = d.IfObject();
    if (o == nullptr) return internal::WrongType(d, "map");
    out->clear();
    for (const auto& [k, e] : *o) {
      T item{};
      auto st = Convert<T>::From(e, &item);
      if (!st) return st;
      (*out)[k] = std::move(item);
    }
    return base::Ok();
  }
};

// The Doc of any value that has a Convert.
template <class T>
Doc ToDoc(const T& v) {
  return Convert<std::remove_cvref_t<T>>::To(v);
}

// Text views and literals are stored as text.
template <>
struct Convert<std::string_view> {
  static Doc To(std::string_view v) { return Doc::String(std::string(v)); }
};
template <>
struct Convert<const char*> {
  static Doc To(const char* v) { return Doc::String(v); }
};
template <size_t N>
struct Convert<char[N]> {
  static Doc To(const char (&v)[N]) { return Doc::String(std::string(v)); }
};

}  // namespace vaxo::platform::kvdb
