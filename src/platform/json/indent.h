// Re-indenting JSON text as written: member order, number literals and string contents stay exactly as
// they are; only the white space between tokens changes.
//
// Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::json {

// `text` (one complete JSON value) with every object member and array item on a line of its own,
// indented by `indent` per level, ": " after each key, and empty objects and arrays kept as {} and [].
// Strings get the system's escapes of "<", ">", "&", U+2028 and U+2029. Fails on text that is not JSON.
//
//   Indent(R"({"a":[1,2],"b":{}})", "  ")  ->  "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}"
base::Result<std::string> Indent(std::string_view text, std::string_view indent);

}  // namespace vaxo::platform::json
