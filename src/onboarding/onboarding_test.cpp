/*
 * Sends requests through a real router in the test's own process and checks the answers of the
 * onboarding routes. The fixture opens a database in a temporary directory, builds the token
 * registry and the accounts over it, and mounts the onboarding and user routes together, so a
 * token handed out by one can be tried on the other. Running version, recorded version and
 * new-database flag come from Mount, which leaves the build's version and the process-wide flag
 * out of the results. A test may mount again with other values over the same accounts.
 */
#include "onboarding/onboarding.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "jwtutils/middleware.h"
#include "platform/chan/clock.h"
#include "platform/http/router.h"
#include "platform/kvdb/kvdb.h"
#include "platform/testing/tempdir.h"

namespace vaxo::onboarding {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
  // Parses anew at each call and returns by value, so it may be used on a temporary Answer. A body
  // that is not JSON throws, which gtest reports as a failure of the test.
  json Json() const { return json::parse(body); }
};

class OnboardingTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = platform::kvdb::DB::Open(dir_.File("o.dat"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    tokens_ = std::make_unique<jwtutils::Tokens>(std::string(32, 'k'), clock_);
    users_ = std::make_unique<users::Users>(*tokens_, users::PasswordCost{1, 8192});
    users_->Open(*db_->From("Users"));
    // The default is the very first start: a new database with no recorded version.
    Mount("4.0.1", "", true);
  }
  // Takes things down from user to used: the router's handlers point at the Onboarding, which
  // points at the accounts, which were built over the tokens and the database. The database is
  // closed last.
  void TearDown() override {
    router_.reset();
    onboarding_.reset();
    users_.reset();
    tokens_.reset();
    (void)db_->Close();
  }

  // The routes as the web server mounts them, for a running and a recorded version.
  void Mount(std::string app, std::string recorded, bool new_db) {
    // On a second Mount the old router goes first and the old Onboarding after it, because an
    // Onboarding must outlive the router that serves it.
    router_ = std::make_unique<http::Router>();
    // The lambdas capture by value: they run during later requests, when the parameters of Mount
    // no longer exist.
    onboarding_ = std::make_unique<Onboarding>(Options{
        .users = users_.get(),
        .app_version = std::move(app),
        .recorded_version = [recorded] { return recorded; },
        .is_new_db = [new_db] { return new_db; },
    });
    RegisterRoutes(*router_, onboarding_.get());
    // Requests under /v1 need a bearer token that this key and registry accept; /onboarding is
    // mounted on the root and needs none.
    auto v1 = router_->Group("/v1", {jwtutils::JWTWithConfig({.SigningKey = tokens_->SigningKey(),
                                                               .Registry = tokens_.get()})});
    users::RegisterRoutes(*users_, *router_, v1, v1);
  }

  Answer Call(std::string method, std::string path, std::string body = "", std::string_view token = "") {
    http::Request req;
    req.method = std::move(method);
    // Runs from right to left: path takes the string and target gets a copy, so the two are equal.
    req.target = req.path = std::move(path);
    req.body = std::move(body);
    // An empty body goes out without a content type, as in the empty-body case below.
    if (!req.body.empty()) req.headers.Set("Content-Type", "application/json");
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
    http::Response r = http::Resolve(router_->Serve(req));
    return {r.status, r.body};
  }

  // Declared first and so destroyed last: the directory outlives the database opened in it.
  platform::testing::TempDir dir_{"onboarding"};
  std::shared_ptr<platform::kvdb::DB> db_;
  platform::chan::FakeClock clock_;
  std::unique_ptr<jwtutils::Tokens> tokens_;
  std::unique_ptr<users::Users> users_;
  std::unique_ptr<Onboarding> onboarding_;
  std::unique_ptr<http::Router> router_;
};

TEST_F(OnboardingTest, FreshDatabaseShowsTheWholeWizard) {
  auto a = Call("GET", "/onboarding");
  EXPECT_EQ(a.status, 200);
  // Compared as text rather than as parsed JSON, which also pins the key order, the compact form
  // and the absence of a token.
  EXPECT_EQ(a.body,
            R"({"code":200,"status":"success","message":"Onboarding state retrieved","payload":{"isNewDB":true,)"
            R"("categories":{"adminUser":{"state":"create"},"introduction":{"state":"show"},)"
            R"("newAppVersion":{"state":true,"metadata":{"Notes":"","appVersion":"4.0.1","dbVersion":""}}}}})");
}

// The steps share one database and their order counts: an account left behind by an early attempt
// would make the real creation fail as a second signup.
TEST_F(OnboardingTest, CreatesTheAdministratorOnceAndSignsItIn) {
  // Credentials without a password change nothing.
  for (const char* body : {R"({"adminCredentials":{"id":"root","password":""}})", R"({"adminCredentials":null})", "{}"}) {
    auto a = Call("POST", "/onboarding", body);
    EXPECT_EQ(a.status, 200) << body;
    EXPECT_EQ(a.Json()["message"], "Onboarding state retrieved") << body;
    EXPECT_FALSE(a.Json()["payload"].contains("token")) << body;
  }
  // A password with no usable login name, or one that breaks the password rule, is refused and says why.
  struct Refused {
    const char* body;
    const char* message;
  };
  // A missing id and a blank one end in the same refusal, whereas the missing password above was
  // answered with 200.
  for (const Refused& r : {
           Refused{R"({"adminCredentials":{"password":"rootpw"}})", "Invalid user provided - a login name must not be empty or blank"},
           Refused{R"({"adminCredentials":{"id":"  ","password":"rootpw"}})", "Invalid user provided - a login name must not be empty or blank"},
           Refused{R"({"adminCredentials":{"id":"root","password":"r"}})", "password must be at least 6 characters long"},
       }) {
    auto a = Call("POST", "/onboarding", r.body);
    // The HTTP status and the "code" in the body differ on purpose of the contract: 500 outside,
    // 410 inside.
    EXPECT_EQ(a.status, 500) << r.body;
    EXPECT_EQ(a.Json()["code"], 410) << r.body;
    EXPECT_EQ(a.Json()["message"], r.message) << r.body;
  }
  // None of the six attempts so far may have stored an account.
  EXPECT_TRUE(users_->List()->empty());

  auto a = Call("POST", "/onboarding", R"({"adminCredentials":{"id":"root","password":"rootpw"}})");
  ASSERT_EQ(a.status, 200) << a.body;
  json j = a.Json();
  EXPECT_EQ(j["message"], "Admin user created and signed in");
  EXPECT_EQ(j["payload"]["categories"]["introduction"]["state"], "hide");
  EXPECT_EQ(j["payload"]["categories"]["adminUser"]["state"], "skip");
  std::string token = j["payload"]["token"];
  // Using the token at once on a guarded route shows that it is signed and registered, and the
  // answer that root is the only account.
  EXPECT_EQ(Call("GET", "/v1/user/ids", "", token).body, R"(["root"])");
  auto root = users_->GetUser("root");
  ASSERT_TRUE(root);
  EXPECT_TRUE(root->IsAdmin);
  EXPECT_EQ(root->Role, users::kAdminRole);
  // rfind from position 0 is a "starts with" test: what is stored is an Argon2id hash, not the
  // password.
  EXPECT_EQ(root->Password.rfind("$argon2id$", 0), 0u);

  // A separate GET sees the same states, since they are computed from the stored accounts. The
  // token came with the creating answer alone.
  auto state = Call("GET", "/onboarding").Json()["payload"];
  EXPECT_EQ(state["categories"]["introduction"]["state"], "hide");
  EXPECT_EQ(state["categories"]["adminUser"]["state"], "skip");
  EXPECT_FALSE(state.contains("token"));

  // "pw" is also shorter than the six characters asked for, yet the answer names the existing
  // account: that refusal takes precedence over the password rule.
  auto again = Call("POST", "/onboarding", R"({"adminCredentials":{"id":"other","password":"pw"}})");
  EXPECT_EQ(again.status, 500);
  EXPECT_EQ(again.body,
            "{\n  \"code\": 410,\n  \"status\": \"error\",\n"
            "  \"message\": \"Only one user can signup to the software\"\n}");
  EXPECT_FALSE(users_->GetUser("other"));
}

TEST_F(OnboardingTest, BodiesThatCannotBeBound) {
  // The binding error's own text follows the fixed words.
  struct Case {
    std::string body;
    // The message must begin with this; the rest is left unchecked.
    std::string start;
  } cases[] = {
      {"{", "Invalid request body: code=400, message=Syntax error: offset=1, error="},
      {"", "Invalid request body: code=400, message=Request body can't be empty"},
      {R"({"adminCredentials":{"id":5,"password":"pw"}})",
       "Invalid request body: code=400, message=Unmarshal type error: expected=string, got=number, field=adminCredentials.id"},
      {R"({"adminCredentials":"root"})", "Invalid request body: code=400, message=Unmarshal type error"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/onboarding", c.body);
    EXPECT_EQ(a.status, 400) << c.body;
    json j = a.Json();
    EXPECT_EQ(j["code"], 400);
    EXPECT_EQ(j["status"], "error");
    EXPECT_EQ(j["message"].get<std::string>().rfind(c.start, 0), 0u) << j["message"];
    EXPECT_FALSE(j.contains("payload"));
  }
  EXPECT_TRUE(users_->List()->empty());
}

// The flag is false in each case, so the last one shows that an empty recorded version is enough
// for the notice. In 4.10.0 over 4.9.9 the second parts decide, 10 against 9; as text, "1" would
// sort before "9" and hide the notice.
TEST_F(OnboardingTest, NewVersionNoticeFollowsTheRecordedVersion) {
  struct Case {
    std::string app, recorded;
    bool is_new;
  } cases[] = {
      {"4.0.1", "4.0.0", true},   // first start of a newer version
      {"4.0.1", "4.0.1", false},  // the next start
      {"4.0.1", "4.1", false},    // an older program on a newer database
      {"4.10.0", "4.9.9", true},  // parts compare as numbers
      {"4.0.1", "", true},        // the start that created the database
  };
  for (const auto& c : cases) {
    Mount(c.app, c.recorded, false);
    auto p = Call("GET", "/onboarding").Json()["payload"];
    EXPECT_EQ(p["isNewDB"], false);
    auto notice = p["categories"]["newAppVersion"];
    EXPECT_EQ(notice["state"], c.is_new) << c.app << " over " << c.recorded;
    EXPECT_EQ(notice["metadata"]["appVersion"], c.app);
    EXPECT_EQ(notice["metadata"]["dbVersion"], c.recorded);
  }
  // An unknown name gives nullopt, which differs from a known category whose state is false.
  EXPECT_FALSE(onboarding_->deriveState("somethingElse", false));
}

}  // namespace
}  // namespace vaxo::onboarding
