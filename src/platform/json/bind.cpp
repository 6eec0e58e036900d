/*
 * Copies members of a parsed JSON object into variables the caller points at, checking kind and
 * range on the way. Bind parses the text, hands a Binder to the callback and returns what Done
 * reports. The setters look members up through Find, directly or by way of ArrayMember, and pass
 * mismatches to TypeError. Binders for nested objects share one State with their parent, so the
 * first mismatch anywhere in the tree is kept while binding carries on.
 */
#include "platform/json/bind.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/text/ascii.h"

namespace vaxo::platform::json {

using nlohmann::json;

namespace {

// The JSON kind as named in binding errors.
std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object: return "object";
    case json::value_t::array: return "array";
    case json::value_t::string: return "string";
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    default: return "null";
  }
}

// JSON value to a dynamic value the way Decode makes it (numbers as float64).
bool ToValue(const json& v, base::Value* out) {
  switch (v.type()) {
    case json::value_t::null: *out = base::Value(); return true;
    case json::value_t::boolean: *out = base::Value(v.get<bool>()); return true;
    // A double holds 53 significant bits, so large integers are rounded here: 9007199254740993
    // becomes 9007199254740992.
    case json::value_t::number_integer: *out = base::Value(static_cast<double>(v.get<int64_t>())); return true;
    case json::value_t::number_unsigned: *out = base::Value(static_cast<double>(v.get<uint64_t>())); return true;
    case json::value_t::number_float: *out = base::Value(v.get<double>()); return true;
    case json::value_t::string: *out = base::Value(v.get_ref<const std::string&>()); return true;
    case json::value_t::array: {
      base::ValueList list;
      list.reserve(v.size());
      for (const auto& item : v) {
        base::Value x;
        if (!ToValue(item, &x)) return false;
        list.push_back(std::move(x));
      }
      *out = base::Value(std::move(list));
      return true;
    }
    case json::value_t::object: {
      base::ValueMap map;
      for (const auto& [key, item] : v.items()) {
        base::Value x;
        if (!ToValue(item, &x)) return false;
        map.emplace(key, std::move(x));
      }
      *out = base::Value(std::move(map));
      return true;
    }
    default: return false;
  }
}

}  // namespace

// The delegated constructor has already set doc_ and state_, which TypeError needs. For a root
// that is not an object, object_ is cleared so that Find returns nullptr for each key. A null root
// is treated the same way but raises no error, so it binds like an empty record.
Binder::Binder(const Document& doc, std::string_view record_name)
    : Binder(&doc.Root(), &doc, "", std::make_shared<State>()) {
  const json& root = doc.Root();
  if (!root.is_object()) {
    object_ = nullptr;
    if (!root.is_null()) TypeError(root, "", record_name, false);
  }
}

Binder::Binder(const json& object, std::string_view record_name)
    : Binder(&object, nullptr, "", std::make_shared<State>()) {
  if (!object.is_object()) {
    object_ = nullptr;
    if (!object.is_null()) TypeError(object, "", record_name, false);
  }
}

Binder::Binder(const json* object, const Document* doc, std::string prefix, std::shared_ptr<State> state)
    : object_(object), doc_(doc), prefix_(std::move(prefix)), state_(std::move(state)) {}

// nlohmann::json keeps object members sorted by key, not in text order, so the scan for other
// spellings compares span offsets. In {"Name":"first","NAME":"second"} it meets NAME first, at
// offset 23, and Name at offset 8 does not displace it. The result points into the JSON tree and
// may be a null value, which callers must handle.
const json* Binder::Find(std::string_view key) const {
  if (object_ == nullptr) return nullptr;
  if (auto it = object_->find(key); it != object_->end()) return &*it;
  const json* found = nullptr;
  size_t found_at = 0;
  for (const auto& [name, value] : object_->items()) {
    if (!text::EqualFold(name, key)) continue;
    // Several spellings of one key: the one written last wins, as when reading the text in order.
    size_t at = 0;
    if (doc_ != nullptr) {
      if (auto span = doc_->Span(value)) at = span->first;
    }
    // Without a Document every offset is 0, so the first match in key order stays.
    if (found == nullptr || at > found_at) found = &value, found_at = at;
  }
  return found;
}

std::string Binder::FieldName(std::string_view key) const { return prefix_ + std::string(key); }

// Gives the position just after a scalar, but just after the opening bracket of an object or
// array. In {"v":300} the number spans 5 to 8 and yields 8; in {"v":[1]} the array starts at 5 and
// yields 6.
int64_t Binder::EndOffset(const json& value) const {
  if (doc_ == nullptr) return 0;
  auto span = doc_->Span(value);
  if (!span) return 0;
  if (value.is_object() || value.is_array()) return static_cast<int64_t>(span->first + 1);
  return static_cast<int64_t>(span->second);
}

// Later errors return at once, so the one that survives is the first in the order of the setter
// calls, not in the text.
void Binder::TypeError(const json& value, std::string_view key, std::string_view expected, bool with_literal) {
  if (state_->error) return;
  DecodeError err;
  err.kind = DecodeError::Kind::Type;
  err.offset = EndOffset(value);
  err.expected = std::string(expected);
  err.got = std::string(KindOf(value));
  if (with_literal && value.is_number()) {
    std::string_view source = doc_ != nullptr ? doc_->SourceOf(value) : std::string_view();
    err.got += " ";
    err.got += source.empty() ? value.dump() : std::string(source);
  }
  std::string field = FieldName(key);
  if (!field.empty() && field.back() == '.') field.pop_back();
  err.field = std::move(field);
  state_->error = std::move(err);
}

Binder& Binder::Field(std::string_view key, std::string* out) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_string()) {
    *out = v->get_ref<const std::string&>();
  } else {
    TypeError(*v, key, "string", false);
  }
  return *this;
}

Binder& Binder::Field(std::string_view key, bool* out) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_boolean()) {
    *out = v->get<bool>();
  } else {
    TypeError(*v, key, "bool", false);
  }
  return *this;
}

// Relies on how nlohmann::json sorts parsed numbers: non-negative integers are unsigned, negative
// ones signed, and those with a fraction or exponent are floats, which match neither branch and
// leave fits false. The target is written only when the value fits: 300 for a uint8_t fails 300 <=
// 255 and leaves it unchanged.
template <typename I>
Binder& Binder::Integer(std::string_view key, I* out, std::string_view type_name) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    TypeError(*v, key, type_name, false);
    return *this;
  }
  bool fits = false;
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    fits = u <= static_cast<uint64_t>(std::numeric_limits<I>::max());
    if (fits) *out = static_cast<I>(u);
  } else if (v->is_number_integer()) {
    auto i = v->get<int64_t>();
    if constexpr (std::is_signed_v<I>) {
      fits = i >= std::numeric_limits<I>::min() && i <= std::numeric_limits<I>::max();
    } else {
      // The sign is tested before the cast, because -1 cast to uint64_t is 18446744073709551615
      // and would pass the limit of a uint64_t target.
      fits = i >= 0 && static_cast<uint64_t>(i) <= static_cast<uint64_t>(std::numeric_limits<I>::max());
    }
    if (fits) *out = static_cast<I>(i);
  }
  // A fraction or an exponent is never an integer, whatever its value.
  if (!fits) TypeError(*v, key, type_name, true);
  return *this;
}

Binder& Binder::Field(std::string_view key, int8_t* out) { return Integer(key, out, "int8"); }
Binder& Binder::Field(std::string_view key, int16_t* out) { return Integer(key, out, "int16"); }
Binder& Binder::Field(std::string_view key, int32_t* out) { return Integer(key, out, "int32"); }
Binder& Binder::Field(std::string_view key, int64_t* out) { return Integer(key, out, "int64"); }
Binder& Binder::Field(std::string_view key, uint8_t* out) { return Integer(key, out, "uint8"); }
Binder& Binder::Field(std::string_view key, uint16_t* out) { return Integer(key, out, "uint16"); }
Binder& Binder::Field(std::string_view key, uint32_t* out) { return Integer(key, out, "uint32"); }
Binder& Binder::Field(std::string_view key, uint64_t* out) { return Integer(key, out, "uint64"); }

Binder& Binder::Field(std::string_view key, base::Duration* out) {
  int64_t ns = out->ns;
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    TypeError(*v, key, "time.Duration", false);
    return *this;
  }
  bool fits = false;
  if (v->is_number_unsigned()) {
    fits = v->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (fits) ns = static_cast<int64_t>(v->get<uint64_t>());
  } else if (v->is_number_integer()) {
    fits = true;
    ns = v->get<int64_t>();
  }
  if (fits) {
    out->ns = ns;
  } else {
    TypeError(*v, key, "time.Duration", true);
  }
  return *this;
}

Binder& Binder::Field(std::string_view key, double* out) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_number()) {
    *out = v->get<double>();
  } else {
    TypeError(*v, key, "float64", false);
  }
  return *this;
}

Binder& Binder::Field(std::string_view key, float* out) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_number()) {
    TypeError(*v, key, "float32", false);
    return *this;
  }
  double d = v->get<double>();
  // Tested before the cast, since converting a double outside the range of float is undefined
  // behaviour. 1e39 is refused, as the largest float is about 3.4e38.
  if (std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    TypeError(*v, key, "float32", true);
  } else {
    *out = static_cast<float>(d);
  }
  return *this;
}

Binder& Binder::Field(std::string_view key, std::vector<std::string>* out) {
  bool was_null = false;
  const json* v = ArrayMember(key, "[]string", &was_null);
  if (was_null) out->clear();
  if (v == nullptr) return *this;
  // Old entries are wiped first, so a null item or one of the wrong kind ends as an empty string
  // at its own index. ["a",2] gives {"a",""} plus an error that names the list's key, not the
  // index.
  out->assign(v->size(), std::string());
  for (size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    if (item.is_string()) {
      (*out)[i] = item.get_ref<const std::string&>();
    } else if (!item.is_null()) {
      TypeError(item, key, "string", false);
    }
  }
  return *this;
}

Binder& Binder::Field(std::string_view key, base::Value* out) {
  const json* v = Find(key);
  if (v == nullptr) return *this;
  // Null is not skipped here as in the scalar setters: ToValue turns it into an empty Value that
  // replaces the old one. Decoding into a local keeps *out intact on failure.
  base::Value value;
  if (ToValue(*v, &value)) {
    *out = std::move(value);
  } else {
    TypeError(*v, key, "interface {}", false);
  }
  return *this;
}

Binder& Binder::Raw(std::string_view key, std::string* out) {
  const json* v = Find(key);
  if (v == nullptr) return *this;
  std::string_view source = doc_ != nullptr ? doc_->SourceOf(*v) : std::string_view();
  *out = source.empty() ? v->dump() : std::string(source);
  return *this;
}

Binder& Binder::Object(std::string_view key, const std::function<void(Binder&)>& bind, std::string_view record_name) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    TypeError(*v, key, record_name, false);
    return *this;
  }
  // With key "opts" the nested prefix is "opts.", so a bad timeout is reported as "opts.timeout".
  // The nested Binder lives on this stack frame, so bind must not keep a reference to it.
  Binder nested(v, doc_, FieldName(key) + ".", state_);
  bind(nested);
  return *this;
}

Binder& Binder::Custom(std::string_view key, std::string_view expected,
                       const std::function<bool(const json&)>& apply) {
  const json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!apply(*v)) TypeError(*v, key, expected, v->is_number());
  return *this;
}

const json* Binder::ArrayMember(std::string_view key, std::string_view expected, bool* was_null) {
  const json* v = Find(key);
  if (v == nullptr) return nullptr;
  if (v->is_null()) {
    *was_null = true;
    return nullptr;
  }
  if (!v->is_array()) {
    // Records passes an item type such as "object", which becomes "[]object", while "[]string"
    // stays as it is. The joined string is a temporary that lasts until the call ends, which is
    // enough because TypeError copies it.
    TypeError(*v, key, expected.starts_with("[]") ? expected : "[]" + std::string(expected), false);
    return nullptr;
  }
  return v;
}

// Records is a template in the header, where json is only forward declared, so size and item
// access go through these compiled helpers.
size_t Binder::ArraySize(const json& array) { return array.size(); }

void Binder::EachRecord(const json& array, size_t index, std::string_view key, std::string_view record_name,
                        const std::function<void(Binder&)>& bind) {
  const json& item = array[index];
  if (item.is_null()) return;
  if (!item.is_object()) {
    TypeError(item, key, record_name, false);
    return;
  }
  Binder nested(&item, doc_, FieldName(key) + ".", state_);
  bind(nested);
}

std::expected<void, DecodeError> Binder::Done() const {
  if (state_->error) return std::unexpected(*state_->error);
  return {};
}

std::expected<void, DecodeError> Bind(std::string_view text, const std::function<void(Binder&)>& bind,
                                      const DecodeOptions& options) {
  auto doc = Document::Parse(text, options);
  // Returning before bind runs means a syntax or limit error leaves the caller's targets
  // untouched, whereas a type error comes back with the other fields already set.
  if (!doc) return std::unexpected(std::move(doc.error()));
  Binder binder(*doc);
  bind(binder);
  return binder.Done();
}

}  // namespace vaxo::platform::json
