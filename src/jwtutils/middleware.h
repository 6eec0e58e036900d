// The token check as middleware of the HTTP server's route groups, and the caller's identity for the
// handlers behind it.
//
//   auto v1 = router->Group("/v1", {jwtutils::JWTWithConfig({.SigningKey = jwtutils::Default().SigningKey()})});
//   v1.GET("/users/get", [](http::Request& req) {
//     auto user = jwtutils::GetUserContextFromJWT(req);   // id and admin flag of the caller
//     ...
//   });
//
// A request without a token where the lookup expects one is answered 400 {"message":"missing or
// malformed jwt"}; a token that fails any check 401 {"message":"invalid or expired jwt"}; an accepted
// token is stored in the request under the context key and the request goes on.
//
// The middleware is immutable once made and serves any number of requests at once.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "jwtutils/check.h"
#include "jwtutils/jwtutils.h"
#include "platform/http/message.h"

namespace vaxo::jwtutils {

namespace http = platform::http;

// The request-context key under which the accepted token is stored by default.
inline constexpr std::string_view kContextKey = "user";

struct JWTConfig {
  // When it returns true the request passes unchecked.
  std::function<bool(const http::Request&)> Skipper;
  // Runs before the token is looked for.
  std::function<void(http::Request&)> BeforeFunc;
  // Runs after a token was accepted, before the route's handler.
  std::function<void(http::Request&)> SuccessHandler;
  // When set, receives every failure and its answer is sent instead of the error answer.
  std::function<http::Response(http::Request&, const AuthFailure&)> ErrorHandler;
  // The HMAC key; required (making the middleware without one ends the program).
  std::string SigningKey;
  // The only algorithm accepted in a token's header; "" means "HS256".
  std::string SigningMethod;
  // Where the accepted token is stored in the request (Request::Set, as a Token); "" means "user".
  std::string ContextKey;
  // "header:<name>", "query:<name>" or "cookie:<name>"; "" means "header:Authorization".
  std::string TokenLookup;
  // The word in front of a token in a header; "" means "Bearer".
  std::string AuthScheme;
  // The registry and clock; nullptr means Default(). Must outlive the middleware.
  Tokens* Registry = nullptr;
};

// The middleware for a route group. Ends the program when the configuration has no key or an unknown
// lookup source (mistakes in the program, not in a request).
http::Middleware JWTWithConfig(JWTConfig config);

// Checks the token of a request outside the middleware, for a route that checks a token itself: the
// same answers as the middleware's.
std::expected<Token, AuthFailure> CheckRequest(const TokenCheck& check, const http::Request& req);

// The caller's login name and administrator flag from the token stored under "user". Fails with
// "Error parsing jwt token" when there is none or its "id" is not text or its "role" not a Boolean.
base::Result<UserContext> GetUserContextFromJWT(const http::Request& req);

}  // namespace vaxo::jwtutils
