// Pieces shared by the small languages (compiled expressions and rule conditions): the scanning of
// numbers, quoted texts and names, the text of a syntax error, and the value rules that both languages
// use for equality and ordering.
//
// Everything here is a pure function of its arguments; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/value.h"

namespace vaxo::platform::lang {

using base::Error;
using base::Result;
using base::Value;

// An error found at byte offset `pos` of a source text: "<what> at column <pos+1>".
Error SyntaxError(std::string_view what, size_t pos);

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsIdentChar(char c) { return IsIdentStart(c) || IsDigit(c); }
inline bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A number literal read from a source text.
struct Number {
  bool is_int = false;  // written without a point or an exponent, and read as an integer
  int64_t i = 0;        // the value when is_int
  double f = 0;         // the value as a float (always set)
  size_t end = 0;       // offset just past the literal
};

// Reads the decimal number literal that starts at text[pos] (which must be a digit): digits, an
// optional point followed by at least one digit, an optional exponent (e or E, optional sign, digits).
// With `integers` true a literal without point and exponent is an integer, and one that does not fit in
// 64 signed bits is an error; otherwise every literal is a float. A float beyond the double range is an
// error. A letter or digit right after the literal is an error ("12ab").
Result<Number> ScanNumber(std::string_view text, size_t pos, bool integers);

// How a backslash inside a quoted text is read.
enum class Escapes {
  // \n \t \r \0 \a \b \f \v \\ \' \" \xHH \uHHHH \UHHHHHHHH; any other escape is an error.
  Full,
  // Only \\ and a backslash before the text's own quote are escapes; every other backslash stays in
  // the text, so regular expressions such as '\d+' can be written as they are.
  Minimal,
};

// Reads the quoted text that starts at text[pos] (a ' or " character) up to the matching quote.
// Returns the text without quotes and, in `end`, the offset just past the closing quote.
// Fails on a missing closing quote, a line break inside the quotes, or a bad escape.
Result<std::string> ScanQuoted(std::string_view text, size_t pos, Escapes escapes, size_t* end);

// The kind name used in error texts ("float64", "string", "nil", ...).
std::string_view KindOf(const Value& v);

// True when v holds a number of any width; then *out is its value as a double.
inline bool AsDouble(const Value& v, double* out) { return v.ToDouble(out); }

// Equality of the languages' == and `in`: numbers of any width compare by value (1 == 1.0), every
// other pair must be of the same kind with equal contents (lists and maps element by element).
// Never fails; values of different kinds are simply not equal.
bool Equal(const Value& a, const Value& b);

enum class Order { Less, Same, Greater, Unordered, Incomparable };

// Ordering of the languages' < <= > >=: numbers of any width by value (exactly, also between 64-bit
// integers and floats), texts byte by byte, times by instant, durations by length. A NaN gives
// Unordered (every ordered comparison false); other pairs give Incomparable (an error for the caller).
Order Compare(const Value& a, const Value& b);

}  // namespace vaxo::platform::lang
