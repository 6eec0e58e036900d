/*
 * Escapes text for URLs and HTML, undoes the URL form, trims white space and checks UTF-8. The
 * escapers go byte by byte into a new string, while the trimmers and the UTF-8 check step from
 * character to character with internal::DecodeRune. Trimming copies nothing, so the storage behind
 * the argument must outlive the returned view.
 */
#include "platform/text/escape.h"

#include "platform/text/quote.h"
#include "platform/text/utf8.h"

namespace vaxo::platform::text {

namespace {

bool Unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

int EscapeHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The last character of `s` decoded, for trimming from the right: start offset and rune. A trailing
// invalid byte counts as one character that is not white space.
size_t LastRuneStart(std::string_view s) {
  // `s` must not be empty, or size() - 1 wraps round; TrimRightSpace tests for that before each
  // call.
  size_t i = s.size() - 1;
  // Step back over at most three continuation bytes to the lead byte.
  for (int k = 0; k < 3 && i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80; ++k) --i;
  internal::Rune r = internal::DecodeRune(s, i);
  // The decoded character must end exactly where `s` ends. In "\xC2\xA0\xA0" the step back reaches
  // C2, whose character is 2 bytes long and not 3, so the last A0 stands alone as a broken byte.
  if (!r.valid || i + static_cast<size_t>(r.len) != s.size()) return s.size() - 1;
  return i;
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (Unreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // Unsigned before the shift: where char is signed, a byte such as 0xB0 is negative and b >>
      // 4 would index before kHex.
      auto b = static_cast<uint8_t>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out;
}

base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // A missing digit counts as a bad one: for "a%4" the "%" is at 1, hi is 4 and lo is -1,
      // because index 3 is past the end.
      int hi = i + 1 < s.size() ? EscapeHexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? EscapeHexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        std::string text = "invalid URL escape ";
        // substr stops at the end of the text, so a cut-off escape is quoted as far as it goes.
        AppendQuote(text, s.substr(i, 3));
        return base::Fail(std::move(text));
      }
      out += static_cast<char>((hi << 4) | lo);
      // Passes the two hex digits; the loop's own step passes the "%".
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimLeftSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    internal::Rune r = internal::DecodeRune(s, i);
    if (!r.valid || !IsSpace(r.cp)) break;
    i += static_cast<size_t>(r.len);
  }
  return s.substr(i);
}

std::string_view TrimRightSpace(std::string_view s) {
  while (!s.empty()) {
    size_t start = LastRuneStart(s);
    internal::Rune r = internal::DecodeRune(s, start);
    if (!r.valid || !IsSpace(r.cp)) break;
    // Cuts the whole character, not just its last byte, so a multi-byte space leaves no broken
    // remainder behind.
    s = s.substr(0, start);
  }
  return s;
}

std::string_view TrimSpace(std::string_view s) { return TrimRightSpace(TrimLeftSpace(s)); }

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const internal::Rune r = internal::DecodeRune(s, i);
    if (!r.valid) return false;
    i += static_cast<size_t>(r.len);
  }
  return true;
}

}  // namespace vaxo::platform::text
