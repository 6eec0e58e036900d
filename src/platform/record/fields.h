// Field tables: a record's fields declared once, with the name each has in the stored document, its JSON
// key and its flags; the database schema, the JSON writer, the lenient binder and equality are all read
// from the table, so a field cannot be added to one of them and forgotten in another.
//
//   struct Probe { std::string ID; std::string Name; int64_t Period = 0; std::string Note; };
//
//   // in the .cpp that defines the record's functions:
//   constexpr auto kProbeFields = record::Fields<Probe>(
//       record::F("ID", "id", &Probe::ID, record::kKey),
//       record::F("Name", "name", &Probe::Name, record::kUnique),
//       record::F("Period", "period", &Probe::Period),
//       record::F("Note", "note", &Probe::Note, record::kOmitEmpty));
//
//   const kvdb::Schema<Probe>& Probe::RecordSchema() {
//     static const auto s = record::MakeSchema<Probe>("Probe", kProbeFields);
//     return s;
//   }
//   void WriteJSON(json::Writer& w, const Probe& p) { record::WriteObject(w, kProbeFields, p); }
//   void BindProbe(json::Binder& b, Probe* p) { record::Bind(b, kProbeFields, p); }
//   bool Probe::operator==(const Probe& o) const { return record::Equal(kProbeFields, *this, o); }
//
// Rules:
//   - the stored document and the JSON object both follow the table's order;
//   - an empty storage name keeps the field out of the database, an empty JSON key out of JSON (written
//     and bound); kWriteOnly keeps a field from being bound, kBindOnly from being written;
//   - a field of a type with a table of its own (a Describe specialization, below) is stored, written and
//     bound as a nested object through that table, and compared field by field; a map from text to such
//     a type is written as an object of them, a list of them as an array;
//   - a field whose JSON form is not the writer's or binder's own takes a `write` or `bind` function;
//   - Equal compares the fields of the table, all of them, whatever their flags;
//   - Copy moves values between two forms of one record, ToValueMap makes a dynamic map of one;
//   - Mirror declares a second form of a record from the first form's table (its JSON keys and flags), so
//     the exchanged form of a stored record is not spelled out again;
//   - ReadStrict reads a decoded body that must give every field, for routes that refuse partial bodies.
//
// Tables are constexpr values in the .cpp of their record: the header costs what platform/json/writer.h,
// bind.h and platform/kvdb/schema.h cost, and nothing of it reaches the record's own header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/base/value.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "platform/kvdb/schema.h"

namespace vaxo::platform::record {

enum Flag : uint32_t {
  kKey = 1u << 0,        // the storage key (a text or an integer)
  kIncrement = 1u << 1,  // with kKey: an integer key that is 0 on save takes the bucket's next number
  kUnique = 1u << 2,     // stored with a unique index
  kOmitEmpty = 1u << 3,  // JSON: left out when empty ("", 0, false, empty list, null value)
  kOmitNull = 1u << 4,   // JSON: a dynamic value left out when null only
  kWriteOnly = 1u << 5,  // JSON: written, never bound from input
  kBindOnly = 1u << 6,   // JSON: bound from input, never written
  kStoreSnakeCase = 1u << 7,  // stored under the JSON key in snake_case ("resetTimer": "reset_timer")
};

template <class T, class M>
struct Field {
  using Record = T;
  using Member = M;
  std::string_view store;  // name in the stored document; empty: not stored
  std::string_view json;   // JSON key; empty: not in JSON
  M T::*member;
  uint32_t flags = 0;
  // The JSON value (after the key) when it is not the writer's own form of M.
  void (*write)(json::Writer& w, const M& v) = nullptr;
  // Binding of the member under `key` when the binder's own form does not fit.
  void (*bind)(json::Binder& b, std::string_view key, M* v) = nullptr;
};

// Ready `write` and `bind` functions for a JSON value kept as its text (a std::string, or a struct whose
// `text` member holds it): written as it stands or as null when empty; bound as written when present
// and not null, else left as it was.
void WriteRawOrNull(json::Writer& w, const std::string& text);
void BindRawUnlessNull(json::Binder& b, std::string_view key, std::string* text);
template <class R>
void WriteRawTextOrNull(json::Writer& w, const R& r) {
  WriteRawOrNull(w, r.text);
}
template <class R>
void BindRawTextUnlessNull(json::Binder& b, std::string_view key, R* r) {
  BindRawUnlessNull(b, key, &r->text);
}

template <class T, class M>
constexpr Field<T, M> F(std::string_view store, std::string_view key, M T::*member, uint32_t flags = 0,
                        void (*write)(json::Writer&, const M&) = nullptr,
                        void (*bind)(json::Binder&, std::string_view, M*) = nullptr) {
  return Field<T, M>{store, key, member, flags, write, bind};
}

// The table of record T: its fields in order.
template <class T, class... M>
constexpr std::tuple<Field<T, M>...> Fields(Field<T, M>... fields) {
  return {fields...};
}

// A nested record type's table: specialize with `static constexpr auto fields = Fields<T>(...)` in the one
// .cpp that stores, writes or binds it (as with any explicit specialization, every user must see it). An
// optional `static constexpr std::string_view name` is the type that binding errors name when the member
// is not an object (else "object").
template <class T>
struct Describe {};

template <class T>
concept Described = requires { Describe<T>::fields; };

namespace internal {
template <Described T>
constexpr std::string_view BindName() {
  if constexpr (requires { Describe<T>::name; }) {
    return Describe<T>::name;
  } else {
    return "object";
  }
}
}  // namespace internal

namespace internal {

inline constexpr uint32_t kJSONFlags = kOmitEmpty | kOmitNull | kWriteOnly | kBindOnly;

template <class M>
struct DescribedVector : std::false_type {};
template <Described E, class A>
struct DescribedVector<std::vector<E, A>> : std::true_type {
  using Element = E;
};

std::string SnakeCase(std::string_view key);
// A finite number inside the range a 64-bit integer holds (with room for the double's rounding).
bool FitsInt64(double d);

template <class M>
struct DescribedMap : std::false_type {};
template <Described E, class C, class A>
struct DescribedMap<std::map<std::string, E, C, A>> : std::true_type {
  using Element = E;
};

template <class Table, class Fn>
constexpr void Each(const Table& table, Fn&& fn) {
  std::apply([&fn](const auto&... f) { (fn(f), ...); }, table);
}

template <class T, class M>
void AddToSchema(kvdb::Schema<T>& s, const Field<T, M>& f) {
  std::string name = (f.flags & kStoreSnakeCase) ? SnakeCase(f.json) : std::string(f.store);
  if (name.empty()) return;
  if constexpr (std::is_integral_v<M> || std::is_same_v<M, std::string>) {
    if (f.flags & kKey) {
      s.Key(std::move(name), f.member, (f.flags & kIncrement) ? kvdb::KeyKind::Increment : kvdb::KeyKind::Plain);
      return;
    }
  }
  if (f.flags & kUnique) {
    s.Unique(std::move(name), f.member);
  } else {
    s.Field(std::move(name), f.member);
  }
}

template <class S, class MS, class D, class MD>
void CopyOne(const Field<S, MS>& f, const S& from, const Field<D, MD>& t, D* to) {
  if constexpr (std::is_same_v<MS, MD>) {
    if (f.json == t.json) to->*(t.member) = from.*(f.member);
  }
}

}  // namespace internal

// The database schema of the table's stored fields, for records in `bucket`.
template <class T, class Table>
kvdb::Schema<T> MakeSchema(std::string bucket, const Table& table) {
  kvdb::Schema<T> s(std::move(bucket));
  internal::Each(table, [&s](const auto& f) { internal::AddToSchema(s, f); });
  return s;
}

template <class T, class Table>
void WriteObject(json::Writer& w, const Table& table, const T& rec);

// The table's members, without the braces (for a record written with members of its own around them).
template <class T, class Table>
void WriteMembers(json::Writer& w, const Table& table, const T& rec) {
  internal::Each(table, [&w, &rec](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (f.json.empty() || (f.flags & kBindOnly)) return;
    const M& v = rec.*(f.member);
    if (f.write != nullptr) {
      w.Key(f.json);
      f.write(w, v);
    } else if constexpr (Described<M>) {
      w.Key(f.json);
      WriteObject(w, Describe<M>::fields, v);
    } else if constexpr (internal::DescribedVector<M>::value) {
      w.Key(f.json).BeginArray();
      for (const auto& e : v) WriteObject(w, Describe<typename internal::DescribedVector<M>::Element>::fields, e);
      w.EndArray();
    } else if constexpr (internal::DescribedMap<M>::value) {
      w.Key(f.json).BeginObject();
      for (const auto& [k, e] : v) {
        w.Key(k);
        WriteObject(w, Describe<typename internal::DescribedMap<M>::Element>::fields, e);
      }
      w.EndObject();
    } else if constexpr (requires(json::Writer& out, const M& m) { out.Put(m); }) {
      if constexpr (std::is_same_v<M, base::Value>) {
        if ((f.flags & kOmitNull) && v.IsNull()) return;
      }
      if (f.flags & kOmitEmpty) {
        w.MemberOmitEmpty(f.json, v);
      } else {
        w.Member(f.json, v);
      }
    }
  });
}

// The record as one JSON object.
template <class T, class Table>
void WriteObject(json::Writer& w, const Table& table, const T& rec) {
  w.BeginObject();
  WriteMembers(w, table, rec);
  w.EndObject();
}

// Binds the table's JSON keys into *rec by the binder's lenient rules (absent keys keep the field's value).
// `b` is a json::Binder, or a binder of the same shape over other input (a form binder: nested records,
// `bind` functions and types it has no Field for are left out).
template <class B, class T, class Table>
void Bind(B& b, const Table& table, T* rec) {
  internal::Each(table, [&b, rec](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (f.json.empty() || (f.flags & kWriteOnly)) return;
    M* v = &(rec->*(f.member));
    if (f.bind != nullptr) {
      if constexpr (std::is_same_v<B, json::Binder>) f.bind(b, f.json, v);
    } else if constexpr (Described<M>) {
      if constexpr (std::is_same_v<B, json::Binder>) {
        b.Object(f.json, [v](json::Binder& o) { Bind(o, Describe<M>::fields, v); }, internal::BindName<M>());
      }
    } else if constexpr (internal::DescribedVector<M>::value) {
      using E = typename internal::DescribedVector<M>::Element;
      if constexpr (std::is_same_v<B, json::Binder>) {
        b.template Records<E>(
            f.json, v, [](json::Binder& o, E& e) { Bind(o, Describe<E>::fields, &e); }, internal::BindName<E>());
      }
    } else if constexpr (requires(B& in, M* m) { in.Field(std::string_view(), m); }) {
      b.Field(f.json, v);
    }
  });
}

// True when every field of the table is equal in `a` and `b`.
template <class T, class Table>
bool Equal(const Table& table, const T& a, const T& b) {
  bool same = true;
  internal::Each(table, [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (!same) return;
    if constexpr (Described<M>) {
      same = Equal(Describe<M>::fields, a.*(f.member), b.*(f.member));
    } else {
      same = a.*(f.member) == b.*(f.member);
    }
  });
  return same;
}

// Copies `from` into `to` field by field, for two forms of one record (a stored one and an exchanged one)
// whose tables list the same fields in the same order: the fields at one position are copied when their
// JSON keys and types agree; others (and a longer table's tail) are left as they are.
template <class S, class D, class FromTable, class ToTable>
void Copy(const FromTable& from_table, const S& from, const ToTable& to_table, D* to) {
  constexpr size_t n = std::min(std::tuple_size_v<FromTable>, std::tuple_size_v<ToTable>);
  [&]<size_t... I>(std::index_sequence<I...>) {
    (internal::CopyOne(std::get<I>(from_table), from, std::get<I>(to_table), to), ...);
  }(std::make_index_sequence<n>{});
}

// A member of another form of a record, with flags of its own, for Mirror.
template <class T, class M>
struct At {
  M T::*member;
  uint32_t flags = 0;
};

namespace internal {

template <class D, class S, class MS, class MD>
constexpr Field<D, MD> MirrorOne(const Field<S, MS>& f, uint32_t flags, MD D::*member) {
  Field<D, MD> out{std::string_view(), f.json, member, (f.flags & kJSONFlags) | flags};
  if constexpr (std::is_same_v<MS, MD>) {
    out.write = f.write;
    out.bind = f.bind;
  }
  return out;
}

template <class D, class S, class MS, class MD>
constexpr Field<D, MD> MirrorOne(const Field<S, MS>& f, uint32_t flags, At<D, MD> at) {
  return MirrorOne<D>(f, flags | at.flags, at.member);
}

}  // namespace internal

// The table of another form of a record (an exchanged form beside the stored one): the fields of `source`
// in its order, each on the member of D given at its position (a member pointer, or At(member, flags)),
// with the source's JSON key, its JSON flags (omit-when-empty/null, write-only, bind-only) and, where the
// member types agree, its JSON forms. `flags` goes to every field: kStoreSnakeCase stores the form under
// its JSON keys in snake_case; without it the form is not stored. Key and index flags stay with the source.
// The two tables then agree field for field, which is what Copy needs.
template <class D, class SourceTable, class... Members>
constexpr auto Mirror(const SourceTable& source, uint32_t flags, Members... members) {
  static_assert(sizeof...(Members) == std::tuple_size_v<SourceTable>, "one member for each field of the source");
  return [&]<size_t... I>(std::index_sequence<I...>) {
    return Fields<D>(internal::MirrorOne<D>(std::get<I>(source), flags, members)...);
  }(std::index_sequence_for<Members...>{});
}

// Reads `map` (a decoded request body) into *rec strictly: every field with a JSON key, but the key and
// write-only ones, must be present with a value of its member's kind: a text, a Boolean, or any number for
// an integer (the fraction dropped; a number beyond the 64-bit range fails). Keys match exactly. False on
// the first field that does not (the fields before it are set).
template <class T, class Table>
bool ReadStrict(const Table& table, const base::ValueMap& map, T* rec) {
  bool ok = true;
  internal::Each(table, [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if (!ok || f.json.empty() || (f.flags & (kKey | kWriteOnly))) return;
    auto it = map.find(f.json);
    if (it == map.end()) {
      ok = false;
      return;
    }
    const base::Value& v = it->second;
    M& out = rec->*(f.member);
    if constexpr (std::is_same_v<M, std::string>) {
      ok = v.IsString();
      if (ok) out = v.AsString();
    } else if constexpr (std::is_same_v<M, bool>) {
      ok = v.IsBool();
      if (ok) out = v.AsBool();
    } else if constexpr (std::is_same_v<M, int64_t>) {
      double d = 0;
      ok = v.ToDouble(&d) && internal::FitsInt64(d);
      if (ok) out = static_cast<int64_t>(d);
    } else {
      static_assert(std::is_same_v<M, std::string>, "ReadStrict reads texts, Booleans and 64-bit integers");
    }
  });
  return ok;
}

// The record's JSON keys and values as a dynamic map (fields of types a Value cannot hold are left out).
template <class T, class Table>
base::ValueMap ToValueMap(const Table& table, const T& rec) {
  base::ValueMap map;
  internal::Each(table, [&](const auto& f) {
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    if constexpr (std::is_constructible_v<base::Value, const M&>) {
      if (!f.json.empty()) map.insert_or_assign(std::string(f.json), base::Value(rec.*(f.member)));
    }
  });
  return map;
}

// The schema of a described type used as a field (no bucket, no key).
template <Described T>
const kvdb::Schema<T>& NestedSchema() {
  static const auto s = MakeSchema<T>("", Describe<T>::fields);
  return s;
}

}  // namespace vaxo::platform::record

namespace vaxo::platform::kvdb {

// A described type that is not a record of its own is stored as a nested object with its table's names.
template <class T>
  requires(record::Described<T> && !Record<T>)
struct Convert<T> {
  static Doc To(const T& v) { return record::NestedSchema<T>().ToDoc(&v); }
  static Status From(const Doc& d, T* out) {
    if (d.IsNull()) return base::Ok();
    if (d.IfObject() == nullptr) return internal::WrongType(d, "object");
    return record::NestedSchema<T>().FromDoc(d, out);
  }
};

}  // namespace vaxo::platform::kvdb
