/*
 * Turns metric values into the form a configured type asks for, and picks a type for a metric seen
 * for the first time. Enforce chooses by the type word and leaves the work to ToNumber, toBool or
 * toText. An empty result means the value has no such form, on which the normaliser's metric pass
 * drops the entry.
 */
#include "datacollectors/processor/convert.h"

#include <string>

#include "devicemgr/record.h"
#include "platform/text/number.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::processor::internal {

using platform::base::Kind;
using platform::base::Value;
namespace text = platform::text;

std::string_view DiscoverType(const Value& v) {
  if (v.IsNumber()) return devicemgr::kTypeNumber;
  if (v.IsBool()) return devicemgr::kTypeBool;
  return devicemgr::kTypeString;
}

namespace {

// Numbers and durations are true unless zero, so -3 gives true and 0.0 false. Text must be
// something ParseBool accepts; bytes, times, lists and maps give nothing.
std::optional<bool> toBool(const Value& v) {
  switch (v.kind()) {
    case Kind::Bool: return v.AsBool();
    case Kind::Int: return v.AsInt() != 0;
    case Kind::Uint: return v.AsUint() != 0;
    case Kind::Float: return v.AsFloat() != 0;
    case Kind::Duration: return v.AsDuration().ns != 0;
    case Kind::Null: return false;
    case Kind::String: {
      auto b = text::ParseBool(v.AsString());
      if (!b) return std::nullopt;
      return *b;
    }
    default: return std::nullopt;
  }
}

// Has an answer for every kind, so converting to "string" cannot fail: a list becomes empty text
// instead of being refused.
std::string toText(const Value& v) {
  switch (v.kind()) {
    case Kind::String: return v.AsString();
    case Kind::Int: return std::to_string(v.AsInt());
    case Kind::Uint: return std::to_string(v.AsUint());
    case Kind::Float: return text::FormatFloatPlain(v.AsFloat());
    case Kind::Bool: return v.AsBool() ? "true" : "false";
    case Kind::Bytes: {
      const auto& b = *v.IfBytes();
      return std::string(b.begin(), b.end());
    }
    case Kind::Time:
    case Kind::Duration: return text::FormatValue(v);  // values with a text form of their own
    default: return std::string();                     // nil, lists and maps
  }
}

}  // namespace

std::optional<Value> Enforce(std::string_view type, const Value& v) {
  if (type == devicemgr::kTypeNumber) {
    auto n = ToNumber(v);
    if (!n) return std::nullopt;
    return Value(*n);
  }
  if (type == devicemgr::kTypeBool) {
    auto b = toBool(v);
    if (!b) return std::nullopt;
    return Value(*b);
  }
  if (type == devicemgr::kTypeString) {
    // Filled in place: g++ 12, inlining this into the normaliser, warns falsely of the temporary text's
    // buffer being freed (-Wfree-nonheap-object) when the value is made from it directly.
    std::optional<Value> text(std::in_place);
    *text = toText(v);
    return text;
  }
  if (type == devicemgr::kTypeLatLon) {
    // Only the shape is checked: a list of two passes whatever its elements are, and a list of
    // three is refused.
    const auto* list = v.IfList();
    if (list == nullptr || list->size() != 2) return std::nullopt;
    return v;
  }
  return v;
}

}  // namespace vaxo::datacollectors::processor::internal
