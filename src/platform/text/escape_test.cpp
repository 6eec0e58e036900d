/*
 * Tests the escapers, their error texts and the trimming, with tables of raw bytes and with random
 * strings. QueryEscape and QueryUnescape are also checked against each other, so a change to one
 * that the other does not follow fails here.
 */
#include "platform/text/escape.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

TEST(QueryEscape, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"unit", "unit"},
      {"\xc2\xb0" "C", "%C2%B0C"},
      {"a b&c", "a+b%26c"},
      {"=&+%", "%3D%26%2B%25"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"/?#", "%2F%3F%23"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
    // Each row is read backwards too, which also covers "+" turning back into a space.
    EXPECT_EQ(QueryUnescape(c.want).value(), c.in) << c.want;
  }
}

TEST(QueryUnescape, AcceptsLowerCaseAndRefusesBrokenEscapes) {
  EXPECT_EQ(QueryUnescape("%c2%b0c+x").value(), "\xc2\xb0" "c x");
  const struct {
    const char* in;
    const char* want;
  } bad[] = {
      {"%zz", R"(invalid URL escape "%zz")"},
      {"a%4", R"(invalid URL escape "%4")"},
      {"%", R"(invalid URL escape "%")"},
      {"%g0rest", R"(invalid URL escape "%g0")"},
  };
  // The quoted part is at most three bytes from the "%": "%g0rest" reports "%g0", and "a%4" leaves
  // out the "a" before it.
  for (const auto& c : bad) {
    auto got = QueryUnescape(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.want);
  }
}

// Lengths run from 0 to 23 and bytes over all 256 values, so zero bytes and broken UTF-8 occur as
// well. The fixed seed gives the same strings on every run.
TEST(QueryEscape, RoundTripsAnyBytes) {
  std::mt19937 rng(2101);
  for (int i = 0; i < 2000; ++i) {
    std::string bytes(static_cast<size_t>(rng() % 24), '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xFF);
    ASSERT_EQ(QueryUnescape(QueryEscape(bytes)).value(), bytes);
  }
}

TEST(HTMLEscape, FiveCharacters) {
  EXPECT_EQ(HTMLEscape(R"(<a href="x">Tom & Jerry's</a>)"),
            "&lt;a href=&#34;x&#34;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;");
  // Bytes outside ASCII pass through untouched.
  EXPECT_EQ(HTMLEscape("plain \xc3\xa9"), "plain \xc3\xa9");
}

TEST(TrimSpace, Table) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  a b \t\n", "a b"},
      {"\xc2\xa0x\xe3\x80\x80", "x"},           // no-break and ideographic space
      {"\xe2\x80\x8bx\xe2\x80\x8b", "\xe2\x80\x8bx\xe2\x80\x8b"},  // zero width space is no space
      {"", ""},
      {" \r\n\v\f ", ""},
      {"\xff ", "\xff"},                        // a broken byte stops the trim
      {" \xc2", "\xc2"},
      {"\xa0", "\xa0"},                         // a lone continuation byte is not U+00A0
  };
  // TrimSpace returns a view into c.in, which lives as long as the table.
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
  EXPECT_EQ(TrimLeftSpace("  a "), "a ");
  EXPECT_EQ(TrimRightSpace("  a "), "  a");
}

}  // namespace
}  // namespace vaxo::platform::text
