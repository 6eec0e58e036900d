/*
 * Looks up, changes and compares the tree that stands between records and their stored bytes. The
 * functions branch on the alternative held by `v_`, and those that go into lists or objects do so
 * by recursion through the same functions on the child Docs. Find returns pointers into the tree,
 * so a later Set that appends to that object may leave them dangling.
 */
#include "platform/kvdb/doc.h"

#include <algorithm>

#include "platform/text/ascii.h"

namespace vaxo::platform::kvdb {

const Doc* Doc::Find(std::string_view key) const {
  const Object* obj = IfObject();
  if (obj == nullptr) return nullptr;
  // The exact pass covers the whole object first, so with members "ID" and "id", a search for "id"
  // gives the second.
  for (const auto& m : *obj) {
    if (m.first == key) return &m.second;
  }
  for (const auto& m : *obj) {
    if (text::EqualFold(m.first, key)) return &m.second;
  }
  return nullptr;
}

void Doc::Set(std::string key, Doc value) {
  if (IfObject() == nullptr) v_ = Object{};
  Object& obj = *IfObject();
  for (auto& m : obj) {
    if (m.first == key) {
      m.second = std::move(value);
      return;
    }
  }
  obj.emplace_back(std::move(key), std::move(value));
}

bool Doc::IsZero() const {
  switch (type()) {
    case Type::Null:
      return true;
    case Type::Bool:
      return !*IfBool();
    case Type::Int:
      return *IfInt() == 0;
    case Type::Uint:
      return *IfUint() == 0;
    case Type::Float:
      return *IfFloat() == 0;
    case Type::String:
      return IfString()->empty();
    case Type::Bytes:
      return IfBytes()->empty();
    case Type::Array:
      return IfArray()->empty();
    case Type::Object: {
      const Object& obj = *IfObject();
      // An object without members is empty too, but a list is judged by its length alone: [0] is
      // not empty.
      return std::all_of(obj.begin(), obj.end(), [](const Member& m) { return m.second.IsZero(); });
    }
  }
  return false;
}

bool Doc::operator==(const Doc& other) const {
  // Integers that hold the same number are equal whatever their signedness: JSON and MessagePack both
  // read a non-negative number back as unsigned.
  if (const int64_t* a = IfInt()) {
    // Without the sign test, -1 would convert to 2^64-1 and equal that unsigned number.
    if (const uint64_t* b = other.IfUint()) return *a >= 0 && static_cast<uint64_t>(*a) == *b;
  }
  if (const uint64_t* a = IfUint()) {
    if (const int64_t* b = other.IfInt()) return *b >= 0 && static_cast<uint64_t>(*b) == *a;
  }
  // Alternatives must match here, so Int 1 differs from Float 1.0, and objects need the same
  // member order.
  return v_ == other.v_;
}

std::string_view Doc::TypeName() const {
  switch (type()) {
    case Type::Null:
      return "null";
    case Type::Bool:
      return "bool";
    case Type::Int:
    case Type::Uint:
    case Type::Float:
      return "number";
    case Type::String:
      return "string";
    case Type::Bytes:
      return "bytes";
    case Type::Array:
      return "array";
    case Type::Object:
      return "object";
  }
  return "unknown";
}

}  // namespace vaxo::platform::kvdb
