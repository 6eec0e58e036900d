// Dotted JSON paths and flattening.
//
// A path names a value inside nested objects and arrays by its keys joined with ".": "a.b.0.c" is the
// member c of the first item of the array under a.b. A segment made only of decimal digits indexes an
// array when the value there is an array, and is an ordinary key for an object.
//
// Flattening brings nested objects and arrays to one level: the key of a nested value is the path of
// keys from the top joined with a separator the caller chooses, array items take their index from 0 as
// key, and an empty object or array leaves no key. With "_": {"a":{"b":1},"c":[5,6]} gives a_b = 1,
// c_0 = 5 and c_1 = 6.
//
// All functions are safe to call from any thread on values no other thread changes.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/json/codec.h"

namespace vaxo::platform::json {

// The value at `path` inside `root`, or nullptr when any segment is missing. The empty path is root.
const base::Value* Lookup(const base::Value& root, std::string_view path);

// Sets the value at `path`, creating objects (maps) for missing segments. Fails when a segment runs
// into a value that is neither an object nor an array, or an array index is out of range; root is then
// unchanged. A null root becomes an object.
base::Status SetPath(base::Value* root, std::string_view path, base::Value value);

// The same on JSON text: returns the text with the value at `path` replaced by, or the missing members
// added with, the encoding of `value`. Everything else in the text (member order, number literals,
// white space) is kept as written. Fails on invalid JSON, on a path through a value that is neither an
// object nor an array, and on an array index out of range.
base::Result<std::string> SetPathInText(std::string_view json, std::string_view path, const base::Value& value);

// Flattens a map as described above. Nested values are copied (lists and maps flattened away); other
// values are kept as they are.
base::ValueMap Flatten(const base::ValueMap& object, std::string_view separator);

// Decodes `json` (numbers as float64) and flattens it. Fails on invalid JSON and when the top level is
// not an object.
base::Result<base::ValueMap> FlattenText(std::string_view json, std::string_view separator,
                                         const DecodeOptions& options = {});

}  // namespace vaxo::platform::json
