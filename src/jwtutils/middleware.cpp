/*
 * Wraps a route's handler so that a request reaches it only after its token was accepted or the
 * skipper let it by. JWTWithConfig prepares one shared State when the middleware is made. Each
 * request that is not skipped is then shown to the TokenCheck through HttpRequestView, and the
 * accepted Token goes into the request's context. Handlers further in read it back as an identity
 * with GetUserContextFromJWT.
 */
#include "jwtutils/middleware.h"

#include <memory>
#include <optional>
#include <string_view>

#include "platform/text/ascii.h"

namespace vaxo::jwtutils {
namespace {

// Holds only a reference, so it must not outlive the request; CheckRequest makes one for the
// length of a single call.
class HttpRequestView final : public RequestView {
 public:
  explicit HttpRequestView(const http::Request& req) : req_(req) {}

  std::string Header(std::string_view name) const override { return std::string(req_.Header(name)); }
  std::string Query(std::string_view name) const override { return req_.Query(name); }

  // "Cookie: a=1; b=2" pairs, every Cookie header in order; a value in double quotes loses them.
  std::optional<std::string> Cookie(std::string_view name) const override {
    for (std::string_view line : req_.headers.Values("Cookie")) {
      while (!line.empty()) {
        size_t semi = line.find(';');
        std::string_view pair = platform::text::Trim(line.substr(0, semi), " \t");
        line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
        size_t eq = pair.find('=');
        // The whole name must match, so a search for jwt passes over xjwt=1. The first match wins,
        // even one with an empty value, which comes back as "" and not as nullopt.
        if (eq == std::string_view::npos || platform::text::Trim(pair.substr(0, eq), " \t") != name) continue;
        std::string_view value = platform::text::Trim(pair.substr(eq + 1), " \t");
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
          value = value.substr(1, value.size() - 2);
        }
        return std::string(value);
      }
    }
    return std::nullopt;
  }

 private:
  const http::Request& req_;
};

struct State {
  JWTConfig config;
  TokenCheck check;
};

}  // namespace

http::Middleware JWTWithConfig(JWTConfig config) {
  if (config.ContextKey.empty()) config.ContextKey = std::string(kContextKey);
  // Copies the fields, because config itself is moved into the State right after.
  TokenCheckConfig check{config.SigningKey, config.SigningMethod, config.TokenLookup, config.AuthScheme,
                         config.Registry};
  auto state = std::make_shared<const State>(State{std::move(config), TokenCheck(std::move(check))});
  return [state](http::Handler next) -> http::Handler {
    return [state, next = std::move(next)](http::Request& req) -> http::Response {
      const JWTConfig& c = state->config;
      // A skipped request gets no token stored, and neither BeforeFunc nor SuccessHandler runs for
      // it.
      if (c.Skipper && c.Skipper(req)) return next(req);
      if (c.BeforeFunc) c.BeforeFunc(req);
      auto token = CheckRequest(state->check, req);
      if (!token) {
        if (c.ErrorHandler) return c.ErrorHandler(req, token.error());
        return http::ErrorJSON(token.error().status, token.error().message);
      }
      req.Set(c.ContextKey, *std::move(token));
      if (c.SuccessHandler) c.SuccessHandler(req);
      return next(req);
    };
  };
}

std::expected<Token, AuthFailure> CheckRequest(const TokenCheck& check, const http::Request& req) {
  return check.Check(HttpRequestView(req));
}

base::Result<UserContext> GetUserContextFromJWT(const http::Request& req) {
  return UserFromToken(req.GetAs<Token>(kContextKey));
}

}  // namespace vaxo::jwtutils
