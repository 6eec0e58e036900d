// The built-in functions and the values that execution passes around. Internal to this package.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/tmpl/tree.h"

namespace vaxo::platform::tmpl::internal {

// A value during execution. `missing` marks the result of reading a key that is not there (printed
// "<no value>" in text mode; null wherever it is used as an argument). `html` marks markup that a
// caller's function vouches for.
struct Val {
  base::Value v;
  bool missing = false;
  bool html = false;
};

// The built-in function of that name, or Builtin::None.
Builtin LookupBuiltin(std::string_view name);

// Argument counts a built-in accepts; *max is -1 when there is no upper bound.
void BuiltinArity(Builtin b, int* min, int* max);

// Whether a value counts as true for if, with, and, or and not: false, zero, nil and empty texts,
// lists and maps do not; everything else does.
bool Truth(const base::Value& v);

// Calls a built-in other than and/or (which execution evaluates lazily). `args` hold null for missing
// values, except that `index` gets to see them through `missing`. Fails with the text that execution
// puts after "error calling <name>: ".
base::Result<Val> CallBuiltin(Builtin b, std::span<const Val> args);

// Text escaped for a quoted JavaScript string: \\ \' \" and \u escapes for < > & = line breaks,
// control characters, U+2028 and U+2029.
std::string JSEscape(std::string_view s);

}  // namespace vaxo::platform::tmpl::internal
