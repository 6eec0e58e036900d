// Shared by the package's tests: a fresh database file with the settings store, fake user accounts, and
// the routes behind a real token check.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "configs/configs.h"
#include "dashboards/dashboards.h"
#include "dashboards/handlers.h"
#include "db/db.h"
#include "jwtutils/middleware.h"
#include "platform/chan/clock.h"
#include "platform/http/router.h"
#include "platform/testing/tempdir.h"

namespace vaxo::dashboards::testing_util {

namespace http = platform::http;

// A JSON string answer's body for a text.
inline std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Accounts held in memory: login name -> groups and legacy numbers.
class FakeAccounts {
 public:
  // One login's data as the slots answer it. WriteIDs replaces only the numbers; groups change
  // only through Put.
  struct Account {
    std::vector<std::string> groups;
    UserDashboardIDs ids;
  };

  void Put(const std::string& login, Account a) {
    std::lock_guard lock(mu_);
    accounts_[login] = std::move(a);
  }
  // Hands back a copy. Asking for an unknown login adds an empty account under that name, so
  // ReadIDs and WriteIDs succeed for it from then on.
  Account Get(const std::string& login) {
    std::lock_guard lock(mu_);
    return accounts_[login];
  }

  // The three functions capture this object's address, so it must outlive their use. Each takes
  // the lock for itself.
  UserAccounts Slots() {
    return UserAccounts{
        .GroupsOf = [this](std::string_view id) {
          std::lock_guard lock(mu_);
          auto it = accounts_.find(std::string(id));
          // An unknown login simply has no groups here, while ReadIDs and WriteIDs answer it with
          // an error.
          return it == accounts_.end() ? std::vector<std::string>{} : it->second.groups;
        },
        .ReadIDs = [this](std::string_view id) -> base::Result<UserDashboardIDs> {
          std::lock_guard lock(mu_);
          auto it = accounts_.find(std::string(id));
          if (it == accounts_.end()) return base::Fail("Invalid user provided");
          return it->second.ids;
        },
        .WriteIDs = [this](std::string_view id, const UserDashboardIDs& ids) -> base::Status {
          std::lock_guard lock(mu_);
          auto it = accounts_.find(std::string(id));
          if (it == accounts_.end()) return base::Fail("Invalid user provided");
          it->second.ids = ids;
          return base::Ok();
        },
    };
  }

 private:
  std::mutex mu_;
  std::map<std::string, Account> accounts_;
};

// Drives the routes without a network: SetUp registers them behind the token check, and Do passes
// a built request straight to the router.
class RoutesTest : public testing::Test {
 protected:
  void SetUp() override {
    auto created = db::Open(dir_.File("trvaxo.dat"));
    ASSERT_TRUE(created) << created.error().Text();
    ASSERT_TRUE(configs::Initialize(true));
    SetUserAccounts(accounts_.Slots());
    // The middleware checks with the key that tokens_ signs with and keeps a pointer to tokens_,
    // which is declared before router_ and so destroyed after it.
    auto v1 = router_.Group("/v1", {jwtutils::JWTWithConfig({.SigningKey = kKey, .Registry = &tokens_})});
    RegisterRoutes(router_, v1);
  }
  void TearDown() override {
    // The slots point into accounts_, so they are replaced by empty ones before the fixture's
    // members go.
    SetUserAccounts({});
    db::Close();
  }

  // A request as the account `login` sends it; a body goes with `content_type`.
  http::Response Do(std::string method, std::string path, std::string body = "", std::string login = "admin",
                    bool admin = true, std::string content_type = "application/json") {
    http::Request req;
    req.method = std::move(method);
    // Copied here because the next line moves it. Both fields get the same text; no query is split
    // off.
    req.path = path;
    req.target = std::move(path);
    if (!body.empty()) req.headers.Add("Content-Type", std::move(content_type));
    req.body = std::move(body);
    req.headers.Add("Authorization", "Bearer " + token(login, admin));
    return router_.Serve(req);
  }

  // Makes one token per login and admin flag and reuses it for later requests.
  std::string token(const std::string& login, bool admin) {
    // The suffix keeps the two kinds apart: "admin" gives "admin+" with the flag and "admin-"
    // without it.
    auto key = login + (admin ? "+" : "-");
    auto it = tokens_by_user_.find(key);
    if (it != tokens_by_user_.end()) return it->second;
    auto t = tokens_.GenerateToken(login, admin, clock_.Now().UnixSec(), base::Duration::Hours(24));
    EXPECT_TRUE(t);
    return tokens_by_user_[key] = *t;
  }

  static constexpr const char* kKey = "dashboards-test-key";
  platform::testing::TempDir dir_{"dashboards"};
  FakeAccounts accounts_;
  // Declared before tokens_, which is constructed with it.
  platform::chan::FakeClock clock_;
  jwtutils::Tokens tokens_{kKey, clock_};
  std::map<std::string, std::string> tokens_by_user_;
  http::Router router_;
};

}  // namespace vaxo::dashboards::testing_util
