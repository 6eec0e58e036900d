/*
 * Turns arbitrary bytes into a double-quoted literal and back. Quoting decodes one character at a
 * time and chooses between its raw bytes and an escape; a broken sequence is taken one byte at a
 * time, so quoting has no failure case. Unquote walks the text once and gives up with ErrSyntax at
 * the first thing it cannot read. Both list forms go through one template, which appends its items
 * to a single string.
 */
#include "platform/text/quote.h"

#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace vaxo::platform::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Goes from the highest digit down, so leading zeros are kept: 0x1b with 4 digits uses shifts 12,
// 8, 4, 0 and gives 001b.
void AppendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <typename Items>
std::string QuoteItems(const Items& items) {
  std::string out = "[";
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += ' ';
    first = false;
    AppendQuote(out, item);
  }
  out += ']';
  return out;
}

}  // namespace

void AppendQuote(std::string& out, std::string_view s) {
  // Room for the text and its two quotes; escapes are longer than what they replace and may make
  // the string grow again.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    internal::Rune r = internal::DecodeRune(s, i);
    if (!r.valid) {
      out += "\\x";
      AppendHex(out, static_cast<uint8_t>(s[i]), 2);
      i += 1;
      continue;
    }
    char32_t c = r.cp;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (IsPrint(c)) {
      // Copies the source bytes as they stand, so there is no need to encode the code point again.
      out.append(s.substr(i, static_cast<size_t>(r.len)));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\v': out += "\\v"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default:
          // From 0x80 on the \x form would not read back: U+0085 is the two bytes c2 85, while
          // \x85 stands for the single byte 85.
          if (c < 0x80) {
            out += "\\x";
            AppendHex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            AppendHex(out, c, 4);
          } else {
            out += "\\U";
            AppendHex(out, c, 8);
          }
      }
    }
    i += static_cast<size_t>(r.len);
  }
  out += '"';
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuote(out, s);
  return out;
}

std::string QuoteList(std::span<const std::string> items) { return QuoteItems(items); }
std::string QuoteList(std::span<const std::string_view> items) { return QuoteItems(items); }

base::Result<std::string> Unquote(std::string_view q) {
  auto syntax = [] { return std::unexpected(ErrSyntax); };
  // The size check comes first because front() needs a non-empty text, and because a lone quote
  // would pass as both the opening and the closing one.
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return syntax();
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return syntax();
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (i + 1 >= s.size()) return syntax();
    char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': out += '\\'; continue;
      case '"': out += '"'; continue;
      default: break;
    }
    int digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    // i already stands behind the escape letter, so this bound keeps the digit loop inside s.
    if (digits == 0 || i + static_cast<size_t>(digits) > s.size()) return syntax();
    uint32_t v = 0;
    for (int k = 0; k < digits; ++k) {
      int h = HexValue(s[i + static_cast<size_t>(k)]);
      if (h < 0) return syntax();
      // Eight digits fill the 32 bits exactly, so nothing is shifted out.
      v = (v << 4) | static_cast<uint32_t>(h);
    }
    i += static_cast<size_t>(digits);
    if (e == 'x') {
      out += static_cast<char>(v);
    } else {
      // AppendRune does not check its argument, so surrogates and values beyond the last code
      // point must be stopped here.
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return syntax();
      internal::AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

}  // namespace vaxo::platform::text
