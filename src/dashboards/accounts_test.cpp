#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dashboards/dashboards.h"
#include "dashboards/test_util.h"
#include "users/users.h"

namespace vaxo::dashboards {
namespace {

// The dashboards on the real user accounts of the users package.
class AccountsTest : public testing_util::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    SetUserAccounts({});
    users::Users& all = users::Initialize(false);
    ASSERT_TRUE(all.CreateAdminUser("admin", "secret1"));
    users::User bob;
    bob.ID = "bob";
    bob.Password = "secret2";
    bob.Groups = {"a"};
    ASSERT_TRUE(all.CreateUser(bob));
    ASSERT_TRUE(Initialize(false));
  }
};

TEST_F(AccountsTest, GroupsAndLegacyNumbersComeFromTheAccounts) {
  const std::string a = *AddDashboard2(Dashboard{.Name = "A", .Groups = {"a"}}, false);
  ASSERT_TRUE(AddDashboard2(Dashboard{.Name = "B", .Groups = {"b"}}, false));
  auto list = Do("GET", "/v1/dashboards", "", "bob", false);
  EXPECT_EQ(list.body, R"([{"id":")" + a + R"(","name":"A","type":"","default":false,"groups":null}])");
  EXPECT_EQ(Manager()->ListDashboardsForUser("admin", true).size(), 2u);

  EXPECT_EQ(Do("POST", "/v1/data/dashboard", "{}", "bob", false).body, "2");
  EXPECT_EQ(Do("POST", "/v1/system/dashboard", "{}", "admin", true).body, "1");
  users::Users& all = users::Default();
  auto bob = all.GetUser("bob");
  ASSERT_TRUE(bob);
  EXPECT_EQ(bob->DataDashboardIDs, std::vector<int8_t>{2});
  EXPECT_EQ(bob->Groups, std::vector<std::string>{"a"});
  EXPECT_TRUE(all.ValidateUser("bob", "secret2"));  // the rest of the record is untouched
  auto admin = all.GetUser("admin");
  ASSERT_TRUE(admin);
  EXPECT_EQ(admin->SystemDashboardIDs, std::vector<int8_t>{1});
  EXPECT_TRUE(admin->IsAdmin);

  auto mine = Do("GET", "/v1/user/dashboard-list", "", "bob", false);
  EXPECT_EQ(mine.body, R"({"Data":[2],"GlobalDataDashboard":false,"GlobalSystemDashboard":true,"System":[1]})");
}

}  // namespace
}  // namespace vaxo::dashboards
