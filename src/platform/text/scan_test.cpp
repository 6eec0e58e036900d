/*
 * Checks the prefix scanners and the field splitter against small tables, with an empty optional
 * standing for a refused text.
 */
#include "platform/text/scan.h"

#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

// Covers where a number ends: "0x10" stops at the x and gives 0, "1,5" stops at the comma, and
// "inf" has no digit to start from.
TEST(ScanFloat, NumberAtTheStart) {
  const struct {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"20", 20},         {"  -1.5e3x", -1500}, {".5", 0.5}, {"+7.", 7},  {"1e", 1},  {"2e+x", 2},
      {"3E-2 rest", 0.03}, {"\t12abc", 12},     {"abc", {}},  {"", {}},    {"-", {}},  {".", {}},
      {"- 1", {}},        {"1e999", {}},        {"inf", {}},  {"0x10", 0}, {"1,5", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanFloat(c.in), c.want) << c.in;
}

// 2147483648 is one more than 32 signed bits hold, so it is refused with 32 and read with 64.
TEST(ScanInt, IntegerAtTheStart) {
  const struct {
    const char* in;
    int bits;
    std::optional<int64_t> want;
  } cases[] = {
      {"5", 32, 5},         {" +12m", 32, 12},     {"-3", 32, -3},
      {"1.5", 32, 1},       {"x", 32, {}},         {"", 32, {}},
      {"+", 32, {}},        {"2147483647", 32, 2147483647},
      {"2147483648", 32, {}}, {"2147483648", 64, 2147483648},
      {"99999999999999999999", 64, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ScanInt(c.in, c.bits), c.want) << c.in;
}

TEST(Fields, SplitsAtRunsOfWhiteSpace) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(Fields("metric('/a/b') > 20"), (V{"metric('/a/b')", ">", "20"}));
  // The no-break space is the two bytes c2 a0. The literal is split after it because a following c
  // would be read as another hex digit.
  EXPECT_EQ(Fields("  a \t\n b\xc2\xa0" "c  "), (V{"a", "b", "c"}));
  EXPECT_EQ(Fields("a>20"), (V{"a>20"}));
  EXPECT_EQ(Fields(""), V{});
  EXPECT_EQ(Fields(" \t "), V{});
  EXPECT_EQ(Fields("\xff x"), (V{"\xff", "x"}));  // a broken byte belongs to a field
}

}  // namespace
}  // namespace vaxo::platform::text
