/*
 * Checks the login rules of VaxoAuth with a table of configured and offered values, then the edge
 * cases of the comparison itself.
 */
#include "datacollectors/mqttBroker/plugins/auth/vaxoAuth/vaxoauth.h"

#include <gtest/gtest.h>

namespace vaxo::datacollectors::mqttbroker::auth {
namespace {

TEST(VaxoAuth, CheckConnect) {
  // With only "u" configured, " u " passes after trimming and its password is ignored. "pp"
  // against "p" covers a longer text that begins with the right one.
  struct Case {
    std::string cfg_user, cfg_pass, user, pass;
    bool ok;
  } cases[] = {
      {"", "", "", "", true},
      {"", "", "anyone", "x", true},
      {"u", "", " u ", "whatever", true},
      {"u", "", "", "", false},
      {"u", "p", "u", "p", true},
      {"u", "p", "u", "q", false},
      {"u", "p", "u", "pp", false},
      {"", "p", "x", " p\t", true},
  };
  for (const auto& c : cases) {
    VaxoAuth a(c.cfg_user, c.cfg_pass);
    EXPECT_EQ(a.CheckConnect("id", c.user, c.pass, 0), c.ok) << c.cfg_user << "/" << c.cfg_pass << " vs " << c.user;
    EXPECT_TRUE(a.CheckACL("2", "id", c.user, "127.0.0.1", "a/b"));
  }
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  // An empty text has no bytes to compare, so this depends on the length check.
  EXPECT_FALSE(ConstantTimeEqual("a", ""));
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker::auth
