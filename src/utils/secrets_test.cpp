#include "utils/secrets.h"

#include <gtest/gtest.h>

namespace vaxo::utils {
namespace {

constexpr std::string_view kPaths[] = {"controller.options.password", "token"};

TEST(SecretsTest, MaskShowsOnlyThePlaceholderAndKeepsTheRest) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"({"controller":{"options":{"user":"u","password":"s3cret","port":1}}})",
       R"({"controller":{"options":{"user":"u","password":"********","port":1}}})"},
      {R"({"token":"123:abc","chatIDs":"42"})", R"({"token":"********","chatIDs":"42"})"},
      // Nothing to hide: an empty secret, no such member, a member that is not text, text that is not JSON.
      {R"({"token":""})", R"({"token":""})"},
      {R"({"controller":{"options":null}})", R"({"controller":{"options":null}})"},
      {R"({"token":5})", R"({"token":5})"},
      {"not json", "not json"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSecrets(c.in, kPaths), c.want) << c.in;
}

TEST(SecretsTest, ThePlaceholderSentBackKeepsTheStoredSecret) {
  const std::string stored = R"({"controller":{"options":{"password":"s3cret"}},"token":"123:abc"})";
  struct Case {
    const char* given;
    const char* want;
  } cases[] = {
      {R"({"controller":{"options":{"password":"********"}},"token":"********"})",
       R"({"controller":{"options":{"password":"s3cret"}},"token":"123:abc"})"},
      // A new secret, or none, is taken as sent.
      {R"({"controller":{"options":{"password":"new"}},"token":""})",
       R"({"controller":{"options":{"password":"new"}},"token":""})"},
      {R"({"chatIDs":"1"})", R"({"chatIDs":"1"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(KeepSecrets(c.given, stored, kPaths), c.want) << c.given;
  // With nothing stored the placeholder is no secret: it becomes the empty text.
  EXPECT_EQ(KeepSecrets(R"({"token":"********"})", "", kPaths), R"({"token":""})");
}

}  // namespace
}  // namespace vaxo::utils
