// Double-quoted text with backslash escapes ("%q"), and its inverse.
//
// Pure functions, safe to call from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace vaxo::platform::text {

// The text between double quotes. Printable characters of any script (letters, marks, numbers,
// punctuation, symbols and the ASCII space) stand as themselves, a double quote or backslash behind a
// backslash; bytes 7 to 13 as \a \b \t \n \v \f \r; any other byte that is not part of a valid printable
// UTF-8 character as \x and two lower-case hex digits; a valid but non-printable character of two or
// more bytes as \u and four hex digits (\U and eight beyond U+FFFF).
std::string Quote(std::string_view s);
void AppendQuote(std::string& out, std::string_view s);

// Each item quoted, separated by single blanks, inside brackets: ["start" "stop"].
std::string QuoteList(std::span<const std::string> items);
std::string QuoteList(std::span<const std::string_view> items);

// Undoes Quote: the text must be a double-quoted literal with nothing around it; inside it a raw
// double quote or line feed is not allowed, and the escapes are \a \b \f \n \r \t \v \\ \" \xHH (one raw
// byte), \uHHHH and \UHHHHHHHH (a valid code point, written as UTF-8). Returns the bytes; fails with
// "invalid syntax" (cause ErrSyntax) otherwise.
base::Result<std::string> Unquote(std::string_view quoted);

// Whether the code point is printable in the sense of Quote (general category L, M, N, P or S, or
// U+0020).
bool IsPrint(char32_t c);

}  // namespace vaxo::platform::text
