#include "platform/text/quote.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text/number.h"

namespace vaxo::platform::text {
namespace {

TEST(Quote, Table) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"abc", R"("abc")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\t\n\v\f\r", R"("\a\b\t\n\v\f\r")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac", "\"h\xc3\xa9llo \xe6\x97\xa5\xe6\x9c\xac\""},  // any script
      {"e\xcc\x81", "\"e\xcc\x81\""},                            // combining mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},              // emoji (symbol)
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},                      // U+FFFD itself is printable
      {"\xff", R"("\xff")"},                                     // never valid
      {"a\xc3", R"("a\xc3")"},                                   // cut short
      {"\xc0\xaf", R"("\xc0\xaf")"},                             // overlong
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},                     // surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},             // beyond U+10FFFF
      {"\xc2\xa0", R"("\u00a0")"},                               // no-break space
      {"\xc2\x85", R"("\u0085")"},                               // C1 control
      {"\xe2\x80\x8b", R"("\u200b")"},                           // zero width space (format)
      {"\xee\x80\x80", R"("\ue000")"},                           // private use
      {"\xe3\x80\x80", R"("\u3000")"},                           // ideographic space
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},                   // language tag
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")"},                   // noncharacter
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(Quote, ListQuotesEachItem) {
  std::vector<std::string> actions = {"start", "stop", "restart", "install", "uninstall"};
  EXPECT_EQ(QuoteList(actions), R"(["start" "stop" "restart" "install" "uninstall"])");
  std::vector<std::string_view> odd = {"a b", "\n"};
  EXPECT_EQ(QuoteList(odd), R"(["a b" "\n"])");
  EXPECT_EQ(QuoteList(std::vector<std::string>{}), "[]");
}

// A stored password digest is 16 arbitrary bytes kept in quoted form; undoing the quoting must give
// back exactly those bytes, whatever they are.
TEST(Unquote, ReadsBackAnyBytes) {
  std::mt19937 rng(5107);
  for (int i = 0; i < 5000; ++i) {
    std::string bytes(16, '\0');
    for (char& b : bytes) b = static_cast<char>(rng() & 0xFF);
    std::string quoted = Quote(bytes);
    auto back = Unquote(quoted);
    ASSERT_TRUE(back.has_value()) << quoted;
    ASSERT_EQ(*back, bytes) << quoted;
  }
  EXPECT_EQ(Unquote(R"("\u00e9\U0001f600\x41\"")").value(), "\xc3\xa9\xf0\x9f\x98\x80" "A\"");
}

TEST(Unquote, Refuses) {
  for (const char* in : {"", "\"", "abc", "\"abc", "abc\"", "\"a\"b\"", "\"\\q\"", "\"\\x4\"", "\"\\xzz\"",
                         "\"\\u12\"", "\"\\ud800\"", "\"\\U00110000\"", "\"a\nb\"", "\"\\\""}) {
    auto got = Unquote(in);
    ASSERT_FALSE(got.has_value()) << in;
    EXPECT_TRUE(got.error().Is(ErrSyntax)) << in;
  }
}

}  // namespace
}  // namespace vaxo::platform::text
