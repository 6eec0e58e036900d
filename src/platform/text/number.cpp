#include "platform/text/number.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/text/ascii.h"
#include "platform/text/quote.h"

namespace vaxo::platform::text {

const base::Error ErrSyntax = base::Error::Sentinel("invalid syntax");
const base::Error ErrRange = base::Error::Sentinel("value out of range");

namespace {

// Shortest round-trip digits of a finite, non-zero |x|: the significant digits without point and the
// decimal exponent of the first one (1234.5 -> "12345", 3).
struct Shortest {
  std::array<char, 24> digits{};
  int count = 0;
  int exp = 0;
};

// Powers of ten that doubles hold exactly.
constexpr double kPow10[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};

// The shortest digits of a value of few decimals (a reading's 21.5 or 1013.25), without the general
// conversion: for the first k in 0..8 with |x|·10^k near an integer n, n·10^-k is the answer when it reads
// back as |x| (n / 10^k, both exact, is the double nearest n·10^-k, as reading the text gives). For
// 1e-4 <= |x| < 1e6 the spacing of doubles times 10^8 stays below 0.012, so |x|·10^k is that close to the
// one integer whose text can read back at k decimals: none is missed at a smaller k, none other has as
// few digits, and n has no trailing zero but at k = 0. False when there is no such k (the caller then
// makes the general conversion).
bool FewDecimalDigits(double ax, Shortest& s) {
  if (!(ax >= 1e-4 && ax < 1e6)) return false;
  for (int k = 0; k < static_cast<int>(std::size(kPow10)); ++k) {
    const double scaled = ax * kPow10[k];
    const auto n = static_cast<uint64_t>(scaled + 0.5);
    if (n == 0 || static_cast<double>(n) / kPow10[k] != ax) continue;
    // The digits of n without its trailing zeros, first digit first, gathered in two words and stored
    // whole: a reader of the digits then loads from one store rather than from many single bytes (which
    // the processor cannot forward and makes it wait for). n < 1e14 has at most 14 digits.
    uint64_t v = n;
    int low = 0;
    while (v % 10 == 0) {
      v /= 10;
      ++low;
    }
    int len = 0;
    for (uint64_t w = v; w != 0; w /= 10) ++len;
    static_assert(std::endian::native == std::endian::little, "the digits are laid out lowest byte first");
    uint64_t word[2] = {0, 0};
    for (int i = len - 1; i >= 0; --i, v /= 10) {
      word[i / 8] |= static_cast<uint64_t>('0' + v % 10) << (8 * (i % 8));
    }
    std::memcpy(s.digits.data(), word, sizeof word);
    s.count = len;
    s.exp = len + low - 1 - k;
    return true;
  }
  return false;
}

Shortest ShortestDigits(double ax) {
  // One object for every return, made in the caller's place.
  Shortest s;
  if (FewDecimalDigits(ax, s)) return s;
  // Scientific form from to_chars is "d[.ddd]e±XX" with the shortest digits that read back.
  std::array<char, 40> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), ax, std::chars_format::scientific);
  const char* p = buf.data();
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p != '.') s.digits[s.count++] = *p;
  }
  // p is at 'e'; the exponent follows with its sign.
  ++p;
  bool neg = *p == '-';
  ++p;
  int e = 0;
  for (; p < res.ptr; ++p) e = e * 10 + (*p - '0');
  s.exp = neg ? -e : e;
  return s;
}

bool AppendSpecial(std::string& out, double x) {
  if (std::isnan(x)) {
    out += "NaN";
    return true;
  }
  if (std::isinf(x)) {
    out += x > 0 ? "+Inf" : "-Inf";
    return true;
  }
  if (x == 0) {
    out += std::signbit(x) ? "-0" : "0";
    return true;
  }
  return false;
}

// Writes the digits as a plain decimal with the point after digit number exp+1.
void AppendPlainDigits(std::string& out, const Shortest& s) {
  if (s.exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-s.exp - 1), '0');
    out.append(s.digits.data(), static_cast<size_t>(s.count));
    return;
  }
  int whole = s.exp + 1;
  if (s.count <= whole) {
    out.append(s.digits.data(), static_cast<size_t>(s.count));
    out.append(static_cast<size_t>(whole - s.count), '0');
    return;
  }
  out.append(s.digits.data(), static_cast<size_t>(whole));
  out += '.';
  out.append(s.digits.data() + whole, static_cast<size_t>(s.count - whole));
}

base::Error NumError(std::string_view fn, std::string_view input, const base::Error& cause) {
  std::string text = "strconv.";
  text += fn;
  text += ": parsing ";
  AppendQuote(text, input);
  text += ": ";
  text += cause.Text();
  return base::Error(std::move(text), cause);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (ASCIILower(c) >= 'a' && ASCIILower(c) <= 'f'); }

// Adds a digit to a saturating exponent count, so that absurd exponents cannot overflow.
int64_t SatAdd(int64_t a, int64_t b) {
  constexpr int64_t kCap = int64_t{1} << 40;
  int64_t r = a + b;
  if (r > kCap) return kCap;
  if (r < -kCap) return -kCap;
  return r;
}

// Digit value for bases up to 36, or 99 for a character that is no digit.
int DigitValue(char c) {
  if (IsDigit(c)) return c - '0';
  char l = ASCIILower(c);
  if (l >= 'a' && l <= 'z') return l - 'a' + 10;
  return 99;
}

}  // namespace

void AppendFloat(std::string& out, double x) {
  if (AppendSpecial(out, x)) return;
  if (x < 0) out += '-';
  Shortest s = ShortestDigits(std::fabs(x));
  if (s.exp >= -4 && s.exp < 6) {
    AppendPlainDigits(out, s);
    return;
  }
  out += s.digits[0];
  if (s.count > 1) {
    out += '.';
    out.append(s.digits.data() + 1, static_cast<size_t>(s.count - 1));
  }
  out += 'e';
  int e = s.exp;
  out += e < 0 ? '-' : '+';
  if (e < 0) e = -e;
  if (e < 10) out += '0';
  std::array<char, 8> eb;
  auto r = std::to_chars(eb.data(), eb.data() + eb.size(), e);
  out.append(eb.data(), r.ptr);
}

std::string FormatFloat(double x) {
  std::string out;
  AppendFloat(out, x);
  return out;
}

void AppendFloatPlain(std::string& out, double x) {
  if (AppendSpecial(out, x)) return;
  if (x < 0) out += '-';
  AppendPlainDigits(out, ShortestDigits(std::fabs(x)));
}

std::string FormatFloatPlain(double x) {
  std::string out;
  AppendFloatPlain(out, x);
  return out;
}

std::string FormatFixed(double x, int decimals, bool plus) {
  if (decimals < 0) decimals = 0;
  if (std::isnan(x)) return plus ? "+NaN" : "NaN";
  if (std::isinf(x)) return x > 0 ? "+Inf" : "-Inf";
  // The largest double has 309 digits before the point.
  std::string out(static_cast<size_t>(decimals) + 330, '\0');
  size_t start = 0;
  if (plus && !std::signbit(x)) out[start++] = '+';
  auto r = std::to_chars(out.data() + start, out.data() + out.size(), x, std::chars_format::fixed, decimals);
  out.resize(static_cast<size_t>(r.ptr - out.data()));
  return out;
}

base::Result<double> ParseFloat(std::string_view s) {
  auto syntax = [&] { return std::unexpected(NumError("ParseFloat", s, ErrSyntax)); };
  if (s.empty()) return syntax();
  size_t i = 0;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  std::string_view body = s.substr(i);
  constexpr double kInf = std::numeric_limits<double>::infinity();
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) return neg ? -kInf : kInf;
  if (i == 0 && EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  bool hex = body.size() >= 2 && body[0] == '0' && ASCIILower(body[1]) == 'x';
  size_t p = hex ? 2 : 0;
  auto is_digit = hex ? IsHexDigit : IsDigit;
  // Scan the mantissa, tracking where its first non-zero digit stands relative to the point (in
  // digits of the base), which tells an overflow from an underflow when the conversion reports range.
  bool any_digit = false, nonzero = false, point = false;
  int64_t int_digits_after_nonzero = 0, frac_zeros = 0;
  for (; p < body.size(); ++p) {
    char c = body[p];
    if (c == '.') {
      if (point) return syntax();
      point = true;
      continue;
    }
    if (!is_digit(c)) break;
    any_digit = true;
    if (!point) {
      if (nonzero || c != '0') {
        nonzero = true;
        int_digits_after_nonzero = SatAdd(int_digits_after_nonzero, 1);
      }
    } else if (!nonzero) {
      if (c == '0') {
        frac_zeros = SatAdd(frac_zeros, 1);
      } else {
        nonzero = true;
      }
    }
  }
  if (!any_digit) return syntax();
  // Exponent of the first non-zero digit, in digits of the base.
  int64_t lead = int_digits_after_nonzero > 0 ? int_digits_after_nonzero - 1 : -(frac_zeros + 1);
  int64_t exp = 0;
  if (p < body.size()) {
    char e = ASCIILower(body[p]);
    if (e != (hex ? 'p' : 'e')) return syntax();
    ++p;
    bool eneg = false;
    if (p < body.size() && (body[p] == '+' || body[p] == '-')) {
      eneg = body[p] == '-';
      ++p;
    }
    if (p >= body.size()) return syntax();
    for (; p < body.size(); ++p) {
      if (!IsDigit(body[p])) return syntax();
      if (exp < (int64_t{1} << 40)) exp = exp * 10 + (body[p] - '0');
    }
    if (eneg) exp = -exp;
  } else if (hex) {
    return syntax();  // a hexadecimal mantissa needs its binary exponent
  }

  double value = 0;
  const char* first = body.data() + (hex ? 2 : 0);
  const char* last = body.data() + body.size();
  auto res = std::from_chars(first, last, value, hex ? std::chars_format::hex : std::chars_format::general);
  if (res.ptr != last && res.ec == std::errc()) return syntax();
  if (res.ec == std::errc::result_out_of_range) {
    // Magnitude of the text: base^lead for decimal, 16^lead * 2^exp for hex.
    int64_t magnitude = hex ? SatAdd(lead * 4, exp) : SatAdd(lead, exp);
    if (!nonzero || magnitude < 0) return neg ? -0.0 : 0.0;
    return std::unexpected(NumError("ParseFloat", s, ErrRange));
  }
  if (res.ec != std::errc()) return syntax();
  return neg ? -value : value;
}

namespace {

// Strips a base prefix for base 0 and checks the base; returns the digits and the base to use.
bool PickBase(std::string_view& digits, int& base) {
  if (base == 0) {
    base = 10;
    if (digits.size() >= 1 && digits[0] == '0') {
      if (digits.size() >= 3 && ASCIILower(digits[1]) == 'x') {
        base = 16;
        digits.remove_prefix(2);
      } else if (digits.size() >= 3 && ASCIILower(digits[1]) == 'o') {
        base = 8;
        digits.remove_prefix(2);
      } else if (digits.size() >= 3 && ASCIILower(digits[1]) == 'b') {
        base = 2;
        digits.remove_prefix(2);
      } else if (digits.size() >= 2) {
        base = 8;
        digits.remove_prefix(1);
      }
    }
    return true;
  }
  return base >= 2 && base <= 36;
}

enum class UintStatus { Ok, Syntax, Range };

// Reads digits (no sign) as an unsigned 64-bit number; Range when it does not fit.
UintStatus ReadUint(std::string_view digits, int base, uint64_t* out) {
  if (digits.empty()) return UintStatus::Syntax;
  uint64_t v = 0;
  bool overflow = false;
  const uint64_t b = static_cast<uint64_t>(base);
  for (char c : digits) {
    int d = DigitValue(c);
    if (d >= base) return UintStatus::Syntax;
    if (overflow) continue;  // keep checking the syntax of the rest
    if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / b) {
      overflow = true;
      continue;
    }
    v = v * b + static_cast<uint64_t>(d);
  }
  *out = v;
  return overflow ? UintStatus::Range : UintStatus::Ok;
}

}  // namespace

base::Result<uint64_t> ParseUint(std::string_view s, int base, int bits) {
  if (bits < 1 || bits > 64) return base::Fail("invalid bit size " + std::to_string(bits));
  std::string_view digits = s;
  if (!PickBase(digits, base)) return base::Fail("invalid base " + std::to_string(base));
  uint64_t v = 0;
  UintStatus st = ReadUint(digits, base, &v);
  if (st == UintStatus::Syntax) return std::unexpected(NumError("ParseUint", s, ErrSyntax));
  uint64_t max = bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  if (st == UintStatus::Range || v > max) return std::unexpected(NumError("ParseUint", s, ErrRange));
  return v;
}

base::Result<int64_t> ParseInt(std::string_view s, int base, int bits) {
  if (bits < 1 || bits > 64) return base::Fail("invalid bit size " + std::to_string(bits));
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (!PickBase(digits, base)) return base::Fail("invalid base " + std::to_string(base));
  uint64_t v = 0;
  UintStatus st = ReadUint(digits, base, &v);
  if (st == UintStatus::Syntax) return std::unexpected(NumError("ParseInt", s, ErrSyntax));
  const uint64_t cutoff = uint64_t{1} << (bits - 1);  // |min|; max is one less
  if (st == UintStatus::Range || (!neg && v >= cutoff) || (neg && v > cutoff)) {
    return std::unexpected(NumError("ParseInt", s, ErrRange));
  }
  // -2^63 has no positive counterpart in int64, so negate in unsigned arithmetic.
  if (neg) return static_cast<int64_t>(~v + 1);
  return static_cast<int64_t>(v);
}

base::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::unexpected(NumError("ParseBool", s, ErrSyntax));
}

}  // namespace vaxo::platform::text
