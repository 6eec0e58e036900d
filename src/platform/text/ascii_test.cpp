#include "platform/text/ascii.h"

#include <string>

#include <gtest/gtest.h>

namespace vaxo::platform::text {
namespace {

TEST(EqualFold, Table) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"Content-Type", "content-TYPE", true},
      {"", "", true},
      {"inf", "INF", true},
      {"a", "ab", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
      {"@", "`", false},
      {"\xc3\x84", "\xc3\xa4", false},  // Ä and ä: UTF-8 is not folded
      {"\xc4", "\xe4", false},          // Ä and ä in Latin-1: bytes above ASCII are not either
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(ASCIILower, ChangesOnlyASCIILetters) {
  EXPECT_EQ(ASCIILower("Address Already IN USE [@]"), "address already in use [@]");
  EXPECT_EQ(ASCIILower("\xc3\x84\xc4Z"), "\xc3\x84\xc4z");
  EXPECT_EQ(ASCIILower(""), "");
  static_assert(ASCIILower('Q') == 'q' && ASCIILower('q') == 'q' && ASCIILower('\xd6') == '\xd6');
}

TEST(Trim, Table) {
  const struct {
    std::string_view in, cutset, want;
  } cases[] = {
      {" \t\n\v\f\rword \r\n", kASCIISpace, "word"},
      {"  two words ", kASCIISpace, "two words"},
      {" \t\r\n", kASCIISpace, ""},
      {"", kASCIISpace, ""},
      {"\xc2\xa0x\xc2\xa0", kASCIISpace, "\xc2\xa0x\xc2\xa0"},  // no-break space is not ASCII space
      {"\t Bearer x \t", " \t", "Bearer x"},
      {" x\r", " \t", "x\r"},
      {"xx", "", "xx"},
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.in, c.cutset), c.want) << c.in;
  EXPECT_EQ(ASCIITrimSpace("\n v \f"), "v");
}

}  // namespace
}  // namespace vaxo::platform::text
