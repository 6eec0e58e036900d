// The default text of a dynamic value ("%v"), its quoted text ("%q") and its kind name ("%T").
//
// Callers build messages with fmt::format and "{}" and pass what a format would have printed with %v,
// %q or %T through these functions: fmt::format("invalid {} ({})", field, text::V(value)).
//
// Pure functions, safe to call from any thread (a Value shared between threads must not be changed
// while it is printed).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/value.h"

namespace vaxo::platform::text {

// The default text of a value: null "<nil>"; true/false; integers in decimal; floats as FormatFloat;
// text as it is; bytes as a list of decimal byte values ("[104 105]"); a time as timefmt::FormatDefault
// ("2024-05-01 10:00:00.25 +0000 UTC"); a duration
// as FormatDuration; a list "[a b c]" (items by the same rules, single blanks); a map "map[a:1 b:2]"
// (keys in their sorted order).
std::string FormatValue(const base::Value& v);
void AppendValue(std::string& out, const base::Value& v);

// Short name for FormatValue, meant for fmt::format arguments.
inline std::string V(const base::Value& v) { return FormatValue(v); }

// The quoted text of a value: text and bytes as Quote; a list as its items' quoted texts, separated by
// single blanks, inside brackets (["a" "b"]); any other kind as its FormatValue text.
std::string QuoteValue(const base::Value& v);

// The kind name of a value (base::KindName): "string", "float64", "bool", "nil", ...
std::string_view TypeName(const base::Value& v);
inline std::string_view T(const base::Value& v) { return TypeName(v); }

// The lenient number of a value, shared by the data path, the collectors and rule actions: numbers of
// any kind as a double, true 1 and false 0, nil 0, text that ParseFloat reads (decimal notation, the
// infinity and not-a-number spellings). Nothing for any other value.
std::optional<double> ToFloat(const base::Value& v);

}  // namespace vaxo::platform::text
