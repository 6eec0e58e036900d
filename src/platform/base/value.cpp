/*
 * Works on a Value by switching on its kind: naming the kind, widening numbers, copying and
 * comparing. Clone and operator== recurse through nested lists and maps, so they need data in
 * which no container holds itself.
 */
#include "platform/base/value.h"

namespace vaxo::platform::base {

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null: return "nil";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int64";
    case Kind::Uint: return "uint64";
    case Kind::Float: return "float64";
    case Kind::String: return "string";
    case Kind::Bytes: return "[]uint8";
    case Kind::Time: return "time.Time";
    case Kind::Duration: return "time.Duration";
    case Kind::List: return "[]interface {}";
    case Kind::Map: return "map[string]interface {}";
  }
  // Reached only by a number outside the enumerators, such as 11 cast to Kind.
  return "unknown";
}

bool Value::ToDouble(double* out) const {
  switch (kind()) {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    case Kind::Int: *out = static_cast<double>(AsInt()); return true;
    case Kind::Uint: *out = static_cast<double>(AsUint()); return true;
    case Kind::Float: *out = AsFloat(); return true;
    // Leaves *out unwritten.
    default: return false;
  }
}

Value Value::Clone() const {
  if (auto* list = IfList()) {
    ValueList copy;
    copy.reserve(list->size());
    for (const auto& item : *list) copy.push_back(item.Clone());
    return Value(std::move(copy));
  }
  if (auto* map = IfMap()) {
    ValueMap copy;
    for (const auto& [k, v] : *map) copy.emplace(k, v.Clone());
    return Value(std::move(copy));
  }
  // The other kinds live inside the variant, so a plain copy is already independent.
  return *this;
}

bool Value::operator==(const Value& other) const {
  // Int 1 and Uint 1 therefore differ, and the accessors below can't throw on a mismatched kind.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return AsBool() == other.AsBool();
    case Kind::Int: return AsInt() == other.AsInt();
    case Kind::Uint: return AsUint() == other.AsUint();
    case Kind::Float: return AsFloat() == other.AsFloat();
    case Kind::String: return AsString() == other.AsString();
    case Kind::Bytes: return *IfBytes() == *other.IfBytes();
    // Compares the zone too: one instant shown in UTC and in CET is unequal.
    case Kind::Time: return AsTime() == other.AsTime();
    case Kind::Duration: return AsDuration() == other.AsDuration();
    case Kind::List: {
      auto* a = IfList();
      auto* b = other.IfList();
      // Copies sharing one list match without a walk, even if it holds a NaN.
      return a == b || *a == *b;
    }
    case Kind::Map: {
      auto* a = IfMap();
      auto* b = other.IfMap();
      return a == b || *a == *b;
    }
  }
  return false;
}

}  // namespace vaxo::platform::base
