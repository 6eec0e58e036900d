/*
 * Tests the printing and strict reading of numbers through tables of edge cases, random values and
 * round trips. The plain float form is compared with a second implementation built here on
 * std::to_chars, and formatted doubles are read back and compared bit for bit. The random
 * generators have fixed seeds, so a failure repeats on the next run.
 */
#include "platform/text/number.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The rows stand on both sides of each switch to exponent form: 999999 has its first digit at
// exponent 5 and stays plain, while 1e6 has 6 and changes; 0.0001 has -4 and stays plain, while
// 0.00009 has -5 and changes.
TEST(FormatFloat, DefaultAndFileForm) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {1e6, "1e+06"},
      {1e-5, "1e-05"},
      {1234567, "1.234567e+06"},
      {3.0, "3"},
      {100000, "100000"},
      {0.0001, "0.0001"},
      {123456.7, "123456.7"},
      {2500000, "2.5e+06"},
      {123456, "123456"},
      {21.5, "21.5"},
      {2.5e-05, "2.5e-05"},
      {999999, "999999"},
      {0.00009, "9e-05"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-1234567, "-1.234567e+06"},
      {-0.5, "-0.5"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.0, "0"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {kInf, "+Inf"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.x), c.want) << c.want;

  // AppendFloat must keep what the string already holds.
  std::string buf = "v=";
  AppendFloat(buf, 1e6);
  EXPECT_EQ(buf, "v=1e+06");
}

TEST(FormatFloat, PlainForm) {
  const struct {
    double x;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {2.5, "2.5"},
      {100, "100"},
      {1e6, "1000000"},
      {1e21, "1000000000000000000000"},
      {1e-7, "0.0000001"},
      {123456.7, "123456.7"},
      {-0.25, "-0.25"},
      {-0.0, "-0"},
      {kNaN, "NaN"},
      {-kInf, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloatPlain(c.x), c.want) << c.want;
}

// The plain form made from the standard library's shortest scientific text, digit by digit.
std::string PlainFromScientific(double x) {
  std::array<char, 64> buf;
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(x), std::chars_format::scientific);
  std::string digits;
  const char* p = buf.data();
  for (; p < r.ptr && *p != 'e'; ++p) {
    if (*p != '.') digits += *p;
  }
  // p stands at the "e", so the copy starts at the exponent's sign. The copy is needed because
  // to_chars writes no terminating zero and atoi relies on one.
  const int e = std::atoi(std::string(p + 1, static_cast<const char*>(r.ptr)).c_str());
  std::string out = x < 0 ? "-" : "";
  // 1e-7 has digits "1" and e = -7, so six zeros follow the point: 0.0000001.
  if (e < 0) return out + "0." + std::string(static_cast<size_t>(-e - 1), '0') + digits;
  const auto whole = static_cast<size_t>(e + 1);
  // 1e6 has one digit and whole = 7, so six zeros fill it up; 1234.5 has five digits and whole =
  // 4, so the point goes after "1234" on the next line.
  if (digits.size() <= whole) return out + digits + std::string(whole - digits.size(), '0');
  return out + digits.substr(0, whole) + "." + digits.substr(whole);
}

// Values of few decimals take a quicker way to their digits than other values: both give the shortest
// digits that read back, around the way's limits too (4 decimals below 1, 8 decimals, 1e-4 and 1e6),
// for decimal values and for their neighbouring doubles.
TEST(FormatFloat, ShortestDigitsOfDecimalValuesAndTheirNeighbours) {
  std::mt19937_64 rng(7);
  // 1e-4 is the first value FewDecimalDigits takes and 1e6 the first it turns away. 0.1 + 0.2 lies
  // in its range but needs 17 decimals, so it ends in the general conversion.
  std::vector<double> xs = {1e-4, 1e6, 999999.99999999, 999999.9999999999, 0.1 + 0.2, 0.00015, 123456.78901234,
                            0.5, 1.5, 2.5, 12.3, 1013.25, 21.5, 100, 120, 1e5, 0.0001234, 0.12345678, 9.999999999};
  // k goes past 8, the most decimals FewDecimalDigits tries, so that both ways to the digits are
  // used.
  for (int k = 0; k <= 10; ++k) {
    for (int i = 0; i < 400; ++i) {
      // The remainder is taken before the shift. n stays below 1e14, which a double holds exactly,
      // and the shift by 0 to 39 bits spreads the values over many magnitudes.
      const double n = static_cast<double>(rng() % 100000000000000ull >> (rng() % 40));
      xs.push_back(n / std::pow(10.0, k));
    }
  }
  for (int i = 0; i < 4000; ++i) {
    // Any double between 1e-5 and 1e7.
    std::uniform_real_distribution<double> exp(-5, 7);
    // Drawing the exponent evenly gives small and large magnitudes the same share; drawing the
    // value itself would leave hardly any below 1.
    xs.push_back(std::pow(10.0, exp(rng)));
  }
  // n is fixed before the loop because the body appends to xs; with xs.size() as the limit the
  // loop would never catch up.
  for (size_t i = 0, n = xs.size(); i < n; ++i) {
    xs.push_back(std::nextafter(xs[i], 0.0));
    xs.push_back(std::nextafter(xs[i], kInf));
    xs.push_back(-xs[i]);
  }
  for (double x : xs) {
    // A shifted n can be 0, and its negation is -0.0, for which FormatFloatPlain gives "-0" but
    // PlainFromScientific, testing x < 0, gives "0".
    if (x == 0) continue;
    // Hexfloat shows the exact double on failure, which tells neighbours apart.
    ASSERT_EQ(FormatFloatPlain(x), PlainFromScientific(x)) << std::hexfloat << x;
  }
}

TEST(FormatFloat, Fixed) {
  const struct {
    double x;
    int decimals;
    bool plus;
    const char* want;
  } cases[] = {
      {52.52, 6, false, "52.520000"},
      {13.405, 6, false, "13.405000"},
      {1, 6, false, "1.000000"},
      {-2, 6, false, "-2.000000"},
      {12.5, 6, false, "12.500000"},
      {2.675, 2, false, "2.67"},   // the double lies just below 2.675
      {0.125, 2, false, "0.12"},   // exact tie: to even
      {0.375, 2, false, "0.38"},
      {1.5, 2, true, "+1.50"},
      {-1.5, 2, true, "-1.50"},
      {0, 2, true, "+0.00"},
      {2.5, 0, false, "2"},
      {1e20, 1, false, "100000000000000000000.0"},
      {kNaN, 2, false, "NaN"},
      {kInf, 2, false, "+Inf"},
      {-kInf, 2, true, "-Inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFixed(c.x, c.decimals, c.plus), c.want) << c.want;
  // 309 digits before the point, then the point and two decimals: 312 characters, which the buffer
  // in FormatFixed must hold.
  EXPECT_EQ(FormatFixed(1.7976931348623157e308, 2).size(), 309u + 3u);
}

TEST(ParseFloat, Accepts) {
  const struct {
    const char* in;
    double want;
  } cases[] = {
      {"1e3", 1000},
      {"1.5", 1.5},
      {"-1.5", -1.5},
      {"+2", 2},
      {".5", 0.5},
      {"5.", 5},
      {"1E-2", 0.01},
      {"1e+2", 100},
      {"0x1.8p3", 12},
      {"0X1P-2", 0.25},
      {"-0x10p0", -16},
      {"inf", kInf},
      {"+Inf", kInf},
      {"-Infinity", -kInf},
      {"INFINITY", kInf},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e-400", 0},
      {"0x1p-1080", 0},
      {"000123", 123},
  };
  for (const auto& c : cases) {
    auto got = ParseFloat(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  // NaN is unequal to itself, so it cannot be a row of the table above.
  for (const char* nan : {"nan", "NaN", "nAN"}) {
    auto got = ParseFloat(nan);
    ASSERT_TRUE(got.has_value()) << nan;
    EXPECT_TRUE(std::isnan(*got)) << nan;
  }
  // -0.0 == 0.0 holds, so only signbit shows that the sign was kept.
  auto neg_zero = ParseFloat("-0");
  ASSERT_TRUE(neg_zero.has_value());
  EXPECT_TRUE(std::signbit(*neg_zero));
  // The first digit has exponent 0 and the written exponent is -400, so the magnitude is negative
  // and ParseFloat returns a signed zero rather than ErrRange.
  auto tiny = ParseFloat("-1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_TRUE(*tiny == 0 && std::signbit(*tiny));
}

// In "0x1.8e3" the "e" is itself a hex digit, so the scan takes it into the mantissa and then
// finds no binary exponent. "+nan" fails because ParseFloat accepts "nan" only without a sign.
TEST(ParseFloat, Refuses) {
  for (const char* in : {"", " 1.5", "1.5 ", "abc", ".", "-", "1e", "1e+", "e5", "+-1", "1.2.3", "1e5x", "1_000",
                         "0x", "0x1.8", "0xp1", "0x1.8e3", "+nan", "-nan", "infin", "infinityy", "1,5", "\t1"}) {
    auto got = ParseFloat(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().Is(ErrSyntax)) << in;
  }
  EXPECT_EQ(ParseFloat("abc").error().Text(), R"(strconv.ParseFloat: parsing "abc": invalid syntax)");

  // The last text has an exponent too long for 64 bits; ParseFloat stops adding digits once the
  // count passes 2^40, so it still reports a range error and not a wrapped number.
  for (const char* in : {"1e400", "-1e400", "1.7976931348623159e308", "0x1p1024", "1e99999999999999999999"}) {
    auto got = ParseFloat(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().Is(ErrRange)) << in;
  }
  EXPECT_EQ(ParseFloat("1e400").error().Text(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
}

// Every finite double must come back exactly from its default text and its plain text.
TEST(ParseFloat, ReadsBackEveryFormattedDouble) {
  std::mt19937_64 rng(20240501);
  for (int i = 0; i < 20000; ++i) {
    // Random bits reach every sign and exponent, subnormals included; infinities and NaN are
    // skipped on the next line.
    double x = std::bit_cast<double>(rng());
    if (!std::isfinite(x)) continue;
    for (const std::string& text : {FormatFloat(x), FormatFloatPlain(x)}) {
      auto back = ParseFloat(text);
      ASSERT_TRUE(back.has_value()) << text;
      // Compares bits, since == would accept a zero of the wrong sign.
      ASSERT_EQ(std::bit_cast<uint64_t>(*back), std::bit_cast<uint64_t>(x)) << text;
    }
  }
}

// The limits are lopsided: for 8 bits the cutoff is 128, so "128" is out of range, while a
// negative number may reach the cutoff itself, as INT32_MIN and INT64_MIN do.
TEST(ParseInt, Table) {
  const struct {
    const char* in;
    int base;
    int bits;
    int64_t want;
  } ok[] = {
      {"42", 10, 64, 42},
      {"-42", 10, 64, -42},
      {"+7", 10, 64, 7},
      {"9223372036854775807", 10, 64, INT64_MAX},
      {"-9223372036854775808", 10, 64, INT64_MIN},
      {"-2147483648", 10, 32, INT32_MIN},
      {"0x10", 0, 64, 16},
      {"-0X1f", 0, 64, -31},
      {"0o17", 0, 64, 15},
      {"017", 0, 64, 15},
      {"0b101", 0, 64, 5},
      {"0", 0, 64, 0},
      {"ff", 16, 64, 255},
  };
  for (const auto& c : ok) {
    auto got = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  const struct {
    const char* in;
    int base;
    int bits;
    // A reference to one of the two global errors, which outlive the table.
    const base::Error& cause;
  } bad[] = {
      {"", 10, 64, ErrSyntax},
      {"1a", 10, 64, ErrSyntax},
      {" 1", 10, 64, ErrSyntax},
      {"-", 10, 64, ErrSyntax},
      {"1.0", 10, 64, ErrSyntax},
      {"0x", 0, 64, ErrSyntax},
      {"08", 0, 64, ErrSyntax},
      {"0x10", 10, 64, ErrSyntax},
      {"9223372036854775808", 10, 64, ErrRange},
      {"-9223372036854775809", 10, 64, ErrRange},
      {"99999999999999999999999", 10, 64, ErrRange},
      {"2147483648", 10, 32, ErrRange},
      {"128", 10, 8, ErrRange},
  };
  // With base 0, "0x" is too short for the hexadecimal prefix, so its "0" selects octal and the
  // "x" left over is no octal digit. "08" fails in the same way on its 8.
  for (const auto& c : bad) {
    auto got = ParseInt(c.in, c.base, c.bits);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_TRUE(got.error().Is(c.cause)) << c.in << ": " << got.error().Text();
  }
  EXPECT_EQ(ParseInt("12x").error().Text(), R"(strconv.ParseInt: parsing "12x": invalid syntax)");
  // The base is refused before any digit is read, so the message has no "strconv.ParseInt" part
  // and does not quote the input.
  EXPECT_EQ(ParseInt("1", 1).error().Text(), "invalid base 1");
}

TEST(ParseUint, Table) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), UINT64_MAX);
  EXPECT_EQ(ParseUint("0x10", 0).value(), 16u);
  EXPECT_EQ(ParseUint("65535", 10, 16).value(), 65535u);
  // ParseUint strips no sign, so "+" and "-" reach the digit reader and fail as syntax, not as
  // range.
  for (const char* in : {"+5", "-1", "", "1 "}) {
    auto got = ParseUint(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().Is(ErrSyntax)) << in;
  }
  // This is 2^64. Before the last digit v is 1844674407370955161, above (2^64 - 1 - 6) / 10 =
  // 1844674407370955160, so ReadUint sees the overflow before it multiplies.
  EXPECT_TRUE(ParseUint("18446744073709551616").error().Is(ErrRange));
  // 65536 fits in 64 bits and is refused only by the later check against 2^16 - 1.
  EXPECT_TRUE(ParseUint("65536", 10, 16).error().Is(ErrRange));
  EXPECT_EQ(ParseUint("-1").error().Text(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
}

TEST(ParseBool, TwelveWordsOnly) {
  for (const char* in : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(ParseBool(in), true) << in;
  for (const char* in : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(ParseBool(in), false) << in;
  // Words are compared exactly, so mixed case such as "TrUe" and spaces at either end are refused,
  // unlike the words ParseFloat accepts in any case.
  for (const char* in : {"yes", "TrUe", "", " true", "true ", "2", "on", "fAlse"}) {
    auto got = ParseBool(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().Is(ErrSyntax)) << in;
  }
  EXPECT_EQ(ParseBool("yes").error().Text(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

}  // namespace
}  // namespace vaxo::platform::text
