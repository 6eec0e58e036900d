// Numbers as text: the float forms the system prints, and the strict readers for numbers and Booleans.
//
// Every function here is pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::text {

// Causes of every parse error below; test with err.Is(ErrSyntax) / err.Is(ErrRange).
extern const base::Error ErrSyntax;  // "invalid syntax"
extern const base::Error ErrRange;   // "value out of range"

// The default text of a float ("%v"), which is also the value form of the time-series files: the
// shortest decimal that reads back as the same double. With e the decimal exponent of the first
// significant digit, e < -4 or e >= 6 gives exponent form with at least two exponent digits (1e+06,
// 1e-05, 1.234567e+06); otherwise a plain decimal without trailing zeros or point (3, 100000, 0.0001,
// 123456.7). Negative zero is "-0", not-a-number "NaN", the infinities "+Inf" and "-Inf".
std::string FormatFloat(double x);
// Appends FormatFloat(x) to `out` without building a temporary string.
void AppendFloat(std::string& out, double x);

// Plain decimal without exponent, the fewest digits that read back (3.0 -> "3", 2.5 -> "2.5",
// 1e21 -> "1000000000000000000000", 1e-7 -> "0.0000001"). NaN and the infinities as FormatFloat.
std::string FormatFloatPlain(double x);
void AppendFloatPlain(std::string& out, double x);

// Fixed point with exactly `decimals` digits after the point, correctly rounded from the exact binary
// value ("%.2f" is FormatFixed(x, 2); "%f" is FormatFixed(x, 6)). `plus` writes a "+" before values
// that are not negative ("%+.2f"). NaN is "NaN" ("+NaN" with `plus`), the infinities "+Inf" / "-Inf".
// A negative `decimals` counts as 0.
std::string FormatFixed(double x, int decimals, bool plus = false);

// Reads the whole text as a 64-bit float: an optional sign, then decimal digits with an optional point
// and fraction (at least one digit) and an optional exponent (e or E, optional sign, digits); or a
// hexadecimal mantissa "0x"/"0X" with a required binary exponent (0x1.8p3 = 12); or "inf", "infinity"
// (either with an optional sign) or "nan", in any letter case. No white space, no digit separators.
// Returns the nearest double. Fails with `strconv.ParseFloat: parsing "<text>": invalid syntax`
// (cause ErrSyntax), or with "...: value out of range" (cause ErrRange) when the magnitude is beyond
// the largest double; a value too small to represent reads as zero of its sign without an error.
base::Result<double> ParseFloat(std::string_view s);

// Reads the whole text as a signed integer of `bits` bits (8, 16, 32 or 64) in `base` (2 to 36), with
// an optional sign. Base 0 takes the base from a prefix after the sign: "0x"/"0X" hexadecimal,
// "0o"/"0O" octal, "0b"/"0B" binary, a leading "0" octal, else decimal. Fails with
// `strconv.ParseInt: parsing "<text>": invalid syntax` (cause ErrSyntax) or "...: value out of range"
// (cause ErrRange); a base outside 0, 2..36 or bits outside 1..64 fail with "invalid base N" /
// "invalid bit size N".
base::Result<int64_t> ParseInt(std::string_view s, int base = 10, int bits = 64);

// As ParseInt for an unsigned integer; no sign is allowed ("strconv.ParseUint: ...").
base::Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bits = 64);

// Exactly one of the twelve words: "1", "t", "T", "TRUE", "true", "True" give true; "0", "f", "F",
// "FALSE", "false", "False" give false. Anything else fails with
// `strconv.ParseBool: parsing "<text>": invalid syntax` (cause ErrSyntax).
base::Result<bool> ParseBool(std::string_view s);

}  // namespace vaxo::platform::text
