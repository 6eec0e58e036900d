// Whole-document JSON encoding and decoding of dynamic values (base::Value).
//
// Encode follows the writer's rules (writer.h): maps with sorted keys, lists in order, a null Value as
// null, an empty made list as [], Time as RFC 3339 with up to nine fraction digits and "Z" for UTC,
// Duration as whole nanoseconds, bytes as padded standard base64. NaN, the infinities, a Time outside
// years 0-9999 and lists/maps that contain themselves make the encoding fail.
//
// Decode turns JSON text into a Value: objects into maps, arrays into lists, strings, Booleans, null, and
// numbers into 64-bit floats (so integers above 2^53 lose precision, as every reader of the system
// expects), or into int64 where they fit when DecodeOptions::keep_integers is set. Input is bounded by a
// size and a nesting-depth limit. Errors report the byte offset where the text went wrong.
//
// All functions are safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/json/writer.h"

namespace vaxo::platform::json {

struct DecodeOptions {
  // Deepest nesting of arrays and objects accepted.
  size_t max_depth = 1000;
  // Longest text accepted, in bytes; 0 means no limit.
  size_t max_bytes = 64u << 20;
  // Keep numbers written without fraction or exponent as int64 when they fit, instead of float64.
  bool keep_integers = false;
};

// Why a text could not be decoded or bound. The web server turns Syntax and Type errors into its
// "Syntax error: offset=..., error=..." and "Unmarshal type error: expected=..., got=..., field=...,
// offset=..." answers.
struct DecodeError {
  enum class Kind : uint8_t {
    Syntax,  // not JSON; offset = bytes read when the fault was found, message = what was wrong
    Type,    // a value of the wrong JSON kind or out of range for its field
    Limit,   // over the size or depth limit; message says which
  };
  Kind kind = Kind::Syntax;
  int64_t offset = 0;
  std::string message;
  // Type errors only: the field's type name ("string", "int64", "uint8", "float64", "bool", "[]string",
  // "time.Duration", or a record's name), the JSON found ("string", "bool", "array", "object",
  // "number", or "number <literal>" for numbers out of range or not whole), and the field as the dotted
  // path of keys from the top ("device.port"). The offset is just past the offending value (past the
  // opening bracket for an array or object).
  std::string expected;
  std::string got;
  std::string field;

  // One-line text for logs and plain error answers.
  std::string Text() const;
  base::Error ToError() const { return base::Error(Text()); }
};

// The whole value as JSON text, or the first error (nothing is returned on failure).
base::Result<std::string> Encode(const base::Value& value, const WriteOptions& options = {});

// The JSON text as a value. Errors: DecodeError::Text() of a syntax or limit error.
base::Result<base::Value> Decode(std::string_view text, const DecodeOptions& options = {});
// The same with the structured error.
std::expected<base::Value, DecodeError> DecodeDetailed(std::string_view text,
                                                       const DecodeOptions& options = {});

// True when `text` is one complete JSON value (white space around it allowed).
bool Valid(std::string_view text);

}  // namespace vaxo::platform::json
