/*
 * Tests the group list through its HTTP route, so that token check, routing, merging and JSON
 * encoding run together. The fixture opens a database in a temporary directory, starts the
 * dashboards and mounts the route; Groups() then sends one request and returns the body. Account
 * groups come from a function put in the slot or, in the last test, from the real user list.
 */
#include "groupmanager/groupmanager.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "dashboards/dashboards.h"
#include "db/db.h"
#include "jwtutils/middleware.h"
#include "platform/chan/clock.h"
#include "platform/http/router.h"
#include "platform/testing/tempdir.h"
#include "users/users.h"

namespace vaxo::groupmanager {
namespace {

namespace fs = std::filesystem;

class GroupsTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_.File("trvaxo.dat")));
    ASSERT_TRUE(dashboards::Initialize(false));
    auto v1 = router_.Group("/v1", {jwtutils::JWTWithConfig({.SigningKey = kKey, .Registry = &tokens_})});
    RegisterRoutes(router_, v1);
  }
  void TearDown() override {
    // The slot outlives the test, and the function in it may refer to a test's local data, so it
    // is emptied here.
    SetUserGroups(nullptr);
    db::Close();
  }

  // GET /v1/groups with a token; the answer's body after checking the status.
  std::string Groups() {
    http::Request req;
    req.method = "GET";
    req.path = req.target = "/v1/groups";
    // The issue time comes from the fake clock that tokens_ was given, so the result does not
    // depend on the wall clock.
    auto token = tokens_.GenerateToken("bob", false, clock_.Now().UnixSec(), platform::base::Duration::Hours(1));
    req.headers.Add("Authorization", "Bearer " + *token);
    auto r = router_.Serve(req);
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  static constexpr const char* kKey = "groups-test-key";
  platform::testing::TempDir dir_{"groups"};
  platform::chan::FakeClock clock_;
  jwtutils::Tokens tokens_{kKey, clock_};
  http::Router router_;
};

TEST_F(GroupsTest, NamesInUseInFirstOccurrenceOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> user_groups;                   // the accounts' groups, joined in list order
    std::vector<std::vector<std::string>> dashboard_groups;  // one list per dashboard, added in this order
    std::string answer;
  };
  const Case cases[] = {
      {"nothing", {}, {}, "[]"},
      {"users and a dashboard", {"a", "b", "b", "c"}, {{"c", "d", "a"}}, R"(["a","b","c","d"])"},
      {"letter case counts", {"ops"}, {{"OPS", "ops"}}, R"(["ops","OPS"])"},
      {"dashboards only", {}, {{"x"}, {}, {"y", "x"}}, R"(["x","y"])"},
      {"escaped", {"<a&b>"}, {}, R"(["\u003ca\u0026b\u003e"])"},
  };
  for (const auto& k : cases) {
    ASSERT_TRUE(dashboards::Initialize(false));
    // Dashboards left by the previous row would add their groups to this row's answer.
    for (const auto& d : dashboards::ListFullDashboards("")) ASSERT_TRUE(dashboards::Manager()->DeleteDashboard(d.ID));
    for (const auto& groups : k.dashboard_groups) {
      ASSERT_TRUE(dashboards::AddDashboard2(dashboards::Dashboard{.Name = "d", .Groups = groups}, false));
    }
    SetUserGroups([&k] { return k.user_groups; });
    EXPECT_EQ(Groups(), k.answer) << k.name;
  }
}

TEST_F(GroupsTest, UnreadableDashboardsContributeNothing) {
  ASSERT_TRUE(dashboards::AddDashboard2(dashboards::Dashboard{.Name = "d", .Groups = {"x"}}, false));
  SetUserGroups([] { return std::vector<std::string>{"a"}; });
  // Closing the database makes the dashboards unreadable; the request must still answer 200, with
  // the account side's group alone.
  db::Close();
  EXPECT_EQ(Groups(), R"(["a"])");
}

TEST_F(GroupsTest, GroupsOfTheUserAccounts) {
  users::Users& all = users::Initialize(false);
  for (const auto& [id, groups] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"ann", {"b", "a"}}, {"bob", {}}, {"cy", {"c", "b"}}}) {
    users::User u;
    u.ID = id;
    u.Password = "secret1";
    u.Groups = groups;
    ASSERT_TRUE(all.CreateUser(u));
  }
  ASSERT_TRUE(dashboards::AddDashboard2(dashboards::Dashboard{.Name = "d", .Groups = {"d", "a"}}, false));
  // The accounts give b, a, c, b and the dashboard d, a; dropping repeats leaves b, a, c, d. No
  // function was put in the slot, so the names come from the accounts just created.
  EXPECT_EQ(Groups(), R"(["b","a","c","d"])");
}

}  // namespace
}  // namespace vaxo::groupmanager
