// UTF-8 decoding shared by the quoting and trimming code of this package. Internal: not for other
// packages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vaxo::platform::text::internal {

// One decoded character: the code point and its length in bytes. An invalid sequence (bad lead byte,
// missing or bad continuation, overlong form, surrogate, beyond U+10FFFF) gives `valid` false and a
// length of 1, so the caller can step over the bad byte alone.
struct Rune {
  char32_t cp = 0;
  int len = 1;
  bool valid = false;
};

inline Rune DecodeRune(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  if (b0 < 0x80) return {b0, 1, true};
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return {};
    return {static_cast<char32_t>(((b0 & 0x1F) << 6) | (at(i + 1) & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return {};
    char32_t cp = static_cast<char32_t>(((b0 & 0x0F) << 12) | ((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F));
    if (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {};
    char32_t cp = static_cast<char32_t>(((b0 & 0x07) << 18) | ((at(i + 1) & 0x3F) << 12) |
                                        ((at(i + 2) & 0x3F) << 6) | (at(i + 3) & 0x3F));
    if (cp < 0x10000 || cp > 0x10FFFF) return {};
    return {cp, 4, true};
  }
  return {};
}

// Appends the UTF-8 form of a valid code point.
inline void AppendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace vaxo::platform::text::internal
