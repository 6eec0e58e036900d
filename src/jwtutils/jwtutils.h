// Web tokens: the bearer tokens with which the web UI and REST clients call the token-protected routes.
//
// A token is a compact JSON Web Token signed with HMAC-SHA256 ("HS256") under a key that the process
// draws from the operating system's secure random source when it starts and keeps only in memory, so a
// restart of the program makes every earlier token invalid. Its claims are
//   id    the user's login name (text)
//   role  true for an administrator (Boolean)
//   iat   issue time, Unix seconds
//   exp   expiry, Unix seconds (issue plus lifetime)
//
// Besides a good signature and time claims, a token must be the latest one issued for its user: a
// registry keeps, per login name, the issue time of the latest token. Issuing a newer token leaves the
// user's older tokens working for a grace of five seconds. Forgetting a user (sign-out, disabling,
// deletion, role change) or every user (the stop sequence) refuses their tokens at once.
//
// Tokens holds that state: the signing key, the registry, the grace cache and the clock they read. The
// process has one (Default(), made on first use); the package functions GenerateToken, DeleteJWTUser,
// ClearJWTUsers and ValidateTokenNotBefore work on it. Tests make their own with a fixed key and a
// FakeClock.
//
// Everything here is safe to use from many threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/time.h"
#include "platform/base/value.h"
#include "platform/chan/clock.h"

namespace vaxo::jwtutils {

namespace base = platform::base;
namespace chan = platform::chan;

// The only signing method tokens are issued with, and the one the token check accepts by default.
inline constexpr std::string_view kHS256 = "HS256";

// How long a replaced token keeps working after a newer one was issued for its user.
inline constexpr base::Duration kGrace = base::Duration::Seconds(5);
// How often expired grace entries are swept away (lookups never see them either way).
inline constexpr base::Duration kGraceSweep = base::Duration::Seconds(7);

// A token whose signature and time claims were checked (ParseToken). Plain value.
struct Token {
  std::string raw;         // the compact text as received
  base::ValueMap header;   // the decoded header ("alg", "typ", ...)
  base::ValueMap claims;   // the decoded claims; JSON numbers are float64
};

// The caller's identity as a handler reads it from an accepted token.
struct UserContext {
  std::string id;      // login name
  bool admin = false;  // the "role" claim
};

// The signing key, registry and grace cache of the process (or of a test). Not copyable.
class Tokens {
 public:
  // `signing_key` must not be empty. `clock` must outlive this object; its AfterFunc runs the grace
  // sweeper.
  Tokens(std::string signing_key, chan::Clock& clock);
  Tokens(const Tokens&) = delete;
  Tokens& operator=(const Tokens&) = delete;
  ~Tokens();

  // Makes a new object with a 32-byte key from the operating system's secure random source. Fails only
  // when no random bytes can be had.
  static base::Result<std::unique_ptr<Tokens>> WithRandomKey(chan::Clock& clock);

  // The HMAC key, for the token check's configuration. Never log it, store it or send it anywhere.
  const std::string& SigningKey() const { return key_; }
  chan::Clock& Clock() const { return clock_; }

  // Issues a token for `id` with the claims above: `iat` is the given issue time, `exp` the clock's now
  // plus `lifetime` in whole seconds. Records `iat` as the user's latest issue time and opens the grace
  // for the user's earlier tokens. Returns the compact token; on a signing failure returns the error
  // and records nothing.
  base::Result<std::string> GenerateToken(std::string_view id, bool admin, int64_t iat,
                                          base::Duration lifetime);

  // Forgets the user's latest issue time and any grace: every token of that user is refused from now on.
  void DeleteJWTUser(std::string_view id);
  // Forgets every user.
  void ClearJWTUsers();

  // The registry check: true when the token's claims hold a numeric "iat" and a text "id", the user has
  // an entry, and the token was issued in or after the second of the user's latest token, or during an
  // open grace no earlier than the token the grace was opened for.
  bool ValidateTokenNotBefore(const Token& token) const;

 private:
  struct Grace {
    int64_t floor = 0;          // earliest issue time the grace lets through
    base::Duration expires;     // on the clock's monotonic reading
  };
  struct GraceCache;

  std::string key_;  // wiped on destruction
  chan::Clock& clock_;
  // Lock order: mu_ before the grace cache's own lock.
  mutable std::shared_mutex mu_;
  std::map<std::string, int64_t, std::less<>> latest_;
  std::shared_ptr<GraceCache> grace_;
  chan::Timer sweeper_;
};

// The process's token state: a random key and the system clock, made on first use, kept across an
// in-process restart and destroyed at exit. Ends the process when the operating system cannot
// give random bytes, since no safe key can be made then.
Tokens& Default();

// The package operations on Default(); see Tokens.
base::Result<std::string> GenerateToken(std::string_view id, bool admin, int64_t iat,
                                        base::Duration lifetime);
void DeleteJWTUser(std::string_view id);
void ClearJWTUsers();
bool ValidateTokenNotBefore(const Token& token);

// Signs `claims` (a JSON object) as an HS256 token under `key`. Fails when the claims cannot be encoded
// or HMAC fails.
base::Result<std::string> SignHS256(const base::ValueMap& claims, std::string_view key);

// Parses a compact token and checks it: three base64url parts without padding, a JSON object header
// whose "alg" names a known algorithm equal to `method` ("unexpected jwt signing method=<alg>"
// otherwise), a matching HMAC signature under `key` (HS256, HS384 or HS512 as `method` says), a JSON
// object of claims, "exp" not before `now_unix`, "iat" not after it and "nbf" not after it, each
// when present (a present time claim must be a number). Returns the token or why it was refused.
base::Result<Token> ParseToken(std::string_view text, std::string_view key, std::string_view method,
                               int64_t now_unix);

// The identity in an accepted token: "id" must be text and "role" a Boolean, else (or for a null
// token) the error "Error parsing jwt token".
base::Result<UserContext> UserFromToken(const Token* token);

}  // namespace vaxo::jwtutils
