/*
 * Turns values into the texts of print, println and printf. Sprintf walks the format once: it
 * copies plain text, reads flags, width, precision and verb into a fresh Spec, and passes that
 * with the next value to One. One picks a formatter by verb and kind of value, and the formatters
 * append to the caller's `out` through Pad or PadNumber. A value that does not suit its verb goes
 * to BadVerb, which writes the problem into the output.
 */
#include "platform/tmpl/printf.h"

#include <cmath>
#include <cstdint>

#include <fmt/format.h>

#include "platform/text/number.h"
#include "platform/text/quote.h"
#include "platform/text/value.h"

namespace vaxo::platform::tmpl::internal {

namespace {

using base::Value;

// Widths and precisions beyond this are refused, so that a format cannot make a huge text.
constexpr int kMaxWidth = 1000;

// A width or precision of -1 means that none was given, which differs from 0: %.0f prints no
// decimals, %f prints six.
struct Spec {
  bool minus = false;  // pad on the right
  bool plus = false;   // sign on non-negative numbers
  bool space = false;  // blank on non-negative numbers
  bool zero = false;   // pad numbers with zeros after the sign
  int width = -1;
  int precision = -1;
  char32_t verb = 'v';
};

// Counts the bytes that do not have the UTF-8 continuation form 10xxxxxx: "°C" has three bytes and
// counts as 2.
size_t CountRunes(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// The first `n` characters of s.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  while (i < s.size()) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // Stops at the lead byte after the last wanted character, so that no character is split:
      // with n = 1, "°C" gives both bytes of "°".
      if (n == 0) break;
      n--;
    }
    i++;
  }
  return s.substr(0, i);
}

// The width is a minimum, so a longer body is appended whole. The zero flag has no effect here.
void Pad(std::string& out, std::string_view body, const Spec& spec) {
  size_t len = CountRunes(body);
  size_t width = spec.width < 0 ? 0 : static_cast<size_t>(spec.width);
  if (len >= width) {
    out += body;
  } else if (spec.minus) {
    out += body;
    out.append(width - len, ' ');
  } else {
    out.append(width - len, ' ');
    out += body;
  }
}

// A number: sign and digits padded as the flags say. `finite` false turns zero padding off.
void PadNumber(std::string& out, bool negative, std::string_view digits, const Spec& spec, bool finite = true) {
  std::string sign = negative ? "-" : spec.plus ? "+" : spec.space ? " " : "";
  // Zeros go between sign and digits, so -42 at width 6 becomes -00042. Left alignment cancels
  // them, as zeros on the right would change the number.
  if (spec.zero && !spec.minus && finite && spec.width > 0) {
    size_t len = sign.size() + CountRunes(digits);
    if (len < static_cast<size_t>(spec.width)) {
      out += sign;
      out.append(static_cast<size_t>(spec.width) - len, '0');
      out += digits;
      return;
    }
  }
  Pad(out, sign + std::string(digits), spec);
}

void BadVerb(std::string& out, const Spec& spec, const Value& v) {
  out += "%!";
  std::string verb;
  if (spec.verb < 0x80) {
    verb = static_cast<char>(spec.verb);
  } else {
    verb = fmt::format("U+{:04X}", static_cast<uint32_t>(spec.verb));
  }
  out += verb;
  if (v.IsNull()) {
    out += "(<nil>)";
    return;
  }
  out += '(';
  out += text::TypeName(v);
  out += '=';
  text::AppendValue(out, v);
  out += ')';
}

// The value as an integer when it is one (a float only when it has no fraction).
bool AsInteger(const Value& v, bool* negative, uint64_t* magnitude) {
  // Subtracting from zero in unsigned arithmetic also gives the magnitude of the lowest int64,
  // 9223372036854775808, where negating the signed value would overflow.
  if (const int64_t* i = v.IfInt()) {
    *negative = *i < 0;
    *magnitude = *negative ? uint64_t{0} - static_cast<uint64_t>(*i) : static_cast<uint64_t>(*i);
    return true;
  }
  if (const uint64_t* u = v.IfUint()) {
    *negative = false;
    *magnitude = *u;
    return true;
  }
  if (const double* f = v.IfFloat()) {
    // Tested before the cast, because converting NaN, an infinity or a number out of range to
    // int64_t is undefined. 3.0 passes as 3; 2.5 is refused.
    if (!std::isfinite(*f) || std::trunc(*f) != *f || std::fabs(*f) >= 9223372036854775808.0) return false;
    auto i = static_cast<int64_t>(*f);
    *negative = i < 0;
    *magnitude = *negative ? uint64_t{0} - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    return true;
  }
  return false;
}

void Integer(std::string& out, const Spec& spec, const Value& v) {
  bool negative = false;
  uint64_t m = 0;
  if (!AsInteger(v, &negative, &m)) return BadVerb(out, spec, v);
  std::string digits;
  switch (spec.verb) {
    case 'd': digits = fmt::format("{}", m); break;
    case 'x': digits = fmt::format("{:x}", m); break;
    default: digits = fmt::format("{:X}", m); break;
  }
  Spec s = spec;
  // Precision is the least number of digits and switches the zero flag off: %08.3d prints 7 as
  // five blanks and 007. With precision 0, the number 0 has no digits at all.
  if (spec.precision >= 0) {
    if (digits.size() < static_cast<size_t>(spec.precision)) {
      digits.insert(0, static_cast<size_t>(spec.precision) - digits.size(), '0');
    }
    if (spec.precision == 0 && m == 0) digits.clear();
    s.zero = false;
  }
  PadNumber(out, negative, digits, s);
}

void HexText(std::string& out, const Spec& spec, std::string_view bytes) {
  std::string digits;
  const char* hex = spec.verb == 'x' ? "0123456789abcdef" : "0123456789ABCDEF";
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    digits += hex[b >> 4];
    digits += hex[b & 15];
  }
  Pad(out, digits, spec);
}

void Float(std::string& out, const Spec& spec, const Value& v) {
  double x = 0;
  if (!v.ToDouble(&x)) return BadVerb(out, spec, v);
  bool upper = spec.verb == 'E' || spec.verb == 'G';
  if (std::isnan(x)) return Pad(out, spec.plus ? "+NaN" : spec.space ? " NaN" : "NaN", spec);
  if (std::isinf(x)) return Pad(out, x < 0 ? "-Inf" : spec.space && !spec.plus ? " Inf" : "+Inf", spec);
  // signbit sees the sign of -0.0, which x < 0 would lose. The digits are made from the absolute
  // value, since PadNumber writes the sign.
  bool negative = std::signbit(x);
  double a = std::fabs(x);
  std::string digits;
  switch (spec.verb) {
    case 'f':
    case 'F': digits = text::FormatFixed(a, spec.precision < 0 ? 6 : spec.precision); break;
    case 'e':
    case 'E': digits = fmt::format("{:.{}e}", a, spec.precision < 0 ? 6 : spec.precision); break;
    default:  // g, G and the numbers of v
      if (spec.precision < 0) {
        digits = text::FormatFloat(a);
      } else {
        digits = fmt::format("{:.{}g}", a, spec.precision == 0 ? 1 : spec.precision);
      }
      break;
  }
  if (upper) {
    for (char& c : digits) {
      if (c == 'e') c = 'E';
    }
  }
  PadNumber(out, negative, digits, spec);
}

void String(std::string& out, const Spec& spec, std::string_view s) {
  // Cutting comes before padding: %5.2s turns "boiler" into three blanks and "bo".
  if (spec.precision >= 0) s = FirstRunes(s, static_cast<size_t>(spec.precision));
  Pad(out, s, spec);
}

std::string_view BytesText(const base::Bytes& b) {
  return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

void One(std::string& out, const Spec& spec, const Value& v) {
  switch (spec.verb) {
    case 'v':
      // Numbers under v take the path of d or g on a copy of the spec, so width, precision and
      // flags work as they do there.
      if (v.IsInt() || v.IsUint()) {
        Spec s = spec;
        s.verb = 'd';
        return Integer(out, s, v);
      }
      if (v.IsFloat()) {
        Spec s = spec;
        s.verb = 'g';
        return Float(out, s, v);
      }
      [[fallthrough]];
    case 's':
      if (const std::string* s = v.IfString()) return String(out, spec, *s);
      if (const base::Bytes* b = v.IfBytes(); b != nullptr && spec.verb == 's') return String(out, spec, BytesText(*b));
      return String(out, spec, text::FormatValue(v));
    case 'q':
      if (const std::string* s = v.IfString()) {
        std::string_view t = *s;
        // The cut is made before quoting, so it cannot remove the closing quote or split an
        // escape.
        if (spec.precision >= 0) t = FirstRunes(t, static_cast<size_t>(spec.precision));
        return Pad(out, text::Quote(t), spec);
      }
      if (const base::Bytes* b = v.IfBytes()) return Pad(out, text::Quote(BytesText(*b)), spec);
      return Pad(out, text::QuoteValue(v), spec);
    case 'd': return Integer(out, spec, v);
    case 'x':
    case 'X':
      if (const std::string* s = v.IfString()) return HexText(out, spec, *s);
      if (const base::Bytes* b = v.IfBytes()) return HexText(out, spec, BytesText(*b));
      return Integer(out, spec, v);
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': return Float(out, spec, v);
    case 't':
      if (const bool* b = v.IfBool()) return Pad(out, *b ? "true" : "false", spec);
      return BadVerb(out, spec, v);
    default: return BadVerb(out, spec, v);
  }
}

// Reads digits at format[i] into *n (capped); returns false when they exceed kMaxWidth.
bool Digits(std::string_view format, size_t& i, int* n) {
  *n = 0;
  bool ok = true;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // n stops growing once it is past the cap, at 10009 at most, so it cannot overflow. The loop
    // still consumes the remaining digits, which leaves i behind the number.
    if (*n <= kMaxWidth) *n = *n * 10 + (format[i] - '0');
    if (*n > kMaxWidth) ok = false;
    i++;
  }
  return ok;
}

// Decodes the UTF-8 character at i, which must be inside s. A sequence cut off by the end of s is
// taken as one byte. For é, C3 A9: n = 2, C3 & 1F = 3, and 3 << 6 | 29 = E9.
char32_t Rune(std::string_view s, size_t i, size_t* len) {
  auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
  if (i + n > s.size()) n = 1;
  *len = n;
  if (n == 1) return b;
  char32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; k++) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

}  // namespace

std::string Sprint(std::span<const base::Value> args) {
  std::string out;
  bool prev_string = false;
  for (size_t i = 0; i < args.size(); i++) {
    bool is_string = args[i].IsString();
    // The values 1, 2, "a", 3 give "1 2a3".
    if (i > 0 && !is_string && !prev_string) out += ' ';
    text::AppendValue(out, args[i]);
    prev_string = is_string;
  }
  return out;
}

std::string Sprintln(std::span<const base::Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); i++) {
    if (i > 0) out += ' ';
    text::AppendValue(out, args[i]);
  }
  out += '\n';
  return out;
}

std::string Sprintf(std::string_view format, std::span<const base::Value> args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out += format.substr(i);
      break;
    }
    out += format.substr(i, pct - i);
    i = pct + 1;
    Spec spec;
    // Flags may come in any order and repeat; # is accepted without effect. %05d sets the zero
    // flag here and leaves 5 as the width.
    for (; i < format.size(); i++) {
      char c = format[i];
      if (c == '-') {
        spec.minus = true;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == ' ') {
        spec.space = true;
      } else if (c == '0') {
        spec.zero = true;
      } else if (c != '#') {
        break;
      }
    }
    size_t width_at = i;
    bool bad_width = !Digits(format, i, &spec.width);
    // Digits stores 0 when it finds none, so an unmoved i is what tells a missing width. After a
    // dot the 0 is kept: %.f means precision 0.
    if (i == width_at) spec.width = -1;
    bool bad_prec = false;
    if (i < format.size() && format[i] == '.') {
      i++;
      bad_prec = !Digits(format, i, &spec.precision);
    }
    // A refused number is reported and dropped, and the verb still prints: %2000d with 7 gives
    // %!(BADWIDTH)7.
    if (bad_width) {
      out += "%!(BADWIDTH)";
      spec.width = -1;
    }
    if (bad_prec) {
      out += "%!(BADPREC)";
      spec.precision = -1;
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    size_t len = 1;
    spec.verb = Rune(format, i, &len);
    i += len;
    if (spec.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out.append(format.substr(i - len, len));
      out += "(MISSING)";
      continue;
    }
    // The value counts as used even when One reports it as unfit, which keeps later verbs paired
    // with their own values.
    One(out, spec, args[next++]);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); k++) {
      if (k > next) out += ", ";
      out += text::TypeName(args[k]);
      out += '=';
      text::AppendValue(out, args[k]);
    }
    out += ')';
  }
  return out;
}

}  // namespace vaxo::platform::tmpl::internal
