/*
 * Reads a number at the front of a text by first measuring how far it reaches, then giving that
 * prefix alone to ParseFloat or ParseInt, so what follows cannot make the parse fail. An error
 * from the parser becomes an empty result. Fields splits by decoded characters, so white space of
 * several bytes separates too.
 */
#include "platform/text/scan.h"

#include "platform/text/escape.h"
#include "platform/text/number.h"
#include "platform/text/utf8.h"

namespace vaxo::platform::text {

namespace {

// The length of the decimal digits at the start of `s`.
size_t digitRun(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return n;
}

// `s` without its leading white space; *sign is the length (0 or 1) of a sign after it.
std::string_view skipSpaceAndSign(std::string_view s, size_t* sign) {
  s = TrimLeftSpace(s);
  *sign = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  return s;
}

}  // namespace

std::optional<double> ScanFloat(std::string_view s) {
  size_t n = 0;
  // From here on s starts at the sign or number, and n counts the bytes accepted so far, sign
  // included.
  s = skipSpaceAndSign(s, &n);
  size_t whole = digitRun(s.substr(n));
  n += whole;
  size_t fraction = 0;
  if (n < s.size() && s[n] == '.') {
    fraction = digitRun(s.substr(n + 1));
    // The point counts when a digit stands on either side: "7." takes both bytes, a lone "." takes
    // none and is refused below.
    if (whole + fraction > 0) n += 1 + fraction;
  }
  if (whole + fraction == 0) return std::nullopt;
  if (n < s.size() && (s[n] == 'e' || s[n] == 'E')) {
    size_t e = n + 1;
    if (e < s.size() && (s[e] == '+' || s[e] == '-')) ++e;
    size_t digits = digitRun(s.substr(e));
    // n moves past the "e" only with digits behind it, so "2e+x" stays at length 1 and reads as 2.
    if (digits > 0) n = e + digits;
  }
  auto v = ParseFloat(s.substr(0, n));
  if (!v) return std::nullopt;
  return *v;
}

std::optional<int64_t> ScanInt(std::string_view s, int bits) {
  size_t n = 0;
  s = skipSpaceAndSign(s, &n);
  size_t digits = digitRun(s.substr(n));
  if (digits == 0) return std::nullopt;
  auto v = ParseInt(s.substr(0, n + digits), 10, bits);
  if (!v) return std::nullopt;
  return *v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;  // where the current field began
  size_t i = 0;
  while (i < s.size()) {
    internal::Rune r = internal::DecodeRune(s, i);
    // A broken byte counts as field text; its length of 1 still moves the loop on.
    bool space = r.valid && IsSpace(r.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += static_cast<size_t>(r.len);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace vaxo::platform::text
