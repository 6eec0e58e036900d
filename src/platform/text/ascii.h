// ASCII letter case and white space, the same whatever the process's locale: bytes outside ASCII (each
// byte of a multi-byte UTF-8 character too) are never changed, folded or trimmed.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace vaxo::platform::text {

// The white space that ASCIITrimSpace removes: the space, \t \n \v \f \r.
inline constexpr std::string_view kASCIISpace = " \t\n\v\f\r";

// `c` with A..Z made a..z; every other byte unchanged.
constexpr char ASCIILower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` with A..Z made a..z.
std::string ASCIILower(std::string_view s);

// Whether `a` and `b` are equal but for the case of ASCII letters ("Content-Type" and "content-TYPE").
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the bytes of `cutset` at either end. The result views `s`.
std::string_view Trim(std::string_view s, std::string_view cutset);

// `s` without ASCII white space (kASCIISpace) at either end. The result views `s`.
inline std::string_view ASCIITrimSpace(std::string_view s) { return Trim(s, kASCIISpace); }

}  // namespace vaxo::platform::text
