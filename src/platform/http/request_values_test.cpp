// The client address and the typing of query values that the data routes share.
#include "platform/http/request_values.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vaxo::platform::http {
namespace {

// The cases follow the order of preference: no header, X-Forwarded-For, X-Real-IP, then an empty
// header, which must count as absent and fall back to the remote address.
TEST(RequestValues, ClientAddress) {
  struct Case {
    const char* header;  // nullptr: none
    const char* value;
    const char* remote;
    const char* want;
  } cases[] = {
      {nullptr, "", "192.0.2.7:50312", "192.0.2.7"},
      {nullptr, "", "[2001:db8::1]:443", "2001:db8::1"},
      {"X-Forwarded-For", "203.0.113.9, 10.0.0.1", "192.0.2.7:50312", "203.0.113.9"},
      {"X-Forwarded-For", "203.0.113.9", "192.0.2.7:50312", "203.0.113.9"},
      // Entries are separated by a comma and a blank: a bare comma is part of the first entry.
      {"X-Forwarded-For", "203.0.113.9,10.0.0.1", "192.0.2.7:50312", "203.0.113.9,10.0.0.1"},
      {"X-Real-IP", "198.51.100.4", "192.0.2.7:50312", "198.51.100.4"},
      {"X-Forwarded-For", "", "192.0.2.7:50312", "192.0.2.7"},
  };
  for (const auto& c : cases) {
    Request req;
    if (c.header != nullptr) req.headers.Set(c.header, c.value);
    req.remote_addr = c.remote;
    EXPECT_EQ(ClientAddress(req), c.want) << c.remote << " " << c.value;
  }
}

// Covers each step of the fall-through: text that reads as a number, then as a Boolean, then
// neither. "0x1p3" is hexadecimal 1 times 2 to the power 3, so 8. The blank in " 12" keeps it
// text, because the whole text must parse.
TEST(RequestValues, QueryValueKinds) {
  struct Case {
    const char* text;
    base::Value want;
  } cases[] = {
      {"1", base::Value(1.0)},          {"0", base::Value(0.0)},        {"21.5", base::Value(21.5)},
      {"0x1p3", base::Value(8.0)},      {"-2.5e3", base::Value(-2500.0)}, {"t", base::Value(true)},
      {"False", base::Value(false)},    {"yes", base::Value("yes")},    {"", base::Value("")},
      {"1e999", base::Value("1e999")},  {" 12", base::Value(" 12")},    {"eco", base::Value("eco")},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryValue(c.text), c.want) << c.text;
  // NaN is not equal to itself, so it cannot stand in the table above.
  EXPECT_TRUE(std::isnan(QueryValue("nan").AsFloat()));
  EXPECT_TRUE(std::isinf(QueryValue("-Inf").AsFloat()));
}

TEST(RequestValues, TypedQueryTakesFirstValueAndSkips) {
  // "a" comes twice with values of different kinds: the number 1 proves that the first was taken,
  // not the text "x".
  Params p = {{"a", "1"}, {"a", "x"}, {"key", "secret"}, {"b", "true"}};
  auto all = TypedQuery(p);
  EXPECT_EQ(all.at("a"), base::Value(1.0));
  EXPECT_EQ(all.at("key"), base::Value("secret"));
  auto skipped = TypedQuery(p, "key");
  EXPECT_FALSE(skipped.contains("key"));
  EXPECT_EQ(skipped.at("b"), base::Value(true));
}

}  // namespace
}  // namespace vaxo::platform::http
