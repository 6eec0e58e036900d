/*
 * Sends requests through a real router whose groups carry differently configured token middleware,
 * and checks the status and body that come back. The handler behind every group answers with the
 * identity it reads, so a 200 body also proves that the token reached the request context. All
 * groups share one Tokens registry and one fake clock, so a test issues tokens, moves time and
 * then asks again without waiting.
 */
#include "jwtutils/middleware.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/chan/clock.h"
#include "platform/http/router.h"

namespace vaxo::jwtutils {
namespace {

using base::Duration;

const std::string kMiddlewareKey = "middleware-test-key";

// The four groups differ in one setting each: /v1 takes the defaults, /c reads the token from a
// cookie, /s skips the check and /e answers failures itself.
class MiddlewareTest : public testing::Test {
 protected:
  MiddlewareTest() {
    // The handler answers with the identity it reads, or with GetUserContextFromJWT's error.
    http::Handler whoami = [](http::Request& req) {
      auto user = GetUserContextFromJWT(req);
      if (!user) return http::ErrorJSON(500, user.error().Text());
      return http::Text(200, user->id + (user->admin ? " admin" : " user"));
    };
    auto v1 = router_.Group("/v1", {JWTWithConfig({.SigningKey = kMiddlewareKey, .Registry = &tokens_})});
    v1.GET("/devices", whoami);
    auto cookie = router_.Group("/c", {JWTWithConfig({.SigningKey = kMiddlewareKey, .TokenLookup = "cookie:jwt",
                                                      .Registry = &tokens_})});
    cookie.GET("/devices", whoami);
    auto skip = router_.Group("/s", {JWTWithConfig({.Skipper = [](const http::Request&) { return true; },
                                                    .SigningKey = kMiddlewareKey,
                                                    .Registry = &tokens_})});
    skip.GET("/devices", whoami);
    auto own = router_.Group(
        "/e", {JWTWithConfig({.ErrorHandler = [](http::Request&, const AuthFailure& f) {
                                return http::Text(403, "refused: " + f.message);
                              },
                              .SigningKey = kMiddlewareKey,
                              .Registry = &tokens_})});
    own.GET("/devices", whoami);
  }

  std::string Issue(std::string_view id, bool admin) {
    // The issue time is the fake clock's current second, so two tokens differ in iat only if the
    // clock was advanced between them. A failed signing is not handled: the result is dereferenced
    // directly.
    return *tokens_.GenerateToken(id, admin, clock_.Now().UnixSec(), Duration::Hours(24));
  }

  // With an empty header name no header is added, which is how the cases without a token are made.
  http::Response Get(std::string path, std::string header = "", std::string value = "") {
    http::Request req;
    req.method = "GET";
    // path is copied here and moved on the next line; the other order would leave req.path without
    // its text.
    req.path = path;
    req.target = std::move(path);
    if (!header.empty()) req.headers.Add(std::move(header), std::move(value));
    return router_.Serve(req);
  }

  // The order matters: tokens_ refers to clock_, and the middleware in router_ points to tokens_,
  // so each must be built before, and destroyed after, what uses it.
  chan::FakeClock clock_;
  Tokens tokens_{kMiddlewareKey, clock_};
  http::Router router_;
};

TEST_F(MiddlewareTest, AnswersOfTheTokenGroup) {
  std::string ann = Issue("ann", true);
  std::string bob = Issue("bob", false);
  // A second registry with its own key. Its token names the same user and issue time as ann's
  // genuine one, so the signature is what gets it refused.
  Tokens other_process("another-key", clock_);
  std::string forged = *other_process.GenerateToken("ann", true, clock_.Now().UnixSec(), Duration::Hours(1));
  std::string short_lived = *tokens_.GenerateToken("eve", false, clock_.Now().UnixSec(), Duration::Seconds(1));
  // eve's token expires one second after issue and the clock moves two, so it is past its end,
  // while the 24-hour tokens of ann and bob still pass.
  clock_.Advance(Duration::Seconds(2));

  const std::string missing = R"({"message":"missing or malformed jwt"})";
  const std::string invalid = R"({"message":"invalid or expired jwt"})";
  struct Case {
    const char* name;
    std::string path, header, value;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"no token", "/v1/devices", "", "", 400, missing},
      {"scheme alone", "/v1/devices", "Authorization", "Bearer ", 400, missing},
      {"administrator", "/v1/devices", "Authorization", "Bearer " + ann, 200, "ann admin"},
      {"user", "/v1/devices", "Authorization", "Bearer " + bob, 200, "bob user"},
      {"forged", "/v1/devices", "Authorization", "Bearer " + forged, 401, invalid},
      {"expired", "/v1/devices", "Authorization", "Bearer " + short_lived, 401, invalid},
      {"unknown path, no token", "/v1/nothing", "", "", 400, missing},
      {"unknown path, token", "/v1/nothing", "Authorization", "Bearer " + ann, 404, R"({"message":"Not Found"})"},
      {"cookie among others", "/c/devices", "Cookie", "a=1; jwt=" + bob + "; b=2", 200, "bob user"},
      {"quoted cookie", "/c/devices", "Cookie", "jwt=\"" + bob + "\"", 200, "bob user"},
      {"no such cookie", "/c/devices", "Cookie", "xjwt=" + bob, 400, missing},
      {"skipped: handler finds no identity", "/s/devices", "", "", 500, R"({"message":"Error parsing jwt token"})"},
      {"own error answer", "/e/devices", "Authorization", "Bearer " + forged, 403, "refused: invalid or expired jwt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res = Get(c.path, c.header, c.value);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST_F(MiddlewareTest, SignOutEndsEverySessionOfTheUser) {
  std::string first_browser = Issue("ann", false);
  // Gives the second token a later iat. The registry then holds that later time for ann, and the
  // first token passes only through the grace opened when it was replaced.
  clock_.Advance(Duration::Seconds(1));
  std::string second_browser = Issue("ann", false);
  ASSERT_EQ(Get("/v1/devices", "Authorization", "Bearer " + first_browser).status, 200) << "within the grace";
  // Drops both the latest issue time and the grace, so neither token has anything left to be
  // measured against.
  tokens_.DeleteJWTUser("ann");
  EXPECT_EQ(Get("/v1/devices", "Authorization", "Bearer " + first_browser).status, 401);
  EXPECT_EQ(Get("/v1/devices", "Authorization", "Bearer " + second_browser).status, 401);
}

}  // namespace
}  // namespace vaxo::jwtutils
