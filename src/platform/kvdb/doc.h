// Doc: the tree a record becomes on its way to and from the database.
//
// A record type's fields are turned into a Doc (see convert.h and schema.h), and a codec turns the Doc
// into bytes (JSON or MessagePack, codec.h). The tree is what both codecs can say: null, Boolean, signed
// and unsigned 64-bit integers, 64-bit floats, text, raw bytes, lists, and objects whose members keep
// the order in which they were added (a record's declared field order).
//
// A Doc is a plain value: copying copies the whole tree. Not synchronised.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vaxo::platform::kvdb {

class Doc {
 public:
  enum class Type : uint8_t { Null, Bool, Int, Uint, Float, String, Bytes, Array, Object };

  using Bytes = std::vector<uint8_t>;
  using Array = std::vector<Doc>;
  using Member = std::pair<std::string, Doc>;
  using Object = std::vector<Member>;

  Doc() = default;
  static Doc Bool(bool b) { return Doc(b); }
  static Doc Int(int64_t i) { return Doc(i); }
  static Doc Uint(uint64_t u) { return Doc(u); }
  static Doc Float(double f) { return Doc(f); }
  static Doc String(std::string s) { return Doc(std::move(s)); }
  static Doc Blob(Bytes b) { return Doc(std::move(b)); }
  static Doc List(Array a = {}) { return Doc(std::move(a)); }
  static Doc Obj(Object o = {}) { return Doc(std::move(o)); }

  Type type() const { return static_cast<Type>(v_.index()); }
  bool IsNull() const { return type() == Type::Null; }

  // Pointers to the held value when it has exactly that type, else nullptr.
  const bool* IfBool() const { return std::get_if<bool>(&v_); }
  const int64_t* IfInt() const { return std::get_if<int64_t>(&v_); }
  const uint64_t* IfUint() const { return std::get_if<uint64_t>(&v_); }
  const double* IfFloat() const { return std::get_if<double>(&v_); }
  const std::string* IfString() const { return std::get_if<std::string>(&v_); }
  const Bytes* IfBytes() const { return std::get_if<Bytes>(&v_); }
  const Array* IfArray() const { return std::get_if<Array>(&v_); }
  const Object* IfObject() const { return std::get_if<Object>(&v_); }
  Array* IfArray() { return std::get_if<Array>(&v_); }
  Object* IfObject() { return std::get_if<Object>(&v_); }

  // The member of an object named `key`: an exact match first, else the first member whose name equals
  // it without regard to ASCII letter case. nullptr when there is none or this is not an object.
  const Doc* Find(std::string_view key) const;

  // Sets the member `key` of an object (replacing a member of exactly that name, else appending it).
  // A Doc that is not an object becomes an empty object first.
  void Set(std::string key, Doc value);

  // The "empty" test of partial updates: null, false, 0, empty text, bytes, list or object, and an
  // object all of whose members are empty.
  bool IsZero() const;

  // Deep equality; integers compare by value whether signed or unsigned, floats with ==.
  bool operator==(const Doc& other) const;

  // A short name of the type for messages: "null", "bool", "number", "string", "bytes", "array", "object".
  std::string_view TypeName() const;

 private:
  explicit Doc(bool b) : v_(b) {}
  explicit Doc(int64_t i) : v_(i) {}
  explicit Doc(uint64_t u) : v_(u) {}
  explicit Doc(double f) : v_(f) {}
  explicit Doc(std::string s) : v_(std::move(s)) {}
  explicit Doc(Bytes b) : v_(std::move(b)) {}
  explicit Doc(Array a) : v_(std::move(a)) {}
  explicit Doc(Object o) : v_(std::move(o)) {}

  std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, Bytes, Array, Object> v_;
};

}  // namespace vaxo::platform::kvdb
