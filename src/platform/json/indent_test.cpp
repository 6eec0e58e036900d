/*
 * Compares Indent's output byte for byte, including a 1.50 that must keep its trailing zero.
 */
#include "platform/json/indent.h"

#include <gtest/gtest.h>

namespace vaxo::platform::json {
namespace {

TEST(Indent, KeepsOrderAndLiteralsAndEscapesLikeTheWriter) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {R"( {"b": 1.50, "a" :[1,{}, []], "s":"x<y, \"q\" \u00e9"} )",
       "{\n  \"b\": 1.50,\n  \"a\": [\n    1,\n    {},\n    []\n  ],\n  \"s\": \"x\\u003cy, \\\"q\\\" \\u00e9\"\n}"},
      {"5", "5"},
      {R"("abc")", R"("abc")"},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
  };
  for (const Case& c : cases) EXPECT_EQ(*Indent(c.in, "  "), c.out) << c.in;
  // The text ends where a value must follow the colon, so the validity check refuses it.
  EXPECT_FALSE(Indent("{\"a\":", "  ").has_value());
}

}  // namespace
}  // namespace vaxo::platform::json
