// The dynamic value: what a message's context and payload, a decoded JSON document, an expression's
// result or a template's data hold when their type is only known at run time.
//
// A Value is one of: null, Boolean, signed or unsigned 64-bit integer, 64-bit float, text, bytes, point
// in time, span of time, list or map. Lists and maps are held by shared pointer: copying a Value that
// holds a list copies the pointer, so both copies see changes made through either (a message's DeepCopy
// relies on this). Use Clone() for an independent copy all the way down.
//
// A Value is not synchronised: share one between threads only when nobody changes it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/base/time.h"

namespace vaxo::platform::base {

class Value;

using Bytes = std::vector<uint8_t>;
using ValueList = std::vector<Value>;
// Maps keep their keys sorted, the order in which the system prints and encodes them.
using ValueMap = std::map<std::string, Value, std::less<>>;

enum class Kind : uint8_t { Null, Bool, Int, Uint, Float, String, Bytes, Time, Duration, List, Map };

// Lower-case name of a kind, the same everywhere a kind is named in a message ("%T"):
// "nil", "bool", "int64", "uint64", "float64", "string", "[]uint8", "time.Time", "time.Duration",
// "[]interface {}", "map[string]interface {}".
std::string_view KindName(Kind kind);

class Value {
 public:
  using ListPtr = std::shared_ptr<ValueList>;
  using MapPtr = std::shared_ptr<ValueMap>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_signed_v<T>)
  Value(T i) : v_(static_cast<int64_t>(i)) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && std::is_unsigned_v<T>)
  Value(T u) : v_(static_cast<uint64_t>(u)) {}
  Value(double f) : v_(f) {}
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Bytes b) : v_(std::move(b)) {}
  Value(Time t) : v_(t) {}
  Value(Duration d) : v_(d) {}
  Value(ValueList list) : v_(std::make_shared<ValueList>(std::move(list))) {}
  Value(ValueMap map) : v_(std::make_shared<ValueMap>(std::move(map))) {}
  Value(ListPtr list) : v_(list ? Storage(std::move(list)) : Storage()) {}
  Value(MapPtr map) : v_(map ? Storage(std::move(map)) : Storage()) {}

  // A new, empty list or map.
  static Value NewList() { return Value(std::make_shared<ValueList>()); }
  static Value NewMap() { return Value(std::make_shared<ValueMap>()); }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::Null; }
  bool IsBool() const { return kind() == Kind::Bool; }
  bool IsInt() const { return kind() == Kind::Int; }
  bool IsUint() const { return kind() == Kind::Uint; }
  bool IsFloat() const { return kind() == Kind::Float; }
  bool IsNumber() const { return IsInt() || IsUint() || IsFloat(); }
  bool IsString() const { return kind() == Kind::String; }
  bool IsBytes() const { return kind() == Kind::Bytes; }
  bool IsTime() const { return kind() == Kind::Time; }
  bool IsDuration() const { return kind() == Kind::Duration; }
  bool IsList() const { return kind() == Kind::List; }
  bool IsMap() const { return kind() == Kind::Map; }

  // Pointer to the held value when it has exactly that type, else nullptr. No conversion is made.
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const int64_t* IfInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* IfUint() const { return std::get_if<uint64_t>(&v_); }
  const double* IfFloat() const { return std::get_if<double>(&v_); }
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const Bytes* IfBytes() const { return std::get_if<Bytes>(&v_); }
  const Time* IfTime() const { return std::get_if<Time>(&v_); }
  const Duration* IfDuration() const { return std::get_if<Duration>(&v_); }
  // The shared list or map itself (changes through it are seen by every copy), or nullptr.
  ValueList* IfList() const {
    auto p = std::get_if<ListPtr>(&v_);
    return p ? p->get() : nullptr;
  }
  ValueMap* IfMap() const {
    auto p = std::get_if<MapPtr>(&v_);
    return p ? p->get() : nullptr;
  }
  ListPtr SharedList() const {
    auto p = std::get_if<ListPtr>(&v_);
    return p ? *p : nullptr;
  }
  MapPtr SharedMap() const {
    auto p = std::get_if<MapPtr>(&v_);
    return p ? *p : nullptr;
  }

  // Unchecked accessors for callers that tested the kind first.
  bool AsBool() const { return std::get<bool>(v_); }
  int64_t AsInt() const { return std::get<int64_t>(v_); }
  uint64_t AsUint() const { return std::get<uint64_t>(v_); }
  double AsFloat() const { return std::get<double>(v_); }
  const std::string& AsString() const { return std::get<std::string>(v_); }
  const Time& AsTime() const { return std::get<Time>(v_); }
  Duration AsDuration() const { return std::get<Duration>(v_); }

  // A number of any width as a double (false for other kinds).
  bool ToDouble(double* out) const;

  // Copy that shares nothing with this value: lists and maps are copied all the way down.
  Value Clone() const;

  // Deep equality: same kind and same contents (lists and maps compared element by element).
  // Floats compare with ==, so NaN is not equal to itself.
  bool operator==(const Value& other) const;

 private:
  using Storage = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Time,
                               Duration, ListPtr, MapPtr>;
  Storage v_;
};

}  // namespace vaxo::platform::base
