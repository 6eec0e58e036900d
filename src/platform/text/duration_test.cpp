/*
 * Checks the two duration writers and the parser against tables of nanosecond counts and texts,
 * then feeds the standard writer's output back to the parser. The tables lean on the edges: zero,
 * unit boundaries, dropped fractions and both ends of the int64 range. Error texts are compared
 * whole, so a change of wording in the parser fails here too.
 */
#include "platform/text/duration.h"

#include <cstdint>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

using base::Duration;

// Nanosecond counts, signed so that a row such as -5 * kSec stays negative.
constexpr int64_t kMs = 1000000;
constexpr int64_t kSec = 1000 * kMs;
constexpr int64_t kMin = 60 * kSec;
constexpr int64_t kHour = 60 * kMin;

// For kHour + 1 the writer splits off nine fraction digits, leaving 3600 s, which gives 0 s, 0 m
// and 1 h: "1h0m0.000000001s". INT64_MIN has no positive int64 counterpart, so its row covers the
// unsigned magnitude.
TEST(FormatDuration, StandardText) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1100, "1.1µs"},
      {500000, "500µs"},
      {1500000, "1.5ms"},
      {10 * kMs, "10ms"},
      {100 * kMs, "100ms"},
      {kSec, "1s"},
      {1500 * kMs, "1.5s"},
      {30 * kSec, "30s"},
      {60 * kSec, "1m0s"},
      {15 * kMin, "15m0s"},
      {30 * kMin, "30m0s"},
      {90 * kMin, "1h30m0s"},
      {kHour, "1h0m0s"},
      {2 * kHour, "2h0m0s"},
      {168 * kHour, "168h0m0s"},
      {87600 * kHour, "87600h0m0s"},
      {kHour + 1, "1h0m0.000000001s"},
      {-5 * kSec, "-5s"},
      {-1500000, "-1.5ms"},
      {INT64_MAX, "2562047h47m16.854775807s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(Duration{c.ns}), c.want) << c.want;
}

// 1500000 ns holds one whole millisecond and loses the rest, giving "1ms"; 500000 ns and -5 s
// yield no short unit and fall back to the standard text.
TEST(FormatDuration, ShortText) {
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {100 * kMs, "100ms"},
      {5 * kSec, "5s"},
      {90 * kMin, "1h30m"},
      {2 * kHour, "2h"},
      {720 * kHour, "720h"},
      {1500 * kMs, "1s500ms"},
      {1500000, "1ms"},
      {500000, "500µs"},
      {-5 * kSec, "-5s"},
      {0, "0s"},
      {1, "1ns"},
      {kMs + 1, "1ms"},
      {kHour + kSec, "1h1s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDurationShort(Duration{c.ns}), c.want) << c.want;
}

// The long row of 3s is just under a third of an hour, so rounding toward zero gives 1200 s less 1
// ns.
TEST(ParseDuration, Accepts) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1h30m", 90 * kMin},
      {"90m", 90 * kMin},
      {"1.5s", 1500 * kMs},
      {"500ms", 500 * kMs},
      {"-1.5h", -90 * kMin},
      {"+5s", 5 * kSec},
      {"1ns", 1},
      {"1us", 1000},
      {"1\u00b5s", 1000},  // micro sign
      {"1\u03bcs", 1000},  // Greek mu
      {".5s", 500 * kMs},
      {"1.s", kSec},
      {"0s", 0},
      {"1h1m1s1ms1us1ns", kHour + kMin + kSec + kMs + 1000 + 1},
      {"1.000000001s", kSec + 1},
      {"0.3333333333333333333333h", 1200 * kSec - 1},  // fraction toward zero
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      {"2562047h47m16.854775807s", INT64_MAX},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    // ASSERT leaves the test at the first failure, so the value is not read from a result that
    // holds an error.
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(got->ns, c.want) << c.in;
  }
}

// 9223372036854775808ns is 2^63, which the parser accepts only after a minus sign. 5124095h
// already fails at its first number, since at most 2562047 whole hours fit. In "1h 30m" the unit
// runs up to the next digit and so takes in the space.
TEST(ParseDuration, Refuses) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"10", R"(time: missing unit in duration "10")"},
      {"1.5", R"(time: missing unit in duration "1.5")"},
      {"", R"(time: invalid duration "")"},
      {"-", R"(time: invalid duration "-")"},
      {".", R"(time: invalid duration ".")"},
      {"s", R"(time: invalid duration "s")"},
      {"1s.", R"(time: invalid duration "1s.")"},
      {"1x", R"(time: unknown unit "x" in duration "1x")"},
      {"1h 30m", R"(time: unknown unit "h " in duration "1h 30m")"},
      {"1S", R"(time: unknown unit "S" in duration "1S")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"5124095h5124095h", R"(time: invalid duration "5124095h5124095h")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// The standard text is what messages print and what settings files hold, so it must read back.
TEST(ParseDuration, ReadsBackStandardText) {
  // -7 * kMin - 1 prints as "-7m0.000000001s", where the one leading sign must apply to the sum of
  // both parts.
  for (int64_t ns : {int64_t{0}, int64_t{1}, int64_t{1100}, 1500 * kMs, kHour + 1, 87600 * kHour, -7 * kMin - 1,
                     INT64_MAX, INT64_MIN}) {
    std::string text = FormatDuration(Duration{ns});
    auto back = ParseDuration(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(back->ns, ns) << text;
  }
}

}  // namespace
}  // namespace vaxo::platform::text
