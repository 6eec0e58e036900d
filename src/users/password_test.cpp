#include "users/password.h"

#include <gtest/gtest.h>

#include <string>

namespace vaxo::users {
namespace {

TEST(PasswordTest, CurrentFormIsArgon2idAtTheBoardCost) {
  auto hash = HashPassword("s3cret");
  ASSERT_TRUE(hash) << hash.error().Text();
  EXPECT_EQ(hash->rfind("$argon2id$v=19$m=16384,t=3,p=1$", 0), 0u) << *hash;
  EXPECT_FALSE(IsLegacyForm(*hash));
  EXPECT_TRUE(VerifyPassword(*hash, "s3cret"));
  EXPECT_FALSE(VerifyPassword(*hash, "s3cret "));
  EXPECT_FALSE(VerifyPassword(*hash, ""));
  // Salted: the same password never gives the same text twice.
  EXPECT_NE(*HashPassword("s3cret"), *hash);
}

TEST(PasswordTest, EmptyPasswordHashesAndMatchesOnlyItself) {
  auto hash = HashPassword("", {1, 8192});
  ASSERT_TRUE(hash);
  EXPECT_TRUE(VerifyPassword(*hash, ""));
  EXPECT_FALSE(VerifyPassword(*hash, "x"));
}

// Legacy literals as older installations wrote them: MD5("admin") = 21232f297a57a5a743894a0e4a801fc3 and
// MD5("password") = 5f4dcc3b5aa765d61d8327deb882cf99, quoted with backslash escapes.
TEST(PasswordTest, LegacyForm) {
  const std::string admin = R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f\xc3")";
  // Bytes de b8 form an unassigned character (escaped as \u), cf 99 the printable U+03D9 (kept as is).
  const std::string password = R"("_M\xcc;Z\xa7e\xd6\x1d\x83'\u07b8\x82ϙ")";
  struct Case {
    std::string stored;
    std::string offered;
    bool match;
  } cases[] = {
      {admin, "admin", true},
      {admin, "Admin", false},
      {admin, "", false},
      {password, "password", true},
      {password, "admin", false},
      // Malformed literals match nothing, not even the password whose digest they almost hold.
      {R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f")", "admin", false},            // 15 bytes
      {R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f\xc3\x00")", "admin", false},    // 17 bytes
      {R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f\xc3)", "admin", false},          // no closing quote
      {R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f\xq3")", "admin", false},         // bad escape
      {"\"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(IsLegacyForm(c.stored)) << c.stored;
    EXPECT_EQ(VerifyPassword(c.stored, c.offered), c.match) << c.stored << " / " << c.offered;
  }
}

TEST(PasswordTest, StoredTextsThatAreNoHashMatchNothing) {
  for (const std::string& stored : {std::string(), std::string("admin"), std::string("$argon2id$garbage"),
                                    std::string(300, 'a')}) {
    EXPECT_FALSE(VerifyPassword(stored, stored)) << stored;
    EXPECT_FALSE(VerifyPassword(stored, "")) << stored;
  }
}

}  // namespace
}  // namespace vaxo::users
