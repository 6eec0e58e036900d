// The token check of one request, apart from any web framework: find the token where the configuration
// says, parse and verify it, then ask the registry whether it is still the user's current one.
//
//   jwtutils::TokenCheck check({.SigningKey = jwtutils::Default().SigningKey()});
//   auto token = check.Check(view);
//   if (!token) return Answer(token.error().status, token.error().Body());
//   auto user = jwtutils::UserFromToken(&*token);   // id and admin flag for the handler
//
// A TokenCheck is immutable after construction and safe to share between threads.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "jwtutils/jwtutils.h"
#include "platform/base/error.h"

namespace vaxo::jwtutils {

// The answer to a request whose token is missing or refused: the HTTP status, the message of the JSON
// error body, and the reason for the log (never sent to the client).
struct AuthFailure {
  int status = 401;
  std::string message;
  base::Error cause{""};

  // {"message":"<message>"}
  std::string Body() const;
};

inline constexpr int kMissingStatus = 400;
inline constexpr std::string_view kMissingMessage = "missing or malformed jwt";
inline constexpr int kInvalidStatus = 401;
inline constexpr std::string_view kInvalidMessage = "invalid or expired jwt";

// What a check needs to know of a request. Implementations answer from the request they wrap.
class RequestView {
 public:
  virtual ~RequestView() = default;
  // The first value of the header, "" when absent.
  virtual std::string Header(std::string_view name) const = 0;
  // The first decoded value of the query parameter, "" when absent.
  virtual std::string Query(std::string_view name) const = 0;
  // The value of the cookie, nullopt when the request has no such cookie.
  virtual std::optional<std::string> Cookie(std::string_view name) const = 0;
};

struct TokenCheckConfig {
  // The HMAC key; required (a check without one is a programming error).
  std::string SigningKey;
  // The only algorithm accepted in a token's header; "" means "HS256".
  std::string SigningMethod;
  // Where the token is: "header:<name>", "query:<name>" or "cookie:<name>"; "" means
  // "header:Authorization".
  std::string TokenLookup;
  // The word in front of a token in a header; "" means "Bearer".
  std::string AuthScheme;
  // The registry and clock; nullptr means Default(). Must outlive the check.
  Tokens* Registry = nullptr;
};

class TokenCheck {
 public:
  // Fills in the defaults. Ends the process with a message when the key is empty or TokenLookup names an
  // unknown source: both are mistakes in the program, not in a request.
  explicit TokenCheck(TokenCheckConfig config);

  // The token of `request` when it passes every check. A token that is not where the lookup expects
  // one is the 400 "missing or malformed jwt" failure; one that fails parsing, the algorithm, the
  // signature, the time claims or the registry is the 401 "invalid or expired jwt" failure.
  std::expected<Token, AuthFailure> Check(const RequestView& request) const;

  // The same for a token text already taken from the request.
  std::expected<Token, AuthFailure> CheckToken(std::string_view token) const;

  // The token text that the lookup finds in `request`, or the 400 failure.
  std::expected<std::string, AuthFailure> Extract(const RequestView& request) const;

 private:
  enum class Source { Header, Query, Cookie };

  TokenCheckConfig config_;
  Source source_ = Source::Header;
  std::string name_;
};

}  // namespace vaxo::jwtutils
