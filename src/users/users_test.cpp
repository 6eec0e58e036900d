#include "users/users.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "jwtutils/middleware.h"
#include "platform/chan/clock.h"
#include "platform/chan/test_util.h"
#include "platform/http/router.h"
#include "platform/kvdb/kvdb.h"
#include "platform/testing/tempdir.h"

namespace vaxo::users {
namespace {

namespace fs = std::filesystem;
namespace http = platform::http;
namespace kvdb = platform::kvdb;
namespace chan = platform::chan;
using nlohmann::json;

struct Answer {
  int status = 0;
  std::string body;
  json Json() const { return json::parse(body); }
};

// One database file, a token registry on a fake clock, the accounts and the routes as the web server
// mounts them, with the token check in front of the /v1 group.
class UsersTest : public testing::Test {
 protected:
  void SetUp() override {
    auto db = kvdb::DB::Open(dir_.File("u.dat"));
    ASSERT_TRUE(db) << db.error().Text();
    db_ = *db;
    tokens_ = std::make_unique<jwtutils::Tokens>(std::string(32, 'k'), clock_);
    users_ = std::make_unique<Users>(*tokens_, PasswordCost{1, 8192});
    users_->Open(*db_->From("Users"));

    http::Middleware token_check =
        jwtutils::JWTWithConfig({.SigningKey = tokens_->SigningKey(), .Registry = tokens_.get()});
    auto v1 = router_.Group("/v1", {token_check});
    auto v1users = v1.Group("/users", {token_check});
    RegisterRoutes(*users_, router_, v1, v1users);
  }
  void TearDown() override {
    users_.reset();
    tokens_.reset();
    (void)db_->Close();
  }

  Answer Call(std::string method, std::string path, std::string body = "", std::string_view token = "",
              std::string content_type = "application/json") {
    http::Request req;
    req.method = std::move(method);
    req.target = path;
    req.path = path;
    req.body = std::move(body);
    if (!req.body.empty()) req.headers.Set("Content-Type", content_type);
    if (!token.empty()) req.headers.Set("Authorization", "Bearer " + std::string(token));
    http::Response r = http::Resolve(router_.Serve(req));
    return {r.status, r.body};
  }

  static std::string Creds(std::string_view id, std::string_view pw) {
    return json{{"id", id}, {"password", pw}}.dump();
  }

  // Signs up the first account and returns its token.
  std::string SignUp(std::string_view id = "root", std::string_view pw = "rootpw") {
    auto a = Call("POST", "/users/signup", Creds(id, pw));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("token", "");
  }
  std::string SignIn(std::string_view id, std::string_view pw) {
    auto a = Call("POST", "/users/signin", Creds(id, pw));
    EXPECT_EQ(a.status, 200) << a.body;
    return a.Json().value("token", "");
  }
  // Creates an account through the administrator's route.
  void Create(std::string_view admin, std::string_view id, std::string_view pw, uint32_t role,
              json extra = json::object()) {
    extra["id"] = id;
    extra["password"] = pw;
    extra["role"] = role;
    auto a = Call("POST", "/v1/users/user", extra.dump(), admin);
    ASSERT_EQ(a.status, 201) << a.body;
    EXPECT_EQ(a.body, R"("User created successfully")");
  }
  // Whether the token is still accepted by the token check.
  bool Accepted(std::string_view token) { return Call("GET", "/v1/user/ids", "", token).status == 200; }
  User Stored(std::string_view id) {
    auto u = users_->GetUser(id);
    EXPECT_TRUE(u);
    return u ? *u : User{};
  }

  platform::testing::TempDir dir_{"users"};
  std::shared_ptr<kvdb::DB> db_;
  chan::FakeClock clock_;
  std::unique_ptr<jwtutils::Tokens> tokens_;
  std::unique_ptr<Users> users_;
  http::Router router_;
};

TEST_F(UsersTest, SignUpCreatesTheProtectedAdministratorOnce) {
  EXPECT_FALSE(users_->AdminExists());
  std::string token = SignUp("root", "rootpw");
  EXPECT_TRUE(Accepted(token));
  User u = Stored("root");
  EXPECT_TRUE(u.Status);
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_EQ(u.Role, kAdminRole);
  EXPECT_TRUE(u.LoginStatus);
  EXPECT_EQ(u.LastLoggedIn, clock_.Now().UnixSec());
  EXPECT_EQ(u.Password.rfind("$argon2id$", 0), 0u);
  EXPECT_TRUE(users_->AdminExists());

  auto again = Call("POST", "/users/signup", Creds("other", "pw"));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, R"("Only one user can signup to the software")");
  EXPECT_FALSE(users_->GetUser("other"));
}

TEST_F(UsersTest, SignInAnswers) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  Create(admin, "off", "offpw1", 2);
  ASSERT_EQ(Call("PUT", "/v1/users/disable/off", R"({"status":false})", admin).status, 200);

  struct Case {
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      // An unknown name answers as a wrong password does.
      {Creds("nobody", "x"), 400, R"("Invalid password provided")"},
      {Creds("ann", "wrong"), 400, R"("Invalid password provided")"},
      {Creds("Ann", "annpw1"), 400, R"("Invalid password provided")"},  // login names are case-sensitive
      {Creds("off", "wrong"), 403, R"("Access denied")"},          // disabled: before the password
      {Creds("off", "offpw1"), 403, R"("Access denied")"},
      {Creds("", "annpw1"), 500, R"("Invalid data provided")"},
      {R"({"id":"ann","password":5})", 500, R"("Invalid data provided")"},
      {"{", 500, R"("Invalid data provided")"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/users/signin", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  EXPECT_EQ(Call("POST", "/users/signin", "").body, R"("Invalid data provided")");

  auto ok = Call("POST", "/users/signin", Creds("ann", "annpw1"));
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Json()["status"], "loggedIn");
  EXPECT_EQ(ok.Json()["message"], "User logged in successfully");
  EXPECT_TRUE(Accepted(ok.Json()["token"].get<std::string>()));
  // Form bodies sign in too.
  EXPECT_EQ(Call("POST", "/users/signin", "id=ann&password=annpw1", "", "application/x-www-form-urlencoded").status,
            200);
}

// Sign-ins hash on the accounts' own small pool, never under the users lock on a web worker: the handler
// returns at once with a deferred answer, and more than the pool's bound waiting are refused with 503.
TEST_F(UsersTest, PasswordWorkIsBoundedAndLeavesTheHandlerThreadFree) {
  SignUp("root", "rootpw");
  users_.reset();
  users_ = std::make_unique<Users>(*tokens_, PasswordCost{1, 8192}, PasswordLimit{.threads = 1, .max_waiting = 1});
  users_->Open(*db_->From("Users"));
  http::Router router;
  auto v1 = router.Group("/v1");
  RegisterRoutes(*users_, router, v1, v1);

  // Three names: attempts for one name would wait for each other rather than in the pool.
  const char* names[] = {"root", "nobody", "nobody2"};
  auto request = [&](int i) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/users/signin";
    req.body = Creds(names[i], "rootpw");
    req.headers.Set("Content-Type", "application/json");
    return req;
  };
  std::vector<http::Response> deferred;
  {
    // With the users lock held here, the pool's one thread takes the first sign-in and waits for the lock,
    // the second waits in the queue, and the third finds the bound reached.
    auto lock = users_->Lock();
    for (int i = 0; i < 3; ++i) {
      http::Request req = request(i);
      http::Response r = router.Serve(req);  // returns at once although the lock is taken
      ASSERT_TRUE(r.deferred) << i;
      deferred.push_back(std::move(r));
    }
    std::vector<std::future<http::Response>> answers;
    answers.push_back(std::async(std::launch::async, [&] { return http::Resolve(std::move(deferred[0])); }));
    ASSERT_TRUE(chan::Eventually([&] { return users_->PasswordWorkLoad().running == 1; }));
    answers.push_back(std::async(std::launch::async, [&] { return http::Resolve(std::move(deferred[1])); }));
    ASSERT_TRUE(chan::Eventually([&] { return users_->PasswordWorkLoad().waiting == 1; }));
    http::Response refused = http::Resolve(std::move(deferred[2]));
    EXPECT_EQ(refused.status, 503);
    EXPECT_EQ(refused.body, R"({"message":"Service Unavailable"})");
    lock.unlock();
    http::Response ok = answers[0].get();
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(answers[1].get().status, 400) << "the unknown name is checked too";
  }
}

// Failures in a row for one name, or from one address, make the next guess wait before it is judged,
// the right password too; the right one is then served and clears the name's failures. A client address
// with too many guesses in the pool is refused at once, while others go on.
TEST_F(UsersTest, RepeatedFailuresSlowTheNextGuess) {
  std::string admin = SignUp("root", "rootpw");
  Create(admin, "ann", "annpw1", 2);
  users_.reset();
  users_ = std::make_unique<Users>(
      *tokens_, PasswordCost{1, 8192},
      PasswordLimit{.per_address = 1,
                    .by_user = {.free = 1, .first = base::Duration::Seconds(10)},
                    .by_address = {.free = 2, .first = base::Duration::Seconds(100)}});
  users_->Open(*db_->From("Users"));
  http::Router router;
  auto v1 = router.Group("/v1");
  RegisterRoutes(*users_, router, v1, v1);
  auto signIn = [&](std::string_view id, std::string_view pw, std::string addr) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/users/signin";
    req.body = Creds(id, pw);
    req.headers.Set("Content-Type", "application/json");
    req.remote_addr = std::move(addr);
    return router.Serve(req);
  };
  auto now = [](http::Response r) { return http::Resolve(std::move(r)).status; };
  auto later = [](http::Response r) {
    return std::async(std::launch::async, [r = std::move(r)]() mutable { return http::Resolve(std::move(r)).status; });
  };
  auto pending = [](const std::future<int>& f) { return f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; };

  // By name: two wrong passwords from two addresses; the next guess for ann waits 10 s, whoever sends it.
  EXPECT_EQ(now(signIn("ann", "x", "10.0.0.1:1")), 400);
  EXPECT_EQ(now(signIn("ann", "y", "10.0.0.2:1")), 400);
  // The guess's wait is a timer of the clock: the clock must hold it before it is moved on.
  size_t timers = clock_.Waiters();
  auto right = later(signIn("ann", "annpw1", "10.0.0.3:1"));
  ASSERT_TRUE(clock_.AwaitWaiters(timers + 1, base::Duration::Seconds(10)));
  EXPECT_TRUE(pending(right));
  EXPECT_EQ(now(signIn("root", "rootpw", "10.0.0.4:1")), 200) << "other names are not slowed";
  clock_.Advance(base::Duration::Seconds(10));
  EXPECT_EQ(right.get(), 200);
  EXPECT_EQ(now(signIn("ann", "z", "10.0.0.5:1")), 400) << "the success cleared ann's failures";

  // By address: unknown names from one address; its next guess, for any name, waits 100 s.
  EXPECT_EQ(now(signIn("ghost1", "x", "[fd00::9]:1")), 400);
  EXPECT_EQ(now(signIn("ghost2", "x", "[fd00::9]:2")), 400);
  EXPECT_EQ(now(signIn("ghost3", "x", "[fd00::9]:3")), 400);
  timers = clock_.Waiters();
  auto held = later(signIn("root", "rootpw", "[fd00::9]:4"));
  ASSERT_TRUE(clock_.AwaitWaiters(timers + 1, base::Duration::Seconds(10)));
  EXPECT_TRUE(pending(held));
  // Its one place is taken: the next from there is refused at once; another address goes on.
  http::Response refused = signIn("root", "rootpw", "[fd00::9]:5");
  EXPECT_FALSE(refused.deferred);
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body, R"({"message":"Too Many Requests"})");
  EXPECT_EQ(now(signIn("root", "rootpw", "10.0.0.6:1")), 200);
  clock_.Advance(base::Duration::Seconds(100));
  EXPECT_EQ(held.get(), 200);
}

// Guesses for one name sent at once from many addresses are judged one at a time, each after the name's
// wait that the one before it left; a success clears its address's failures.
TEST_F(UsersTest, GuessesForOneNameAreJudgedOneAtATime) {
  std::string admin = SignUp("root", "rootpw");
  Create(admin, "ann", "annpw1", 2);
  users_.reset();
  users_ = std::make_unique<Users>(
      *tokens_, PasswordCost{1, 8192},
      PasswordLimit{.by_user = {.free = 1, .first = base::Duration::Seconds(10), .longest = base::Duration::Seconds(10)},
                    .by_address = {.free = 1, .first = base::Duration::Seconds(100)}});
  users_->Open(*db_->From("Users"));
  http::Router router;
  auto v1 = router.Group("/v1");
  RegisterRoutes(*users_, router, v1, v1);
  auto signIn = [&](std::string_view id, std::string_view pw, std::string addr) {
    http::Request req;
    req.method = "POST";
    req.path = req.target = "/users/signin";
    req.body = Creds(id, pw);
    req.headers.Set("Content-Type", "application/json");
    req.remote_addr = std::move(addr);
    return router.Serve(req);
  };
  auto now = [](http::Response r) { return http::Resolve(std::move(r)).status; };
  auto later = [](http::Response r) {
    return std::async(std::launch::async, [r = std::move(r)]() mutable { return http::Resolve(std::move(r)).status; });
  };
  auto pending = [](const std::future<int>& f) { return f.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready; };

  EXPECT_EQ(now(signIn("ann", "x", "10.0.1.1:1")), 400);
  EXPECT_EQ(now(signIn("ann", "y", "10.0.1.2:1")), 400);  // ann now waits 10 s after each failure
  size_t timers = clock_.Waiters();
  std::vector<std::future<int>> guesses;
  for (int i = 3; i <= 5; ++i) guesses.push_back(later(signIn("ann", "wrong", "10.0.1." + std::to_string(i) + ":1")));
  ASSERT_TRUE(clock_.AwaitWaiters(timers + 1, base::Duration::Seconds(10)));
  for (auto& g : guesses) EXPECT_TRUE(pending(g));
  EXPECT_EQ(clock_.Waiters(), timers + 1) << "only the first of them waits for its time; the others wait for it";
  // They take their turns in whatever order they came; each 10 s one more of them is judged, and one only.
  auto ready = [](std::future<int>& f) { return f.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready; };
  std::vector<bool> answered(guesses.size(), false);
  for (size_t judged = 1; judged <= guesses.size(); ++judged) {
    clock_.Advance(base::Duration::Seconds(10));
    size_t n = 0;
    ASSERT_TRUE(chan::Eventually([&] {
      n = 0;
      for (size_t k = 0; k < guesses.size(); ++k) {
        if (!answered[k] && ready(guesses[k])) {
          EXPECT_EQ(guesses[k].get(), 400) << k;
          answered[k] = true;
        }
        n += answered[k] ? 1 : 0;
      }
      return n >= judged;
    }));
    EXPECT_EQ(n, judged) << "one judged per wait";
    if (judged < guesses.size()) {
      ASSERT_TRUE(clock_.AwaitWaiters(timers + 1, base::Duration::Seconds(10))) << "the next one's wait starts";
      for (size_t k = 0; k < guesses.size(); ++k) {
        if (!answered[k]) {
          EXPECT_TRUE(pending(guesses[k])) << k;
        }
      }
    }
  }

  // By address: a success from an address clears its failures, so its next failure is free again.
  EXPECT_EQ(now(signIn("ghost1", "x", "10.0.2.1:1")), 400);
  EXPECT_EQ(now(signIn("root", "rootpw", "10.0.2.1:2")), 200);
  EXPECT_EQ(now(signIn("ghost2", "x", "10.0.2.1:3")), 400);
  EXPECT_EQ(now(signIn("root", "rootpw", "10.0.2.1:4")), 200) << "judged at once: one failure since the success";
}

TEST_F(UsersTest, LegacyPasswordIsAcceptedAndRewrittenAtSignIn) {
  // A record as an older installation stored it: MD5("admin") as a quoted literal.
  User old;
  old.ID = "admin";
  old.Status = true;
  old.Role = kAdminRole;
  old.Password = R"("!#/)zW\xa5\xa7C\x89J\x0eJ\x80\x1f\xc3")";
  ASSERT_TRUE(db_->From("Users")->Save(old));
  users_->Open(*db_->From("Users"));
  EXPECT_TRUE(Stored("admin").IsAdmin);  // the old first account becomes the protected one
  EXPECT_TRUE(users_->AdminExists());

  EXPECT_EQ(Call("POST", "/users/signin", Creds("admin", "Admin")).body, R"("Invalid password provided")");
  EXPECT_EQ(Stored("admin").Password, old.Password);

  SignIn("admin", "admin");
  std::string now = Stored("admin").Password;
  EXPECT_EQ(now.rfind("$argon2id$", 0), 0u) << now;
  SignIn("admin", "admin");
  EXPECT_EQ(Call("POST", "/users/signin", Creds("admin", "Admin")).status, 400);
}

TEST_F(UsersTest, SignOutEndsEverySignInOfTheUser) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  // Two sign-ins within one second (two browsers): both tokens work.
  std::string first = SignIn("ann", "annpw1");
  std::string second = SignIn("ann", "annpw1");
  EXPECT_TRUE(Accepted(first));
  EXPECT_TRUE(Accepted(second));

  auto out = Call("POST", "/v1/users/logout", "", second);
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, R"("User Logged out successfully")");
  EXPECT_FALSE(Stored("ann").LoginStatus);
  auto refused = Call("GET", "/v1/user/ids", "", first);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"message":"invalid or expired jwt"})");
  EXPECT_FALSE(Accepted(second));
  EXPECT_TRUE(Accepted(admin));
}

TEST_F(UsersTest, AccessChecksOfTheTokenRoutes) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  Create(admin, "bob", "bobpw1", 2);
  std::string ann = SignIn("ann", "annpw1");

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"POST", "/v1/users/user", Creds("eve", "evepw"), 403, R"("Access denied")"},
      {"GET", "/v1/users/get", "", 403, R"("Access denied")"},
      {"GET", "/v1/users/get/bob", "", 403, R"("Access denied")"},
      {"DELETE", "/v1/users/delete/bob", "", 400, R"("Access denied")"},
      {"DELETE", "/v1/users/delete/ann", "", 400, R"("Cannot delete your own account")"},
      {"PUT", "/v1/users/disable/bob", R"({"status":false})", 400, R"("Access denied")"},
      {"PUT", "/v1/users/disable/ann", R"({"status":false})", 400, R"("Cannot disable your own account")"},
      {"PUT", "/v1/users/update", R"({"id":"bob","phone":"1"})", 403, R"("Access denied")"},
      {"POST", "/v1/users/resetpassworduser", Creds("bob", "new"), 403, R"("Access denied")"},
      {"POST", "/v1/users/resetpassworduser", Creds("ann", ""), 400, R"("Invalid user or password provided")"},
      {"POST", "/v1/users/user/bob/token/refresh", "", 403, R"("Access denied")"},
      {"PUT", "/v1/users/update", R"({"id":"","phone":"1"})", 500, R"("Invalid data provided")"},
  };
  for (const auto& c : cases) {
    auto a = Call(c.method, c.path, c.body, ann);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body, c.answer) << c.method << " " << c.path;
  }
  EXPECT_FALSE(users_->GetUser("eve"));
  EXPECT_TRUE(Stored("bob").Status);
  EXPECT_TRUE(VerifyPassword(Stored("bob").Password, "bobpw1"));

  // What the caller may do to its own account.
  auto own = Call("GET", "/v1/users/get/ann", "", ann);
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.Json()["id"], "ann");
  EXPECT_EQ(own.Json()["password"], "");
  EXPECT_EQ(own.Json()["groups"], json::array());
  EXPECT_EQ(Call("POST", "/v1/users/resetpassworduser", Creds("ann", "annpw12"), ann).status, 200);
  EXPECT_TRUE(Accepted(ann));  // a reset through the web leaves the tokens valid
  SignIn("ann", "annpw12");

  // Without a token the group answers before any handler.
  auto none = Call("GET", "/v1/users/get", "");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body, R"({"message":"missing or malformed jwt"})");
}

TEST_F(UsersTest, AdministratorListsAndReadsAccountsWithoutPasswords) {
  std::string admin = SignUp();
  ASSERT_EQ(Call("POST", "/v1/users/user",
                 R"({"id":"ann","password":"pwpwpw","role":6,"groups":["north"],"metadata":{"theme":"dark","a":1}})",
                 admin)
                .status,
            201);
  auto list = Call("GET", "/v1/users/get", "", admin);
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.Json().size(), 2u);
  for (const auto& u : list.Json()) EXPECT_EQ(u["password"], "");
  EXPECT_EQ(list.body.find("argon2"), std::string::npos);
  auto ann = Call("GET", "/v1/users/get/ann", "", admin).Json();
  EXPECT_EQ(ann["role"], 6);
  EXPECT_EQ(ann["isAdmin"], false);
  EXPECT_EQ(ann["status"], true);
  EXPECT_EQ(ann["groups"], json::array({"north"}));
  auto raw = Call("GET", "/v1/users/get/ann", "", admin).body;
  EXPECT_NE(raw.find(R"("metadata":{"theme":"dark","a":1})"), std::string::npos) << raw;  // kept as sent
  EXPECT_EQ(Call("GET", "/v1/users/get/nobody", "", admin).body, R"("Invalid user provided")");

  auto ids = Call("GET", "/v1/user/ids", "", admin);
  EXPECT_EQ(ids.body, R"(["root","ann"])");
  for (const auto& u : *users_->List()) EXPECT_TRUE(u.Password.empty());
}

TEST_F(UsersTest, CreateUserAnswers) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2, {{"isAdmin", true}});
  EXPECT_FALSE(Stored("ann").IsAdmin);  // only the first account is protected
  auto twice = Call("POST", "/v1/users/user", Creds("ann", "x"), admin);
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, R"("User already exists")");
  // A body naming the key of an existing record still makes a new record.
  json body = {{"id", "bob"}, {"password", "bobpw1"}, {"UserID", Stored("root").UserID}};
  ASSERT_EQ(Call("POST", "/v1/users/user", body.dump(), admin).status, 201);
  EXPECT_EQ(Stored("root").ID, "root");
  EXPECT_GT(Stored("bob").UserID, Stored("ann").UserID);
  EXPECT_EQ(Call("POST", "/v1/users/user", R"({"password":"x"})", admin).body, R"("Invalid data provided")");
}

TEST_F(UsersTest, ProfileUpdateMergesAndGuardsWhatOnlyAdministratorsChange) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2, {{"phone", "555"}, {"groups", {"a", "b"}}, {"fname", "Ann"}});
  std::string ann = SignIn("ann", "annpw1");

  // Left-out and empty fields keep their values; the password is never changed here.
  auto a = Call("PUT", "/v1/users/update", R"({"id":"ann","phone":"","lname":"Lee","password":"hack"})", ann);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"("User updated successfully")");
  User u = Stored("ann");
  EXPECT_EQ(u.Phone, "555");
  EXPECT_EQ(u.LName, "Lee");
  EXPECT_EQ(u.FName, "Ann");
  EXPECT_TRUE(VerifyPassword(u.Password, "annpw1"));

  for (const char* body : {R"({"id":"ann","role":3})", R"({"id":"ann","isAdmin":true})",
                           R"({"id":"ann","groups":[]})", R"({"id":"ann","groups":["a","b","c"]})"}) {
    auto r = Call("PUT", "/v1/users/update", body, ann);
    EXPECT_EQ(r.status, 403) << body;
    EXPECT_EQ(r.body, R"("Access denied")") << body;
  }
  // Values equal to the stored ones change nothing and are allowed.
  EXPECT_EQ(Call("PUT", "/v1/users/update", R"({"id":"ann","role":2,"groups":["a","b"]})", ann).status, 200);
  EXPECT_EQ(Stored("ann").Groups, (std::vector<std::string>{"a", "b"}));

  // An administrator empties the groups with [] and changes the role, which ends the user's sign-ins.
  EXPECT_EQ(Call("PUT", "/v1/users/update", R"({"id":"ann","groups":[],"role":3})", admin).status, 200);
  EXPECT_TRUE(Stored("ann").Groups.empty());
  EXPECT_EQ(Stored("ann").Role, 3u);
  EXPECT_FALSE(Accepted(ann));

  // The protected account keeps its role; a body without one counts as a change.
  auto r = Call("PUT", "/v1/users/update", R"({"id":"root","phone":"1"})", admin);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"("Cannot change role for the registered user")");
  EXPECT_EQ(Call("PUT", "/v1/users/update", R"({"id":"root","role":1,"phone":"1"})", admin).status, 200);
  EXPECT_EQ(Stored("root").Phone, "1");
  EXPECT_EQ(Call("PUT", "/v1/users/update", R"({"id":"nobody","role":2})", admin).body,
            R"("Invalid user provided")");
}

TEST_F(UsersTest, DisableDeleteAndTheProtectedAccount) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  std::string ann = SignIn("ann", "annpw1");

  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } refused[] = {
      {"PUT", "/v1/users/disable/root", R"({"status":false})", 400, R"("Cannot disable your own account")"},
      {"DELETE", "/v1/users/delete/root", "", 400, R"("Cannot delete your own account")"},
      {"PUT", "/v1/users/disable/nobody", R"({"status":false})", 400, R"("Invalid user provided")"},
      {"DELETE", "/v1/users/delete/nobody", "", 400, R"("Invalid user provided")"},
      {"PUT", "/v1/users/disable/ann", "", 500, R"("Invalid data provided")"},
  };
  for (const auto& c : refused) {
    auto a = Call(c.method, c.path, c.body, admin);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.answer) << c.path;
  }
  // Another administrator meets the protected account.
  Create(admin, "boss", "bosspw", 1);
  std::string boss = SignIn("boss", "bosspw");
  auto d = Call("PUT", "/v1/users/disable/root", R"({"status":false})", boss);
  EXPECT_EQ(d.status, 500);
  EXPECT_EQ(d.body, R"("Cannot disable admin user")");
  auto del = Call("DELETE", "/v1/users/delete/root", "", boss);
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(del.body, R"("Cannot delete admin user")");

  // Disabling ends the sign-ins and refuses new ones; a body without status disables too.
  auto off = Call("PUT", "/v1/users/disable/ann", "{}", admin);
  EXPECT_EQ(off.status, 200);
  EXPECT_EQ(off.body, R"("Operation Successful")");
  EXPECT_FALSE(Stored("ann").Status);
  EXPECT_FALSE(Accepted(ann));
  EXPECT_EQ(Call("POST", "/users/signin", Creds("ann", "annpw1")).status, 403);
  ASSERT_EQ(Call("PUT", "/v1/users/disable/ann", R"({"status":true})", admin).status, 200);
  ann = SignIn("ann", "annpw1");

  auto gone = Call("DELETE", "/v1/users/delete/ann", "", admin);
  EXPECT_EQ(gone.body, R"("User deleted successfully")");
  EXPECT_FALSE(Accepted(ann));
  EXPECT_FALSE(users_->GetUser("ann"));
  EXPECT_EQ(Call("GET", "/v1/user/ids", "", admin).body, R"(["root","boss"])");
}

TEST_F(UsersTest, ValidateUser) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  std::string ann = SignIn("ann", "annpw1");
  EXPECT_EQ(Call("POST", "/v1/users/validateuser", Creds("ann", "annpw1"), admin).body,
            R"("User/Password is valid")");
  EXPECT_EQ(Call("POST", "/v1/users/validateuser", Creds("ann", "x"), admin).body, R"("Invalid password provided")");
  // Anyone else's password is not for a plain user to test, whether or not it is right.
  EXPECT_EQ(Call("POST", "/v1/users/validateuser", Creds("ann", "annpw1"), ann).body, R"("User/Password is valid")");
  for (const auto& body : {Creds("root", "rootpw"), Creds("root", "x"), Creds("nobody", "x")}) {
    auto a = Call("POST", "/v1/users/validateuser", body, ann);
    EXPECT_EQ(a.status, 403) << body;
    EXPECT_EQ(a.body, R"("Access denied")") << body;
  }
  ASSERT_EQ(Call("PUT", "/v1/users/disable/ann", R"({"status":false})", admin).status, 200);
  auto a = Call("POST", "/v1/users/validateuser", Creds("ann", "annpw1"), admin);
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.body, R"("Access denied")");
}

// Every route that sets a password holds it to the shell's rule and says which part failed; a login name
// of blanks is refused.
TEST_F(UsersTest, NewPasswordsAndNamesFollowOneRule) {
  auto first = Call("POST", "/users/signup", Creds("root", "12345"));
  EXPECT_EQ(first.status, 400);
  EXPECT_EQ(first.body, R"("password must be at least 6 characters long")");
  EXPECT_FALSE(users_->GetUser("root"));
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  std::string ann = SignIn("ann", "annpw1");

  struct Case {
    const char* path;
    std::string body;
    std::string_view token;
    std::string answer;
  };
  const Case cases[] = {
      {"/v1/users/user", Creds("bob", "x"), admin, R"("password must be at least 6 characters long")"},
      {"/v1/users/user", Creds("   ", "secret"), admin, R"("Invalid user provided - a login name must not be empty or blank")"},
      {"/users/resetpassword", Creds("ann", ""), ann, R"("password must be at least 6 characters long")"},
      {"/v1/users/resetpassworduser", Creds("ann", "a"), admin, R"("password must be at least 6 characters long")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto a = Call("POST", c.path, c.body, c.token);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, c.answer);
  }
  EXPECT_FALSE(users_->GetUser("bob"));
  EXPECT_TRUE(VerifyPassword(Stored("ann").Password, "annpw1"));
  // Outside the shell's prompt a passphrase with blanks is a password like any other.
  Create(admin, "bob", "correct horse\tbattery", 2);
  EXPECT_EQ(SignIn("bob", "correct horse\tbattery").empty(), false);
  EXPECT_EQ(Call("POST", "/users/resetpassword", Creds("ann", "two words"), ann).status, 200);
  EXPECT_TRUE(VerifyPassword(Stored("ann").Password, "two words"));
  EXPECT_EQ(users_->ResetPassword("ann", "short").error().Text(), "password must be at least 6 characters long");
}

TEST_F(UsersTest, OpenPasswordResetChecksTheTokenItself) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  Create(admin, "bob", "bobpw1", 2);
  std::string ann = SignIn("ann", "annpw1");
  std::string bob = SignIn("bob", "bobpw1");
  std::string forged = ann.substr(0, ann.rfind('.') + 1) + "AAAA";

  for (std::string_view token : {std::string_view(), std::string_view(bob), std::string_view(forged)}) {
    auto a = Call("POST", "/users/resetpassword", Creds("ann", "newpw1"), token);
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, R"("Access denied")");
  }
  EXPECT_TRUE(VerifyPassword(Stored("ann").Password, "annpw1"));

  auto own = Call("POST", "/users/resetpassword", Creds("ann", "newpw1"), ann);
  EXPECT_EQ(own.status, 200);
  EXPECT_EQ(own.body, R"("Password reset successful")");
  EXPECT_TRUE(Accepted(ann));
  EXPECT_EQ(Call("POST", "/users/resetpassword", Creds("ann", "byadmin"), admin).status, 200);
  SignIn("ann", "byadmin");
  // A signed-out user's token no longer resets anything.
  ASSERT_EQ(Call("POST", "/v1/users/logout", "", bob).status, 200);
  EXPECT_EQ(Call("POST", "/users/resetpassword", Creds("bob", "x"), bob).status, 403);
}

TEST_F(UsersTest, TokenRefreshIssuesAFreshTokenWithTheStoredRole) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  std::string ann = SignIn("ann", "annpw1");
  clock_.Advance(base::Duration::Seconds(10));
  auto a = Call("POST", "/v1/users/user/ann/token/refresh", "", ann);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(a.Json().size(), 1u);
  std::string fresh = a.Json()["token"];
  EXPECT_TRUE(Accepted(fresh));
  EXPECT_TRUE(Accepted(ann));  // the grace of the older token
  clock_.Advance(base::Duration::Seconds(6));
  EXPECT_FALSE(Accepted(ann));
  EXPECT_TRUE(Accepted(fresh));
  // The role comes from the record, not from the old token.
  EXPECT_EQ(Call("GET", "/v1/users/get", "", fresh).status, 403);
}

TEST_F(UsersTest, ShellOperations) {
  std::string admin = SignUp();
  Create(admin, "ann", "annpw1", 2);
  std::string ann = SignIn("ann", "annpw1");

  EXPECT_TRUE(users_->ResetPassword("ann", "shellpw"));
  EXPECT_FALSE(Accepted(ann));  // a reset from the shell ends the sign-ins
  SignIn("ann", "shellpw");
  auto missing = users_->ResetPassword("nobody", "x");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrInvalidUser));

  ASSERT_TRUE(users_->DeleteAllUser());
  EXPECT_TRUE(users_->List()->empty());
  EXPECT_FALSE(users_->AdminExists());
  EXPECT_FALSE(Accepted(admin));
  EXPECT_EQ(Call("GET", "/v1/user/ids", "", SignUp("again", "againpw")).body, R"(["again"])");
}

TEST_F(UsersTest, CreateAdminUserOnlyOnAnEmptyStore) {
  ASSERT_TRUE(users_->CreateAdminUser("first", "firstpw"));
  EXPECT_TRUE(users_->AdminExists());
  User u = Stored("first");
  EXPECT_TRUE(u.IsAdmin);
  EXPECT_EQ(u.Role, kAdminRole);
  auto again = users_->CreateAdminUser("second", "pw");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "Only one user can signup to the software");
  EXPECT_FALSE(users_->GetUser("second"));
}

TEST_F(UsersTest, GroupMembersByRoleBits) {
  std::string admin = SignUp();  // role 1
  Create(admin, "two", "secret", 2);
  Create(admin, "three", "secret", 3);
  Create(admin, "twelve", "secret", 12);
  Create(admin, "none", "secret", 0);
  struct Case {
    std::string group;
    std::vector<std::string> ids;
  } cases[] = {
      {"Group0", {"root", "two", "three", "twelve", "none"}},
      {"Group1", {"root", "three"}},
      {"Group2", {"two", "three"}},
      {"Group3", {"three"}},
      {"TeamGroup12", {"twelve"}},
      {"Group4 and Group2", {"twelve"}},  // the first occurrence counts
      {"Operators", {}},
      {"Group", {}},
      {"Group99999999999", {}},
  };
  for (const auto& c : cases) {
    auto members = users_->GetUsersByGroup(c.group);
    ASSERT_TRUE(members) << c.group;
    std::vector<std::string> ids;
    for (const auto& u : *members) {
      ids.push_back(u.ID);
      EXPECT_TRUE(u.Password.empty());
    }
    EXPECT_EQ(ids, c.ids) << c.group;
  }
}

TEST_F(UsersTest, EmptyUserListAnswersAnEmptyList) {
  // A token for a user that has no record still passes the token check; the list is empty.
  auto token = tokens_->GenerateToken("ghost", true, clock_.Now().UnixSec(), kTokenLifetime);
  ASSERT_TRUE(token);
  auto a = Call("GET", "/v1/user/ids", "", *token);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "[]");
}

TEST_F(UsersTest, OperationsFailCleanlyOnAClosedDatabase) {
  std::string admin = SignUp();
  ASSERT_TRUE(db_->Close());
  EXPECT_EQ(Call("POST", "/users/signin", Creds("root", "rootpw")).body, R"("Invalid password provided")");
  auto create = Call("POST", "/v1/users/user", Creds("ann", "pw"), admin);
  EXPECT_EQ(create.status, 500);
  EXPECT_EQ(create.body, R"("Internal server error")");
  // The list keeps its last content.
  ASSERT_EQ(users_->List()->size(), 1u);
  EXPECT_EQ(users_->DeleteAllUser().error().Text(), "Invalid user provided");
}

}  // namespace
}  // namespace vaxo::users
