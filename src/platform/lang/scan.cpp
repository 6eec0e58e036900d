/*
 * Turns number and quoted-text literals of a source text into values. Both scanners walk forward
 * from a given offset and hand back the offset just past the literal, so the caller can go on from
 * there. Their failures go through SyntaxError, with the column of the literal's start, or of the
 * backslash when an escape is bad.
 */
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "platform/lang/lang.h"

namespace vaxo::platform::lang {

Error SyntaxError(std::string_view what, size_t pos) { return Error(fmt::format("{} at column {}", what, pos + 1)); }

Result<Number> ScanNumber(std::string_view text, size_t pos, bool integers) {
  size_t i = pos;
  while (i < text.size() && IsDigit(text[i])) i++;
  bool is_float = false;
  if (i < text.size() && text[i] == '.') {
    // A point must have a digit after it, so "1." fails here instead of leaving the point for the
    // caller.
    if (i + 1 >= text.size() || !IsDigit(text[i + 1])) return base::Fail(SyntaxError("invalid number", pos));
    is_float = true;
    i++;
    while (i < text.size() && IsDigit(text[i])) i++;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) j++;
    if (j >= text.size() || !IsDigit(text[j])) return base::Fail(SyntaxError("invalid number", pos));
    while (j < text.size() && IsDigit(text[j])) j++;
    is_float = true;
    i = j;
  }
  // Also refuses a second point: "1.2.3" stops after 1.2 and fails here.
  if (i < text.size() && (IsIdentChar(text[i]) || text[i] == '.')) {
    return base::Fail(SyntaxError("invalid number", pos));
  }
  Number n;
  n.end = i;
  const char* first = text.data() + pos;
  const char* last = text.data() + i;
  if (integers && !is_float) {
    // 9223372036854775808 is one past the largest int64_t, so it fails here; with `integers` false
    // the same digits are read as a float below.
    auto [p, ec] = std::from_chars(first, last, n.i);
    if (ec != std::errc() || p != last) return base::Fail(SyntaxError("number out of range", pos));
    n.is_int = true;
    // May round once the integer needs more than 53 bits; n.i stays exact.
    n.f = static_cast<double>(n.i);
    return n;
  }
  auto [p, ec] = std::from_chars(first, last, n.f);
  if (ec != std::errc() || p != last || !std::isfinite(n.f)) {
    return base::Fail(SyntaxError("number out of range", pos));
  }
  return n;
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes one to four bytes, the lead byte first and six bits of cp in each later byte. For cp 0xE9
// the second branch gives 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9. ScanQuoted refuses surrogates
// and values above 0x10FFFF before calling.
void AppendUtf8(std::string* out, uint32_t cp) {
  if (cp < 0x80) {
    out->push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

Result<std::string> ScanQuoted(std::string_view text, size_t pos, Escapes escapes, size_t* end) {
  const char quote = text[pos];
  std::string out;
  size_t i = pos + 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == quote) {
      *end = i + 1;
      return out;
    }
    if (c == '\n' || c == '\r') break;
    if (c != '\\') {
      out.push_back(c);
      i++;
      continue;
    }
    if (i + 1 >= text.size()) break;
    char e = text[i + 1];
    if (escapes == Escapes::Minimal) {
      // The pair is consumed together, so in 'a\\' the second backslash cannot escape the closing
      // quote.
      if (e == quote || e == '\\') {
        out.push_back(e);
      } else {
        out.push_back('\\');
        out.push_back(e);
      }
      i += 2;
      continue;
    }
    // Stays 0 for one-character escapes, which the switch writes itself.
    size_t digits = 0;
    switch (e) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case '0': out.push_back('\0'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'x': digits = 2; break;
      case 'u': digits = 4; break;
      case 'U': digits = 8; break;
      default: return base::Fail(SyntaxError("unknown escape sequence", i));
    }
    if (digits == 0) {
      i += 2;
      continue;
    }
    uint32_t cp = 0;
    for (size_t k = 0; k < digits; k++) {
      // The end of the text counts as a bad digit, so a short escape fails without reading past
      // it.
      int d = i + 2 + k < text.size() ? HexDigit(text[i + 2 + k]) : -1;
      if (d < 0) return base::Fail(SyntaxError("invalid escape sequence", i));
      // Eight digits fill exactly 32 bits, so cp cannot overflow.
      cp = cp * 16 + static_cast<uint32_t>(d);
    }
    if (e == 'x') {
      out.push_back(static_cast<char>(cp));
    } else {
      // Surrogate halves are refused even as a pair: U+1F600 has to be written \U0001F600.
      if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return base::Fail(SyntaxError("invalid escape sequence", i));
      }
      AppendUtf8(&out, cp);
    }
    i += 2 + digits;
  }
  return base::Fail(SyntaxError("unterminated text", pos));
}

}  // namespace vaxo::platform::lang
