// The first-run wizard of the web UI: its state, and its one step that changes anything, creating the
// first administrator account and signing it in.
//
// The state is a set of named categories that the UI turns into pages to show, hide or skip:
//   "introduction"   "show" while no administrator account exists, "hide" after
//   "adminUser"      "create" while no administrator account exists, "skip" after
//   "newAppVersion"  true while the running version is newer than the one recorded in the database (so
//                    in the first run of a newer version, and in the run that created the database),
//                    with the metadata {"Notes":"","appVersion":<running>,"dbVersion":<recorded>}
// Nothing is kept here: every answer is computed from the accounts, the new-database flag and the two
// versions at the time of the request.
//
//   onboarding::SetIsNewDB(new_db);                 // by the start sequence
//   onboarding::RegisterRoutes(*router, v1);        // by the web server: GET and POST /onboarding, open
//
// Safe to use from many threads at once.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/value.h"
#include "platform/http/message.h"
#include "users/users.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::onboarding {

// The new-database flag as the start sequence reports it (false until set).
void SetIsNewDB(bool is_new);
bool IsNewDB();

struct Options {
  // The accounts; nullptr means users::Default(). Must outlive the Onboarding.
  users::Users* users = nullptr;
  // The running application version; empty means the build's version.
  std::string app_version;
  // The version recorded in the database when it was loaded; empty function means the settings store's.
  std::function<std::string()> recorded_version;
  // The new-database flag; empty function means IsNewDB().
  std::function<bool()> is_new_db;
};

class Onboarding {
 public:
  explicit Onboarding(Options options = {});
  Onboarding(const Onboarding&) = delete;
  Onboarding& operator=(const Onboarding&) = delete;

  // The state of a category ("show"/"hide", "create"/"skip", true/false); nullopt for an unknown name.
  std::optional<platform::base::Value> deriveState(std::string_view category, bool admin_exists) const;

  // The payload of every answer: {"isNewDB","categories",["token"]} as JSON text; `token` is left out
  // when empty.
  std::string buildOnboardingData(std::string_view token) const;

  // GET /onboarding: always 200 {"code":200,"status":"success","message":"Onboarding state retrieved",
  // "payload":...}.
  platform::http::Response HandleGetOnboarding(platform::http::Request& req);
  // POST /onboarding with {"adminCredentials":{"id","password"}}: with both set, creates the first
  // administrator and signs it in (the payload carries its token); otherwise changes nothing. A body
  // that cannot be bound is 400; a refused creation (any account exists) or a failed sign-in is HTTP 500
  // with "code" 410.
  platform::http::Response HandleOnboarding(platform::http::Request& req);

 private:
  users::Users& accounts() const;

  Options options_;
};

// Mounts GET and POST /onboarding on `root` (open routes), served by `onboarding`, which must outlive the
// router; nullptr means the process's own (made on first use over users::Default()).
void RegisterRoutes(platform::http::Router& root, Onboarding* onboarding);
// The same with the process's own; nothing goes in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::onboarding
