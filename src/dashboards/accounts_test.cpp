/*
 * Runs the dashboards routes against the real users package, with an administrator "admin" and a
 * user "bob" in group "a". The groups and legacy numbers of these accounts decide what each
 * request sees or changes. Changes go in through routes or the process's manager; the results are
 * read from answers, the manager and the account records. Identifiers are new for each dashboard,
 * so expected JSON is put together around the ones returned.
 */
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
    // Empty slots read the users package. This comes after the base SetUp, so that it replaces any
    // slots set there.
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
  // Shared with group "b" only: bob, who is in "a", must not get it, while the administrator must
  // count both.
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
  // Number 1 was made by admin, yet bob's answer holds it, with the system flag true; number 2 is
  // his own, with the data flag false.
  EXPECT_EQ(mine.body, R"({"Data":[2],"GlobalDataDashboard":false,"GlobalSystemDashboard":true,"System":[1]})");
}

// A user in a group sees what they make: a dashboard that names no group is made for the maker's
// groups. What names groups is kept as sent, and an administrator's stays without groups (everyone's).
TEST_F(AccountsTest, AUserInAGroupSeesWhatTheyMake) {
  auto made = Do("POST", "/v1/dashboard", R"({"name":"My view","type":"grid"})", "bob", false);
  ASSERT_EQ(made.status, 201) << made.body;
  // The new identifier comes back as a JSON string, so the first and last characters are its
  // quotes. The ASSERT above keeps an error answer from being cut up as one.
  const std::string mine = made.body.substr(1, made.body.size() - 2);
  auto named = Do("POST", "/v1/dashboard", R"({"name":"Theirs","groups":["b"]})", "bob", false);
  ASSERT_EQ(named.status, 201) << named.body;
  auto shared = Do("POST", "/v1/dashboard", R"({"name":"All"})", "admin", true);
  ASSERT_EQ(shared.status, 201) << shared.body;

  // "Theirs" names only "b" and "All" names no group, so neither matches bob's "a". Listings for a
  // user write "groups" as null, so the groups themselves are checked on the whole record below.
  EXPECT_EQ(Do("GET", "/v1/dashboards", "", "bob", false).body,
            R"([{"id":")" + mine + R"(","name":"My view","type":"grid","default":false,"groups":null}])");
  EXPECT_NE(Do("GET", "/v1/dashboard/" + mine, "", "bob", false).body.find(R"("groups":["a"])"), std::string::npos);
  EXPECT_NE(Do("GET", "/v1/dashboard/" + shared.body.substr(1, shared.body.size() - 2)).body.find(R"("groups":[])"),
            std::string::npos);
  EXPECT_EQ(Manager()->ListDashboardsForUser("admin", true).size(), 3u);
}

}  // namespace
}  // namespace vaxo::dashboards
