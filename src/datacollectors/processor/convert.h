// The value conversions of the normaliser's type step. Internal to the processor package.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "platform/base/value.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::processor::internal {

// The type a discovered metric gets from the kind of its first value: numbers of any kind "number",
// Booleans "bool", anything else "string".
std::string_view DiscoverType(const platform::base::Value& v);

// The number rules: a number of any kind as a double, true 1 and false 0, a text that reads as a float
// (decimal notation, infinity and not-a-number spellings), nil 0. Anything else has no number.
inline std::optional<double> ToNumber(const platform::base::Value& v) { return platform::text::ToFloat(v); }

// The value converted to a configured type ("number", "bool", "string", "latlon"), or nothing when it
// does not convert. Any other type word, or none, gives the value unchanged.
std::optional<platform::base::Value> Enforce(std::string_view type, const platform::base::Value& v);

}  // namespace vaxo::datacollectors::processor::internal
