#include "onboarding/onboarding.h"

#include <atomic>
#include <mutex>

#include "configs/configs.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "utils/utils.h"
#include "version/version.h"

namespace vaxo::onboarding {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;

namespace {

std::atomic<bool> g_new_db{false};

constexpr std::string_view kRetrieved = "Onboarding state retrieved";

// The answer record {"code","status","message",["payload"]}; the payload is already JSON.
std::string answer(int code, std::string_view status, std::string_view message, std::string_view payload,
                   const json::WriteOptions& options = {}) {
  std::string out;
  json::Writer w(&out, options);
  w.BeginObject().Member("code", code).Member("status", status).Member("message", message);
  if (!payload.empty()) w.MemberRaw("payload", payload);
  w.EndObject();
  (void)w.Finish();  // only texts and integers: cannot fail
  return out;
}

http::Response failure(std::string_view message) {
  return http::JSONBlob(500, answer(410, "error", message, "", json::WriteOptions::Indented("  ")));
}

}  // namespace

void SetIsNewDB(bool is_new) { g_new_db = is_new; }
bool IsNewDB() { return g_new_db.load(); }

Onboarding::Onboarding(Options options) : options_(std::move(options)) {
  if (options_.app_version.empty()) options_.app_version = std::string(version::kVersion);
  if (!options_.recorded_version) options_.recorded_version = [] { return configs::Default().RecordedAppVersion(); };
  if (!options_.is_new_db) options_.is_new_db = [] { return IsNewDB(); };
}

users::Users& Onboarding::accounts() const {
  return options_.users != nullptr ? *options_.users : users::Default();
}

std::optional<base::Value> Onboarding::deriveState(std::string_view category, bool admin_exists) const {
  if (category == "introduction") return base::Value(std::string(admin_exists ? "hide" : "show"));
  if (category == "adminUser") return base::Value(std::string(admin_exists ? "skip" : "create"));
  if (category == "newAppVersion") {
    return base::Value(utils::CompareVersions(options_.recorded_version(), options_.app_version) == 1);
  }
  return std::nullopt;
}

std::string Onboarding::buildOnboardingData(std::string_view token) const {
  const bool admin = accounts().AdminExists();
  std::string out;
  json::Writer w(&out);
  w.BeginObject().Member("isNewDB", options_.is_new_db()).Key("categories").BeginObject();
  // Categories in name order.
  for (std::string_view name : {"adminUser", "introduction", "newAppVersion"}) {
    w.Key(name).BeginObject().Member("state", *deriveState(name, admin));
    if (name == "newAppVersion") {
      w.Key("metadata")
          .BeginObject()
          .Member("Notes", "")
          .Member("appVersion", options_.app_version)
          .Member("dbVersion", options_.recorded_version())
          .EndObject();
    }
    w.EndObject();
  }
  w.EndObject().MemberOmitEmpty("token", token).EndObject();
  (void)w.Finish();  // only texts and Booleans: cannot fail
  return out;
}

http::Response Onboarding::HandleGetOnboarding(http::Request&) {
  return http::JSONBlob(200, answer(200, "success", kRetrieved, buildOnboardingData("")));
}

http::Response Onboarding::HandleOnboarding(http::Request& req) {
  bool has_credentials = false;
  std::string id, password;
  auto bound = http::Bind(req, [&](json::Binder& b) {
    b.Object("adminCredentials", [&](json::Binder& c) {
      has_credentials = true;
      c.Field("id", &id).Field("password", &password);
    });
  });
  if (!bound) {
    return http::JSONBlob(400, answer(400, "error", "Invalid request body: " + bound.error().Text(), ""));
  }

  // A password with no login name (or a blank one) asks for an account that cannot be made: it goes on to
  // the creation, which refuses it, rather than being answered with the state as if nothing was asked.
  if (!has_credentials || password.empty()) {
    return http::JSONBlob(200, answer(200, "success", kRetrieved, buildOnboardingData("")));
  }
  // Creating and signing in hash the password: that runs on the accounts' password pool.
  users::Users& u = accounts();
  return u.PasswordWork([this, &u, id, password] {
    // The users lock keeps a sign-up from creating a first account between the check and the creation;
    // the operations release it only around the hashes and check again afterwards.
    auto lock = u.Lock();
    if (auto st = u.CreateAdminUser(id, password, &lock); !st) return failure(st.error().Text());
    auto signed_in = u.SignIn(id, password, &lock);
    if (!signed_in) return failure("User signed up but failed to login");
    return http::JSONBlob(200, answer(200, "success", "Admin user created and signed in",
                                      buildOnboardingData(*signed_in)));
  });
}

void RegisterRoutes(http::Router& root, Onboarding* onboarding) {
  if (onboarding == nullptr) {
    static Onboarding process;  // destroyed at exit, when no request is served any more
    onboarding = &process;
  }
  root.GET("/onboarding", [onboarding](http::Request& req) { return onboarding->HandleGetOnboarding(req); });
  root.POST("/onboarding", [onboarding](http::Request& req) { return onboarding->HandleOnboarding(req); });
}

void RegisterRoutes(http::Router& root, http::RouteGroup&) { RegisterRoutes(root, nullptr); }

}  // namespace vaxo::onboarding
