#include "utils/utils.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vaxo::utils {
namespace {

// The pairs cover numeric order ("1.10" over "1.9"), missing parts, and parts that read as 0, such
// as "x", "-" and the empty one in "1..2".
TEST(CompareVersionsTest, Table) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"4.0.1", "3.0.0", -1}, {"3.0.0", "4.0.1", 1}, {"1.2", "1.2.0", 0},  {"1.10", "1.9", -1},
      {"2.x", "2.0", 0},      {"", "0", 0},          {"", "0.0.1", 1},     {"-1", "0", 1},
      {"+2", "2", 0},         {"1.-", "1.0", 0},     {"1..2", "1.0.2", 0}, {"4.1.7", "4.0.1", -1},
      // Parts beyond 32 bits are clamped to the limit, so two huge parts compare equal.
      {"99999999999", "2147483647", 0}, {"-99999999999", "-2147483648", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  }
}

TEST(TruncateFloatTest, CutsTowardZeroWithoutRounding) {
  EXPECT_DOUBLE_EQ(TruncateFloat(2.789, 2), 2.78);
  // Tells cutting toward zero from rounding down, which would give -2.79.
  EXPECT_DOUBLE_EQ(TruncateFloat(-2.789, 2), -2.78);
  EXPECT_DOUBLE_EQ(TruncateFloat(7.9, 0), 7);
  EXPECT_DOUBLE_EQ(TruncateFloat(123.4, -1), 120);
  // 0.29 * 100 is just below 29 in double arithmetic.
  EXPECT_DOUBLE_EQ(TruncateFloat(0.29, 2), 0.28);
  EXPECT_DOUBLE_EQ(TruncateFloat(24.999, 2), 24.99);
}

TEST(InterfaceAddressesTest, ListsStartWithAnyAndHoldLoopback) {
  auto addrs = GetIntfAddresses();
  ASSERT_TRUE(addrs.has_value()) << addrs.error().Text();
  // Stops the test here, since front() on an empty vector is undefined.
  ASSERT_FALSE(addrs->v4.empty());
  EXPECT_EQ(addrs->v4.front(), "Any");
  EXPECT_EQ(addrs->v6.front(), "Any");
  EXPECT_NE(std::find(addrs->v4.begin(), addrs->v4.end(), "127.0.0.1"), addrs->v4.end());
}

TEST(InterfaceAddressesTest, RouteAnswersTheListOfTheType) {
  auto v4 = HandleGetInterfaceAddresses("v4");
  EXPECT_EQ(v4.status, 200);
  // The comma after "Any" demands at least one real address.
  EXPECT_TRUE(v4.body.starts_with(R"(["Any",)")) << v4.body;
  EXPECT_NE(v4.body.find(R"("127.0.0.1")"), std::string::npos) << v4.body;
  // Any type but "v4" (upper case included) is the IPv6 list.
  for (const char* type : {"v6", "V4", ""}) {
    auto other = HandleGetInterfaceAddresses(type);
    EXPECT_EQ(other.status, 200);
    // No comma here, because a machine may have no IPv6 address and the list is then just "Any".
    EXPECT_TRUE(other.body.starts_with(R"(["Any")")) << type << ": " << other.body;
    EXPECT_EQ(other.body.find("127.0.0.1"), std::string::npos) << type << ": " << other.body;
  }
}

}  // namespace
}  // namespace vaxo::utils
