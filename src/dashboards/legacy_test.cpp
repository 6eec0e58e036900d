#include "dashboards/legacy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "configs/configs.h"
#include "dashboards/test_util.h"

namespace vaxo::dashboards {
namespace {

using testing_util::Quoted;

class LegacyTest : public testing_util::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    accounts_.Put("admin", {.ids = {.Data = {}, .System = {1}}});
    accounts_.Put("bob", {});
    accounts_.Put("carol", {});
  }

  // Creates a dashboard of `type` as `login`; returns the answer's status and body.
  std::pair<int, std::string> Create(const std::string& login, const std::string& type, const std::string& body) {
    auto r = Do("POST", "/v1/" + type + "/dashboard", body, login, login == "admin", "text/plain");
    return {r.status, r.body};
  }
};

TEST_F(LegacyTest, NumbersAndBodies) {
  using Answer = std::pair<int, std::string>;
  EXPECT_EQ(Create("bob", "data", R"({"w":1})"), Answer(200, "2"));
  EXPECT_EQ(Create("bob", "data", R"({"w":2})"), Answer(200, "3"));
  EXPECT_EQ(Create("admin", "data", R"({"w":"admin"})"), Answer(200, "1"));
  EXPECT_EQ(Create("carol", "system", "anything, not JSON"), Answer(200, "2"));
  EXPECT_EQ(configs::GetInt("DataDashboard", "Size"), 3);  // the administrator's number takes none
  EXPECT_EQ(configs::GetInt("SystemDashboard", "Size"), 2);
  EXPECT_EQ(accounts_.Get("bob").ids.Data, (std::vector<int8_t>{2, 3}));
  EXPECT_EQ(accounts_.Get("admin").ids.Data, (std::vector<int8_t>{1}));
  EXPECT_EQ(accounts_.Get("carol").ids.System, (std::vector<int8_t>{2}));

  struct Read {
    const char* path;
    int status;
    std::string body;
  };
  const Read reads[] = {
      {"/v1/data/dashboard/2", 200, R"({"w":1})"},
      {"/v1/data/dashboard/1", 200, R"({"w":"admin"})"},
      {"/v1/system/dashboard/2", 200, "anything, not JSON"},
      {"/v1/data/dashboard/9", 500, Quoted("Dashboard not found")},
      {"/v1/other/dashboard/2", 500, Quoted("Dashboard not found")},
  };
  for (const auto& r : reads) {
    auto got = Do("GET", r.path);
    EXPECT_EQ(got.status, r.status) << r.path;
    EXPECT_EQ(got.body, r.body) << r.path;
    if (r.status == 200) {
      EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
    }
  }
}

TEST_F(LegacyTest, UpdateWritesOnlyDashboardNumbers) {
  ASSERT_EQ(Create("bob", "data", "old").first, 200);
  struct Case {
    const char* path;
    int status;
    const char* answer;
  };
  const Case cases[] = {
      {"/v1/data/dashboard/2", 200, "Update dashboard successful"},
      {"/v1/data/dashboard/Size", 500, "Dashboard not found"},  // would break the numbering
      {"/v1/data/dashboard/02", 500, "Dashboard not found"},
      {"/v1/data/dashboard/128", 500, "Dashboard not found"},
      {"/v1/bogus/dashboard/2", 500, "Dashboard not found"},  // no section: nothing would be stored
  };
  for (const auto& k : cases) {
    auto r = Do("PUT", k.path, "new", "bob", false, "text/plain");
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.body, Quoted(k.answer)) << k.path;
  }
  EXPECT_EQ(Do("GET", "/v1/data/dashboard/2").body, "new");
  EXPECT_EQ(configs::GetInt("DataDashboard", "Size"), 2);
  EXPECT_EQ(Create("carol", "data", "next").second, "3");
}

TEST_F(LegacyTest, CreateFailures) {
  const std::pair<int, std::string> failed(500, Quoted("Error adding dashboard"));
  EXPECT_EQ(Create("bob", "bogus", "x"), failed);
  // An account that cannot be read: the body is stored, but the number is not used up.
  EXPECT_EQ(Create("ghost", "data", "orphan"), failed);
  EXPECT_EQ(Do("GET", "/v1/data/dashboard/2").body, "orphan");
  EXPECT_EQ(Create("bob", "data", "mine").second, "2");
  EXPECT_EQ(Do("GET", "/v1/data/dashboard/2").body, "mine");

  // Numbers are 8-bit: past 127 nothing is stored and the count stays.
  configs::SetInt("DataDashboard", "Size", 127);
  EXPECT_EQ(Create("carol", "data", "x"), failed);
  EXPECT_EQ(configs::GetInt("DataDashboard", "Size"), 127);
  EXPECT_TRUE(accounts_.Get("carol").ids.Data.empty());
  EXPECT_EQ(Create("admin", "data", "x").second, "1");
}

TEST_F(LegacyTest, UserDashboardList) {
  accounts_.Put("admin", {.ids = {.Data = {1}, .System = {1, 4}}});
  accounts_.Put("bob", {.ids = {.Data = {2, 3}, .System = {5}}});
  accounts_.Put("carol", {.ids = {.Data = {6}, .System = {}}});
  struct Case {
    const char* login;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"bob", 200, R"({"Data":[2,3],"GlobalDataDashboard":false,"GlobalSystemDashboard":false,"System":[5]})"},
      {"carol", 200, R"({"Data":[6],"GlobalDataDashboard":false,"GlobalSystemDashboard":true,"System":[1,4]})"},
      {"dave", 200, R"({"Data":[1],"GlobalDataDashboard":true,"GlobalSystemDashboard":true,"System":[1,4]})"},
      {"ghost", 500, Quoted("Error getting user")},
  };
  accounts_.Put("dave", {});
  for (const auto& k : cases) {
    auto r = Do("GET", "/v1/user/dashboard-list", "", k.login, false);
    EXPECT_EQ(r.status, k.status) << k.login;
    EXPECT_EQ(r.body, k.body) << k.login;
  }
}

}  // namespace
}  // namespace vaxo::dashboards
