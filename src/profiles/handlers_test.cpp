// The five routes through a router, as the web server mounts them.
#include "profiles/handlers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "configs/configs.h"
#include "db/db.h"
#include "platform/http/router.h"
#include "profiles/apply.h"
#include "profiles/test_util.h"

namespace vaxo::profiles {
namespace {

using nlohmann::json;

class HandlersTest : public testing::ProfilesDirTest {
 protected:
  void SetUp() override {
    ProfilesDirTest::SetUp();
    auto created = db::Open((root_ / "trvaxo.dat").string());
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE(configs::Initialize(true));
    auto v1 = router_.Group("/v1", {});
    RegisterRoutes(router_, v1);
    // Application against nothing: an empty server.
    ApplyTargets t;
    t.ListFullDashboards = [](std::string_view) { return std::vector<dashboards::Dashboard>{}; };
    // Answers success for any transform and counts the call, which is how Apply learns that three
    // of them got this far.
    t.AddTransform = [this](const std::string&, const std::string&) -> Result<std::string> {
      ++transforms_;
      return std::string("x");
    };
    t.SimulatorRunning = [] { return false; };
    t.StartSimulator = [](base::Duration) { return base::Ok(); };
    t.StopSimulator = [this] { ++stops_; };
    SetApplyTargets(t);
  }
  void TearDown() override {
    // The targets hold lambdas that captured this fixture, so they are taken back before it goes;
    // otherwise a later call would reach a destroyed object.
    SetApplyTargets(std::nullopt);
    db::Close();
    ProfilesDirTest::TearDown();
  }

  // Sends one request straight through the router, without a socket. The JSON content type is set
  // only when there is a body, so GET requests carry no such header.
  http::Response Do(std::string method, std::string path, std::string body = "") {
    http::Request req;
    req.method = std::move(method);
    // Copies the path here because the next line moves it into the target; in the other order
    // req.path would be left with a moved-from string.
    req.path = path;
    req.target = std::move(path);
    if (!body.empty()) req.headers.Add("Content-Type", "application/json");
    req.body = std::move(body);
    return router_.Serve(req);
  }

  http::Router router_;
  int transforms_ = 0;
  int stops_ = 0;
};

TEST_F(HandlersTest, ListAndShow) {
  http::Response list = Do("GET", "/v1/profiles");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.headers.Get("Connection"), "close");
  // Nothing is stored, so the three rows are the built-in packages in profile_id order and
  // Environment_Snapshot comes first.
  json rows = json::parse(list.body)["profiles"];
  ASSERT_EQ(rows.size(), 3u);
  // The file size is spliced in from the answer itself, so this comparison pins every other member
  // but not the size; the store tests check that one.
  EXPECT_EQ(rows[0], json::parse(R"({"profile_id":"Environment_Snapshot","name":"Environment Snapshot",
      "description":"","target_app":"VAXO","min_app_version":"3.26.0","tags":null,
      "resources":{"dashboards":2,"rules":0,"data_collectors":0,"transforms":3},
      "file_size":)" + std::to_string(rows[0]["file_size"].get<int64_t>()) + R"(,"created_at":1767225600,
      "source":"internal"})"));

  http::Response plain = Do("GET", "/v1/profiles/Environment_Snapshot");
  http::Response suffixed = Do("GET", "/v1/profiles/Environment_Snapshot.trx");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.headers.Get("Connection"), "close");
  EXPECT_EQ(plain.body, suffixed.body);
  EXPECT_EQ(json::parse(plain.body)["header"]["tags"], nullptr);

  struct Case {
    const char* path;
    int status;
    const char* body;
  };
  // For ".trx" the cut suffix leaves an empty name, hence nothing after the colon in the error.
  // Neither errors nor the set-up route close the connection, so all three rows expect no
  // Connection header.
  for (const Case& c : {Case{"/v1/profiles/.trx", 404, R"({"error":"profile not found: "})"},
                        Case{"/v1/profiles/nope", 404, R"({"error":"profile not found: nope"})"},
                        Case{"/v1/profiles/onboarding", 200, R"({"state":"not_initialized"})"}}) {
    http::Response r = Do("GET", c.path);
    EXPECT_EQ(r.status, c.status) << c.path;
    EXPECT_EQ(r.body, c.body) << c.path;
    EXPECT_EQ(r.headers.Get("Connection"), "") << c.path;
  }
  // A folder called "onboarding" is never what the fixed route answers.
  testing::WriteFile(dir_ / "onboarding" / "profile.trx", testing::MsgPack(testing::SamplePackage("onboarding")));
  EXPECT_EQ(Do("GET", "/v1/profiles/onboarding").body, R"({"state":"not_initialized"})");
}

TEST_F(HandlersTest, Apply) {
  struct Case {
    const char* body;
    int status;
    std::string reply;
  };
  // The rows share one fixture and run in order, so the counters add up over the table. A bad
  // simulator status does not undo or prevent the rest: the fourth row still applies its three
  // transforms and answers 200 with success false, while a package that cannot be loaded answers
  // 500.
  const Case cases[] = {
      {"{}", 200, "null"},
      {R"({"simulator_settings":{"status":false}})", 200, "null"},
      {R"({"simulator_settings":{"status":"on"}})", 200,
       R"({"success":false,"applied":{},"renamed":[],"errors":["simulator: invalid status type: expected bool"]})"},
      {R"({"profile_id":"Environment_Snapshot","include_types":["transform"],"simulator_settings":{"status":"yes"}})",
       200,
       R"({"success":false,"applied":{"transforms":3},"renamed":[],"errors":["simulator: invalid status type: expected bool"]})"},
      {R"({"profile_id":"nope"})", 500, R"({"error":"failed to load profile nope: profile not found: nope"})"},
      {R"({"profile_id":5})", 400, ""},
      {"not json", 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    http::Response r = Do("POST", "/v1/profile", c.body);
    EXPECT_EQ(r.status, c.status);
    // Only the fixed start of the message is compared, as the rest is the parser's own text. The
    // continue skips the reply and header checks, so those rows leave the reply empty.
    if (c.status == 400) {
      EXPECT_TRUE(r.body.starts_with(R"({"error":"invalid request body: )")) << r.body;
      continue;
    }
    EXPECT_EQ(r.body, c.reply);
    EXPECT_EQ(r.headers.Get("Connection"), c.status == 200 ? "close" : "");
  }
  // Only the row with the boolean false stops the simulator; "on" and "yes" are refused as strings
  // before anything is stopped.
  EXPECT_EQ(stops_, 1);
  // All three come from Environment_Snapshot; include_types names transforms alone, so its two
  // dashboards are left out of the result.
  EXPECT_EQ(transforms_, 3);
}

TEST_F(HandlersTest, SetupState) {
  struct Case {
    const char* body;
    int status;
    const char* reply;
  };
  // The refused bodies come first: the comparison is case-sensitive, and a missing state gets the
  // same error as a wrong one. The two accepted posts then follow each other, so the read after
  // the loop shows that the last one wins.
  for (const Case& c : {Case{R"({"state":"Applied"})", 400, R"({"error":"state must be 'applied' or 'skipped'"})"},
                        Case{"{}", 400, R"({"error":"state must be 'applied' or 'skipped'"})"},
                        Case{R"({"state":"skipped"})", 200, R"({"state":"skipped"})"},
                        Case{R"({"state":"applied"})", 200, R"({"state":"applied"})"}}) {
    http::Response r = Do("POST", "/v1/profiles/onboarding", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.reply) << c.body;
  }
  EXPECT_EQ(Do("GET", "/v1/profiles/onboarding").body, R"({"state":"applied"})");

  // A database made by an older version: every read answers not_applicable, whatever was posted.
  configs::createAppHeader("4.0.0");
  ASSERT_TRUE(configs::Initialize(false));
  EXPECT_EQ(configs::RecordedAppVersion(), "4.0.0");
  // The post is still accepted, but the read after it answers not_applicable and writes that back.
  // The stored value is therefore checked last: before the read it need not have changed.
  EXPECT_EQ(Do("POST", "/v1/profiles/onboarding", R"({"state":"applied"})").status, 200);
  EXPECT_EQ(Do("GET", "/v1/profiles/onboarding").body, R"({"state":"not_applicable"})");
  EXPECT_EQ(configs::GetString("Profiles", "SetupState"), "not_applicable");
}

}  // namespace
}  // namespace vaxo::profiles
