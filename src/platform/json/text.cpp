// The scalar encodings of the writer: numbers, strings, times and base64.
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/json/writer.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendUnicodeEscape(std::string* out, unsigned code) {
  char buf[6] = {'\\', 'u', kHex[(code >> 12) & 0xF], kHex[(code >> 8) & 0xF], kHex[(code >> 4) & 0xF],
                 kHex[code & 0xF]};
  out->append(buf, sizeof buf);
}

// Length of the valid UTF-8 sequence starting at s[i] and its code point, or 0 when the bytes there do
// not form one (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t DecodeUtf8(std::string_view s, size_t i, unsigned* code) {
  auto b0 = static_cast<unsigned char>(s[i]);
  size_t len;
  unsigned min;
  // The bytes C0 and C1 could only start overlong forms, so the range begins at C2. Continuation
  // bytes and F5 upwards fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, min = 0x80, *code = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, min = 0x800, *code = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, min = 0x10000, *code = b0 & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is refused before its bytes are read.
  if (s.size() - i < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    *code = (*code << 6) | (b & 0x3F);
  }
  // The minimum catches overlong forms the first byte lets through: E0 80 80 decodes to 0, below
  // 0x800. F4 90 80 80 gives 0x110000, which is too high.
  if (*code < min || *code > 0x10FFFF || (*code >= 0xD800 && *code <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// Writes the number in plain decimal, or with an exponent when it is very small or very large. NaN
// and the infinities return false with nothing appended.
bool AppendFloat(std::string* out, double f) {
  if (!std::isfinite(f)) return false;
  // The shortest digits that read back to f, from the scientific form "-d.ddde-07".
  char buf[40];
  // The shortest scientific form of a double takes at most 24 characters, so the buffer cannot run
  // out and the error code can be ignored.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  (void)ec;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', static_cast<size_t>(end - buf)));
  int exp10 = 0;
  // from_chars accepts a minus sign but no plus sign, so a plus is stepped over.
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exp10);
  const char* p = buf;
  // The sign is taken from the text, so negative zero comes out as -0.
  if (*p == '-') out->push_back('-'), ++p;
  char digit_buf[24];
  size_t n = 0;
  for (; p < e; ++p) {
    if (*p != '.') digit_buf[n++] = *p;
  }
  std::string_view digits(digit_buf, n);
  double a = std::fabs(f);
  // Zero is below 1e-6 too and has to be kept out of this branch. 1e-7 is written as 1e-7, while
  // 1e-6 becomes 0.000001; 1e20 is written out in full and 1e21 is not.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // d[.ddd]e[-]x: a minus sign only for negative exponents, no leading zeros.
    out->push_back(digits[0]);
    if (digits.size() > 1) out->append(".").append(digits.substr(1));
    out->push_back('e');
    char xbuf[8];
    auto [xend, xec] = std::to_chars(xbuf, xbuf + sizeof xbuf, exp10);
    (void)xec;
    out->append(xbuf, static_cast<size_t>(xend - xbuf));
    return true;
  }
  // Plain decimal: the digits with the point moved, zeros added where the digits run out.
  if (exp10 < 0) {
    out->append("0.");
    // For 0.00015 the digits are 15 and the exponent is -4, so three zeros go between the point
    // and the digits.
    out->append(static_cast<size_t>(-exp10 - 1), '0');
    out->append(digits);
    return true;
  }
  // 1500 has digits 15 and exponent 3, so int_len is 4 and two zeros follow. 123.45 has int_len 3
  // and the point goes after the third digit.
  auto int_len = static_cast<size_t>(exp10) + 1;
  if (digits.size() <= int_len) {
    out->append(digits);
    out->append(int_len - digits.size(), '0');
  } else {
    out->append(digits.substr(0, int_len)).append(".").append(digits.substr(int_len));
  }
  return true;
}

// Turns a refusal by AppendFloat into an error that names which of the three unsupported values it
// was.
base::Result<std::string> FormatFloat(double f) {
  std::string out;
  if (!AppendFloat(&out, f)) {
    return base::Fail(std::isnan(f) ? "json: unsupported value: NaN"
                                    : (f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf"));
  }
  return out;
}

// Alternates between copying a plain run and handling the one character that ended it. Invalid
// UTF-8 is replaced, so any input bytes give output.
void AppendEscaped(std::string* out, std::string_view s, bool escape_html) {
  size_t i = 0;
  while (i < s.size()) {
    // Runs of characters that need no escaping are copied at once.
    size_t run = i;
    while (run < s.size()) {
      auto r = static_cast<unsigned char>(s[run]);
      // Bytes from 0x80 end the run because they must be decoded before they may be copied.
      bool special = r < 0x20 || r >= 0x80 || r == '"' || r == '\\';
      if (special || (escape_html && (r == '<' || r == '>' || r == '&'))) break;
      ++run;
    }
    out->append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\f': out->append("\\f"); break;
        case '\n': out->append("\\n"); break;
        case '\r': out->append("\\r"); break;
        case '\t': out->append("\\t"); break;
        case '<':
        case '>':
        case '&':
          if (escape_html) {
            AppendUnicodeEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
          break;
        default:
          if (c < 0x20) {
            AppendUnicodeEscape(out, c);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    unsigned code = 0;
    size_t len = DecodeUtf8(s, i, &code);
    if (len == 0) {
      // Only one byte is skipped, so decoding resumes at the next one. A text ending in E2 82, a
      // cut three-byte sequence, gives two replacements.
      out->append("\\ufffd");
      ++i;
    } else if (code == 0x2028 || code == 0x2029) {
      // These two are valid in JSON but were line ends inside older JavaScript string literals.
      // They are escaped whatever escape_html says.
      AppendUnicodeEscape(out, code);
      i += len;
    } else {
      out->append(s.substr(i, len));
      i += len;
    }
  }
}

void AppendQuoted(std::string* out, std::string_view s, bool escape_html) {
  out->push_back('"');
  AppendEscaped(out, s, escape_html);
  out->push_back('"');
}

std::string Quote(std::string_view s, bool escape_html) {
  std::string out;
  // The reserve covers the text and its quotes; escapes may still make the string grow.
  out.reserve(s.size() + 2);
  AppendQuoted(&out, s, escape_html);
  return out;
}

bool AppendTime(std::string* out, const base::Time& t) {
  // Far outside years 0-9999 either way; keeps the calendar arithmetic within range.
  if (t.UnixSec() > (int64_t{1} << 40) || t.UnixSec() < -(int64_t{1} << 40)) return false;
  int64_t year = timefmt::FieldsOf(t).year;
  // RFC 3339 years have four digits. Other years return false and leave the output as it was.
  if (year < 0 || year > 9999) return false;
  out->append(timefmt::Format(t, timefmt::kRFC3339Nano));
  return true;
}

void AppendBase64(std::string* out, const uint8_t* data, size_t size) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Each started group of three bytes takes four characters, so 4 bytes reserve 8.
  out->reserve(out->size() + (size + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= size; i += 3) {
    // Three bytes form 24 bits, read as four groups of six from the top. 4D 61 6E gives the
    // indexes 19, 22, 5 and 46, which is TWFu.
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  // One byte left over fills two characters, the second padded with zero bits: 4D gives TQ==.
  if (size - i == 1) {
    uint32_t v = uint32_t{data[i]} << 16;
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->append("==");
  } else if (size - i == 2) {
    // Two bytes left over fill three characters: 4D 61 gives TWE=.
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8);
    out->push_back(kAlphabet[v >> 18]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back('=');
  }
}

}  // namespace vaxo::platform::json
