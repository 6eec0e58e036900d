// Escaping for URLs and HTML, trimming of white space, and the check of UTF-8 text.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::text {

// A URL query component: ASCII letters, digits and - _ . ~ stay; a space becomes "+"; every other byte
// (each byte of a multi-byte character too) becomes "%" and two upper-case hex digits.
// "°C" -> "%C2%B0C", "a b&c" -> "a+b%26c".
std::string QueryEscape(std::string_view s);

// The inverse of QueryEscape: "+" becomes a space and "%XX" (either case) the byte XX. A "%" not
// followed by two hex digits fails with `invalid URL escape "%zz"` (the bad escape quoted).
base::Result<std::string> QueryUnescape(std::string_view s);

// HTML text: & < > " ' become &amp; &lt; &gt; &#34; &#39;; all else is unchanged.
std::string HTMLEscape(std::string_view s);

// Whether the code point is white space: \t \n \v \f \r, the space, U+0085, U+00A0 and the other
// Unicode space separators (U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsSpace(char32_t c);

// The text without white space (IsSpace, read as UTF-8) at either end. The result views `s`.
std::string_view TrimSpace(std::string_view s);
std::string_view TrimLeftSpace(std::string_view s);
std::string_view TrimRightSpace(std::string_view s);

// Whether `s` is well-formed UTF-8: shortest forms only, no surrogates, nothing past U+10FFFF.
bool ValidUTF8(std::string_view s);

}  // namespace vaxo::platform::text
