// Record schemas: how a C++ record type is stored.
//
// A record type declares, once, the bucket its records live in, its key field, its unique fields and its
// other fields, each with the name it has in the stored document:
//
//   struct User {
//     std::string ID;
//     std::string Email;
//     int Role = 0;
//     static const kvdb::Schema<User>& RecordSchema() {
//       static const auto s = kvdb::Schema<User>("User")
//                                 .Key("id", &User::ID)
//                                 .Unique("email", &User::Email)
//                                 .Field("role", &User::Role);
//       return s;
//     }
//   };
//
// Fields are stored in declaration order. A record type with a schema can also be a field of another
// record (it is stored as a nested object) or an element of a list or map field. The key is a text or an
// integer field; `KeyKind::Increment` makes an integer key that is 0 on save take the next value of the
// bucket's counter (1, 2, 3, ...). Unique fields get an index: two records may not share a non-empty
// value, and a record can be read by that value directly. A schema is immutable once built; share it
// freely between threads.
#pragma once

#include <concepts>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kvdb/convert.h"

namespace vaxo::platform::kvdb {

enum class KeyKind : uint8_t { Plain, Increment };

// The type-erased view of a schema that the database works with.
class RecordType {
 public:
  struct Field {
    std::string name;
    std::function<Doc(const void* rec)> get;
    std::function<Status(const Doc& d, void* rec)> set;
    // The Doc read as the field's own type and written back: gives lookup values and stored values one
    // comparable form (a number typed 1u and one typed 1 become the same), or fails when the value does
    // not fit the field.
    std::function<Result<Doc>(const Doc& d)> normalize;
  };

  const std::string& Bucket() const { return bucket_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // Index of the key field in Fields(), or -1 when the schema has none (a nested-only type).
  int KeyIndex() const { return key_; }
  bool Increment() const { return increment_; }
  const std::vector<int>& Uniques() const { return uniques_; }
  // Index of the field stored under `name` (exact match), or -1.
  int FieldIndex(std::string_view name) const;

  // The record as an object with one member per field, in declared order.
  Doc ToDoc(const void* rec) const;
  // Sets every field that `d` (an object) has a member for; a member is matched by exact name first,
  // then without regard to letter case; members without a field are ignored and fields without a member
  // keep their value. Fails on a member whose value does not fit its field ("decoding field <name>: ...").
  Status FromDoc(const Doc& d, void* rec) const;

 protected:
  explicit RecordType(std::string bucket) : bucket_(std::move(bucket)) {}
  void add(Field f, int role, bool increment);

 private:
  std::string bucket_;
  std::vector<Field> fields_;
  int key_ = -1;
  bool increment_ = false;
  std::vector<int> uniques_;
};

template <class T>
class Schema : public RecordType {
 public:
  // `bucket` names the records' bucket within a node; by custom the record type's name.
  explicit Schema(std::string bucket) : RecordType(std::move(bucket)) {}

  template <class M>
  Schema& Key(std::string name, M T::*member, KeyKind kind = KeyKind::Plain) {
    static_assert(std::is_integral_v<M> || std::is_same_v<M, std::string>, "a key is an integer or a text");
    add(makeField(std::move(name), member), 1, kind == KeyKind::Increment && std::is_integral_v<M>);
    return *this;
  }
  template <class M>
  Schema& Unique(std::string name, M T::*member) {
    add(makeField(std::move(name), member), 2, false);
    return *this;
  }
  template <class M>
  Schema& Field(std::string name, M T::*member) {
    add(makeField(std::move(name), member), 0, false);
    return *this;
  }

 private:
  template <class M>
  static RecordType::Field makeField(std::string name, M T::*member) {
    RecordType::Field f;
    f.name = std::move(name);
    f.get = [member](const void* rec) { return Convert<M>::To(static_cast<const T*>(rec)->*member); };
    f.set = [member](const Doc& d, void* rec) { return Convert<M>::From(d, &(static_cast<T*>(rec)->*member)); };
    f.normalize = [](const Doc& d) -> Result<Doc> {
      M v{};
      if (auto st = Convert<M>::From(d, &v); !st) return std::unexpected(st.error());
      return Convert<M>::To(v);
    };
    return f;
  }
};

// A record type: one that provides `static const Schema<T>& RecordSchema()`.
template <class T>
concept Record = requires {
  { T::RecordSchema() } -> std::convertible_to<const Schema<T>&>;
};

// Records nested in other records are stored as objects.
template <Record T>
struct Convert<T> {
  static Doc To(const T& v) { return T::RecordSchema().ToDoc(&v); }
  static Status From(const Doc& d, T* out) {
    if (d.IsNull()) return base::Ok();
    if (d.IfObject() == nullptr) return internal::WrongType(d, "object");
    return T::RecordSchema().FromDoc(d, out);
  }
};

}  // namespace vaxo::platform::kvdb
