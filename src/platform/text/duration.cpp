#include "platform/text/duration.h"

#include <array>
#include <cstdint>
#include <limits>

#include "platform/text/quote.h"

namespace vaxo::platform::text {

namespace {

constexpr uint64_t kMicro = 1000;
constexpr uint64_t kMilli = 1000 * kMicro;
constexpr uint64_t kSecond = 1000 * kMilli;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;

// Right-to-left writer into a fixed buffer, large enough for the longest duration text.
struct Back {
  std::array<char, 40> buf;
  size_t w = buf.size();
  void Put(char c) { buf[--w] = c; }
  void Put(std::string_view s) {
    for (size_t k = s.size(); k > 0; --k) Put(s[k - 1]);
  }
  // Writes v / 10^prec's fraction digits (without trailing zeros, and with the point only when any
  // remain) and returns v / 10^prec.
  uint64_t Frac(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>('0' + v % 10);
      print = print || digit != '0';
      if (print) Put(digit);
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  void Int(uint64_t v) {
    do {
      Put(static_cast<char>('0' + v % 10));
      v /= 10;
    } while (v > 0);
  }
  std::string_view View() const { return std::string_view(buf.data() + w, buf.size() - w); }
};

base::Error DurationError(std::string_view what, std::string_view input) {
  std::string text = "time: ";
  text += what;
  text += ' ';
  AppendQuote(text, input);
  return base::Error(std::move(text));
}

// Nanoseconds per unit, or 0 for an unknown unit.
uint64_t UnitValue(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\u00b5s" || u == "\u03bcs") return kMicro;
  if (u == "ms") return kMilli;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// unit * 0.<digits>, rounded toward zero, exactly: a long multiplication from the last digit, keeping
// only the carry (every intermediate stays below 10 * unit).
uint64_t FractionOf(std::string_view digits, uint64_t unit) {
  uint64_t carry = 0;
  for (size_t k = digits.size(); k > 0; --k) {
    carry = (static_cast<uint64_t>(digits[k - 1] - '0') * unit + carry) / 10;
  }
  return carry;
}

}  // namespace

void AppendDuration(std::string& out, base::Duration d) {
  Back b;
  // The magnitude in unsigned arithmetic, so that the most negative value has one too.
  uint64_t u = static_cast<uint64_t>(d.ns);
  bool neg = d.ns < 0;
  if (neg) u = ~u + 1;
  if (u < kSecond) {
    int prec = 0;
    b.Put('s');
    if (u == 0) {
      out += "0s";
      return;
    } else if (u < kMicro) {
      b.Put('n');
    } else if (u < kMilli) {
      prec = 3;
      b.Put("\u00b5");
    } else {
      prec = 6;
      b.Put('m');
    }
    b.Int(b.Frac(u, prec));
  } else {
    b.Put('s');
    u = b.Frac(u, 9);
    b.Int(u % 60);
    u /= 60;
    if (u > 0) {
      b.Put('m');
      b.Int(u % 60);
      u /= 60;
      if (u > 0) {
        b.Put('h');
        b.Int(u);
      }
    }
  }
  if (neg) b.Put('-');
  out += b.View();
}

std::string FormatDuration(base::Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

std::string FormatDurationShort(base::Duration d) {
  if (d.ns == 0) return "0s";
  std::string out;
  if (d.ns > 0) {
    int64_t rest = d.ns;
    const std::pair<int64_t, const char*> units[] = {{static_cast<int64_t>(kHour), "h"},
                                                     {static_cast<int64_t>(kMinute), "m"},
                                                     {static_cast<int64_t>(kSecond), "s"},
                                                     {static_cast<int64_t>(kMilli), "ms"}};
    for (const auto& [size, name] : units) {
      int64_t n = rest / size;
      rest -= n * size;
      if (n > 0) {
        out += std::to_string(n);
        out += name;
      }
    }
  }
  if (out.empty()) AppendDuration(out, d);
  return out;
}

base::Result<base::Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return std::unexpected(DurationError("invalid duration", orig)); };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return base::Duration{0};
  if (s.empty()) return invalid();

  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |most negative|; the positive limit is one less
  uint64_t total = 0;
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    // The whole part.
    if (!(s[0] == '.' || is_digit(s[0]))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && is_digit(s[i]); ++i) {
      if (v > (kLimit - static_cast<uint64_t>(s[i] - '0')) / 10) overflow = true;
      if (!overflow) v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    }
    if (overflow) return invalid();
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction digits; they are applied exactly once the unit is known.
    std::string_view frac;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t k = 0;
      while (k < s.size() && is_digit(s[k])) ++k;
      frac = s.substr(0, k);
      s.remove_prefix(k);
    }
    bool post = !frac.empty();
    if (!pre && !post) return invalid();  // "." alone
    // The unit runs up to the next digit or point.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !is_digit(s[k])) ++k;
    if (k == 0) return std::unexpected(DurationError("missing unit in duration", orig));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = UnitValue(unit_text);
    if (unit == 0) {
      std::string text = "time: unknown unit ";
      AppendQuote(text, unit_text);
      text += " in duration ";
      AppendQuote(text, orig);
      return base::Fail(std::move(text));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    v += FractionOf(frac, unit);
    if (v > kLimit) return invalid();
    if (v > kLimit - total) return invalid();
    total += v;
  }
  if (neg) return base::Duration{static_cast<int64_t>(~total + 1)};
  if (total > kLimit - 1) return invalid();
  return base::Duration{static_cast<int64_t>(total)};
}

}  // namespace vaxo::platform::text
