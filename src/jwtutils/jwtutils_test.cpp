/*
 * Tests issuing, parsing, finding and revoking tokens against a clock that moves only when a test
 * advances it. Forge builds tokens with its own base64url and HMAC steps, so the package's parser
 * is checked against independent code and can be given headers and claims that GenerateToken would
 * not produce. The fixture ties one clock, one registry and one check together; most refusals are
 * told apart by the cause text, because the status and body are the same for all of them.
 */
#include "jwtutils/jwtutils.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <map>
#include <optional>
#include <string>

#include "jwtutils/check.h"
#include "platform/chan/clock.h"

namespace vaxo::jwtutils {
namespace {

using base::Duration;

// Claims and the time cases below spell this number out in their JSON, so a change here must be
// made there too.
constexpr int64_t kNow = 1704067200;  // the FakeClock's start, 2024-01-01T00:00:00Z
const std::string kKey = "test-signing-key-0123456789abcdef";
constexpr std::string_view kHS256Header = R"({"alg":"HS256","typ":"JWT"})";

// base64url without padding, through OpenSSL's encoder rather than the package's own.
std::string B64(std::string_view data) {
  // Four letters for each started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. Five bytes need 4 * 2 + 1 = 9; the returned count is 8, and the resize drops the NUL.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  // Standard base64 and base64url differ in just these two letters.
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// Returns the raw digest, not hex, cut to the length HMAC reports: 32 bytes for SHA-256 and 64 for
// SHA-512.
std::string Mac(const EVP_MD* md, std::string_view key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), mac, &len);
  return std::string(reinterpret_cast<char*>(mac), len);
}

// A token with any header and claims, signed as the caller says.
std::string Forge(std::string_view header, std::string_view claims, std::string_view key = kKey,
                  const EVP_MD* md = EVP_sha256()) {
  // The MAC covers the encoded text with its dot, not the JSON itself, so claims of any spelling,
  // even broken JSON, can carry a valid signature.
  std::string input = B64(header) + "." + B64(claims);
  return input + "." + B64(Mac(md, key, input));
}

// The base64url letter one above `c`: the same leading bits with the lowest spare bit set, when `c` is
// the last letter of an encoding that leaves spare bits (32 bytes leave two).
char Respell(char c) {
  // A 32-byte signature takes 43 letters, and the last one holds four data bits and two zero bits.
  // Its index is thus a multiple of 4, and setting the lowest bit picks the next letter: "o" at 40
  // becomes "p" at 41. `c` must be in the alphabet.
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  return kAlphabet[kAlphabet.find(c) | 1];
}

// `extra` is pasted before the closing brace, so it must be empty or start with a comma.
std::string Claims(std::string_view extra) {
  return std::string(R"({"iat":1704067200,"id":"ann","role":true)") + std::string(extra) + "}";
}

// Holds the request's parts in maps that a test fills directly. Names match exactly, including
// case. An absent header or query parameter reads as "", while an absent cookie stays distinct
// from an empty one, as RequestView demands.
class FakeRequest : public RequestView {
 public:
  std::map<std::string, std::string, std::less<>> headers, query, cookies;

  std::string Header(std::string_view name) const override { return Find(headers, name).value_or(""); }
  std::string Query(std::string_view name) const override { return Find(query, name).value_or(""); }
  std::optional<std::string> Cookie(std::string_view name) const override { return Find(cookies, name); }

 private:
  static std::optional<std::string> Find(const std::map<std::string, std::string, std::less<>>& m,
                                         std::string_view name) {
    auto it = m.find(name);
    if (it == m.end()) return std::nullopt;
    return it->second;
  }
};

// The order of the members matters: tokens_ keeps a reference to clock_ and check_ a pointer to
// tokens_, so each must be built after, and destroyed before, the one it uses.
class TokensTest : public testing::Test {
 protected:
  chan::FakeClock clock_;
  Tokens tokens_{kKey, clock_};
  TokenCheck check_{{.SigningKey = kKey, .Registry = &tokens_}};

  std::string Issue(std::string_view id, bool admin = false) {
    // Issue time and expiry both come from the fake clock, so advancing it between calls is what
    // makes one token newer than another.
    auto token = tokens_.GenerateToken(id, admin, clock_.Now().UnixSec(), Duration::Hours(24));
    EXPECT_TRUE(token.has_value());
    return token.value_or("");
  }
  bool Passes(const std::string& token) { return check_.CheckToken(token).has_value(); }
};

TEST_F(TokensTest, IssuedTokenIsTheStandardCompactForm) {
  // Computed independently (Python's hmac and base64) for this key, clock and user.
  EXPECT_EQ(Issue("ann", true),
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDQxNTM2MDAsImlhdCI6MTcwNDA2NzIwMCwiaWQiOiJhbm4iLCJyb2xlIjp0cnVlfQ."
            "HIQ5x2Nw2zMYVXAwOew2JDRqeTe-ph_U0C_EsxNTcqo");
  auto token = check_.CheckToken(Issue("ann", true));
  ASSERT_TRUE(token.has_value()) << token.error().cause.Text();
  auto user = UserFromToken(&*token);
  ASSERT_TRUE(user.has_value());
  EXPECT_EQ(user->id, "ann");
  EXPECT_TRUE(user->admin);
}

TEST_F(TokensTest, TokenChecks) {
  // Without this entry the cases meant to pass would be refused by the registry, whatever their
  // signature and times.
  Issue("ann");  // the registry's latest for ann is kNow
  std::string good = Forge(kHS256Header, Claims(R"(,"exp":1704067260)"));
  // Cuts at the last dot, leaving header and claims without a trailing dot; cases that need an
  // empty signature add the dot themselves.
  std::string no_sig = good.substr(0, good.rfind('.'));
  // Keeps the header and signature of `good` but swaps in claims with another role, so only the
  // signature check can notice the change.
  std::string tampered = no_sig.substr(0, no_sig.find('.') + 1) +
                         B64(R"({"exp":1704067260,"iat":1704067200,"id":"ann","role":false})") + "." +
                         good.substr(good.rfind('.') + 1);
  struct Case {
    const char* name;
    std::string token;
    // A piece of the cause text. It shows which check refused the token, which the common 401
    // answer cannot.
    const char* refused_for;  // nullptr: the token passes
  };
  // Many cases sit on an edge or leave one check to object. An "exp" of 1704067200 equals now and
  // passes, while 1704067199 is refused. The HS512 token is correctly signed, so only the
  // comparison with the accepted method stops it. Cutting three letters from a 43-letter signature
  // leaves 40, which still decode, to 30 bytes, so the refusal comes from the signature and not
  // from the base64url check.
  const Case cases[] = {
      {"good", good, nullptr},
      {"exp is the current second", Forge(kHS256Header, Claims(R"(,"exp":1704067200)")), nullptr},
      {"exp one second past", Forge(kHS256Header, Claims(R"(,"exp":1704067199)")), "token is expired"},
      {"exp not a number", Forge(kHS256Header, Claims(R"(,"exp":"1704067260")")), "not a number"},
      {"no exp", Forge(kHS256Header, Claims("")), nullptr},
      {"iat in the future", Forge(kHS256Header, R"({"iat":1704067201,"id":"ann","role":true})"),
       "used before issued"},
      {"nbf not reached", Forge(kHS256Header, Claims(R"(,"nbf":1704067201)")), "not valid yet"},
      {"nbf reached", Forge(kHS256Header, Claims(R"(,"nbf":1704067200)")), nullptr},
      {"fractional iat in the latest second", Forge(kHS256Header, R"({"iat":1704067200.9,"id":"ann"})"),
       nullptr},
      {"alg none without signature", B64(R"({"alg":"none","typ":"JWT"})") + "." + B64(Claims("")) + ".",
       "unexpected jwt signing method=none"},
      {"alg none with a valid HS256 signature", Forge(R"({"alg":"none"})", Claims("")),
       "unexpected jwt signing method=none"},
      {"HS512 under the right key", Forge(R"({"alg":"HS512","typ":"JWT"})", Claims(""), kKey, EVP_sha512()),
       "unexpected jwt signing method=HS512"},
      {"unknown alg", Forge(R"({"alg":"HS1024"})", Claims("")), "unknown"},
      {"alg missing", Forge(R"({"typ":"JWT"})", Claims("")), "unknown"},
      {"alg not text", Forge(R"({"alg":256})", Claims("")), "unknown"},
      {"signed with another key", Forge(kHS256Header, Claims(""), "another-key"), "signature is invalid"},
      {"claims changed after signing", tampered, "signature is invalid"},
      {"signature cut short", good.substr(0, good.size() - 3), "signature is invalid"},
      {"signature missing", no_sig + ".", "signature is invalid"},
      {"padded signature", good + "=", "not base64url"},
      {"signature with its spare low bits set", good.substr(0, good.size() - 1) + Respell(good.back()),
       "not base64url"},
      {"empty text", "", "invalid number of segments"},
      {"one segment", "abc", "invalid number of segments"},
      {"two segments", no_sig, "invalid number of segments"},
      {"four segments", good + ".x", "invalid number of segments"},
      {"header not base64url", "e30!." + no_sig.substr(no_sig.find('.') + 1) + ".x", "not base64url"},
      {"header not JSON", B64("nope") + "." + B64("{}") + ".x", "not JSON"},
      {"header a JSON array", B64("[]") + "." + B64("{}") + ".x", "not a JSON object"},
      {"claims a JSON array", Forge(kHS256Header, "[1]"), "jwt claims is not a JSON object"},
      {"claims not JSON", Forge(kHS256Header, "{\"id\":"), "jwt claims is not JSON"},
      {"user never issued a token", Forge(kHS256Header, R"({"iat":1704067200,"id":"bob","role":true})"),
       "not the latest"},
      {"id not text", Forge(kHS256Header, R"({"iat":1704067200,"id":7})"), "not the latest"},
      {"no iat", Forge(kHS256Header, R"({"id":"ann","role":true})"), "not the latest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = check_.CheckToken(c.token);
    if (c.refused_for == nullptr) {
      // gtest evaluates the streamed text only when the expectation fails, so error() is not
      // called on a result that holds a token.
      EXPECT_TRUE(got.has_value()) << got.error().cause.Text();
      continue;
    }
    // Must be an ASSERT: the lines below call error(), which is undefined on a result that holds a
    // token.
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, 401);
    EXPECT_EQ(got.error().Body(), R"({"message":"invalid or expired jwt"})");
    EXPECT_TRUE(got.error().cause.Contains(c.refused_for)) << got.error().cause.Text();
  }
}

TEST_F(TokensTest, ExpiryFollowsTheClock) {
  std::string token = Issue("ann");  // exp = now + 24h
  // The clock now reads exactly the token's "exp". The token still passes, since it is refused
  // only once now is greater.
  clock_.Advance(Duration::Hours(24));
  EXPECT_TRUE(Passes(token)) << "good during the second exp names";
  clock_.Advance(Duration::Seconds(1));
  EXPECT_FALSE(Passes(token));
}

// A 32-bit time_t ends at 2038-01-19T03:14:07Z; token times are 64-bit throughout. A token issued before
// that second and expiring after it is accepted up to its expiry second and refused after it.
TEST(TokensPast2038, AcceptedUntilTheirExpiry) {
  constexpr int64_t kIssued = 2145916800;            // 2038-01-01T00:00:00Z
  constexpr int64_t kExpiry = kIssued + 60 * 86400;  // 2038-03-02T00:00:00Z
  chan::FakeClock clock(base::Time::Unix(kIssued, 0));
  Tokens tokens(kKey, clock);
  TokenCheck check({.SigningKey = kKey, .Registry = &tokens});
  auto token = tokens.GenerateToken("ann", false, kIssued, Duration::Hours(60 * 24));
  ASSERT_TRUE(token.has_value());

  auto parsed = check.CheckToken(*token);
  ASSERT_TRUE(parsed.has_value()) << parsed.error().cause.Text();
  // Claims numbers are doubles; 2151100800 is far below 2^53, so the comparison is exact.
  EXPECT_EQ(parsed->claims.at("exp"), base::Value(static_cast<double>(kExpiry)));
  for (int64_t at : {int64_t{2147483647}, int64_t{2147483648}, kExpiry}) {  // the last 32-bit second, the next, exp
    // Advance takes a distance, so each step is the target less the current reading. The targets
    // are in ascending order, which keeps the steps positive.
    clock.Advance(base::Time::Unix(at, 0).Sub(clock.NowUTC()));
    EXPECT_TRUE(check.CheckToken(*token).has_value()) << at;
  }
  clock.Advance(Duration::Seconds(1));
  EXPECT_FALSE(check.CheckToken(*token).has_value());
}

TEST_F(TokensTest, FindingTheToken) {
  // Each case puts one value where its lookup reads. 400 means that no token text was found, 401
  // that some text was found and then refused, so the two-space case is a 401: its token starts
  // with a space.
  std::string good = Issue("ann");
  struct Case {
    const char* name;
    const char* lookup;
    std::optional<std::string> value;  // header, query or cookie value; nullopt: absent
    int want;                          // 0 passes, else the failure status
  };
  const Case cases[] = {
      {"no header", "", std::nullopt, 400},
      {"scheme alone", "", "Bearer", 400},
      {"scheme and a space", "", "Bearer ", 400},
      {"scheme in lower case", "", "bearer " + good, 400},
      {"other scheme", "", "Basic " + good, 400},
      {"bearer token", "", "Bearer " + good, 0},
      {"any one separator", "", "Bearer\t" + good, 0},
      {"two spaces leave one in the token", "", "Bearer  " + good, 401},
      {"garbage token", "", "Bearer x", 401},
      {"query parameter", "query:token", good, 0},
      {"empty query parameter", "query:token", "", 400},
      {"no query parameter", "query:token", std::nullopt, 400},
      {"cookie", "cookie:jwt", good, 0},
      {"no cookie", "cookie:jwt", std::nullopt, 400},
      {"empty cookie", "cookie:jwt", "", 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lookup is resolved in the constructor, so each case needs a check of its own. An empty
    // lookup selects the default, the Authorization header.
    TokenCheck check({.SigningKey = kKey, .TokenLookup = c.lookup, .Registry = &tokens_});
    FakeRequest req;
    std::string_view lookup = c.lookup;
    if (c.value) {
      if (lookup.starts_with("query:")) req.query["token"] = *c.value;
      else if (lookup.starts_with("cookie:")) req.cookies["jwt"] = *c.value;
      else req.headers["Authorization"] = *c.value;
    }
    auto got = check.Check(req);
    if (c.want == 0) {
      EXPECT_TRUE(got.has_value()) << got.error().cause.Text();
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().status, c.want);
    if (c.want == 400) {
      EXPECT_EQ(got.error().Body(), R"({"message":"missing or malformed jwt"})");
    }
  }
}

// Counted from the first issue, the newer token comes at 1 s and opens a grace until 6 s. The old
// token is tried at 5 s and at 7 s, on either side of that end.
TEST_F(TokensTest, GraceForTheTokenANewerOneReplaced) {
  std::string old_token = Issue("ann");
  clock_.Advance(Duration::Seconds(1));
  std::string new_token = Issue("ann");
  clock_.Advance(Duration::Seconds(4));
  EXPECT_TRUE(Passes(old_token)) << "4 s after the newer token";
  clock_.Advance(Duration::Seconds(2));
  EXPECT_FALSE(Passes(old_token)) << "6 s after the newer token";
  EXPECT_TRUE(Passes(new_token));
}

// Issue times are whole seconds, so a token made 900 ms later has the same "iat" as the first. Ten
// minutes later the grace is long over, and both pass because they equal the latest issue time.
TEST_F(TokensTest, TokensOfTheSameSecondKeepPassing) {
  std::string first = Issue("ann");
  clock_.Advance(Duration::Milliseconds(900));
  std::string second = Issue("ann");
  clock_.Advance(Duration::Minutes(10));
  EXPECT_TRUE(Passes(first));
  EXPECT_TRUE(Passes(second));
}

// The tokens are issued at 0, 1 and 3 s. The grace opened by b would end at 6 s, but c is issued
// while it is open and extends it to 8 s, still reaching back to a. So a passes at 7 s, and both a
// and b are refused at 9 s.
TEST_F(TokensTest, AGraceStillOpenKeepsTheTokensItLetThrough) {
  std::string a = Issue("ann");
  clock_.Advance(Duration::Seconds(1));
  std::string b = Issue("ann");
  clock_.Advance(Duration::Seconds(2));
  std::string c = Issue("ann");
  clock_.Advance(Duration::Seconds(4));
  EXPECT_TRUE(Passes(a));
  EXPECT_TRUE(Passes(b));
  clock_.Advance(Duration::Seconds(2));
  EXPECT_FALSE(Passes(a));
  EXPECT_FALSE(Passes(b));
  EXPECT_TRUE(Passes(c));
}

TEST_F(TokensTest, ForgottenTokensStayRefused) {
  std::string other = Issue("bob");
  std::string a = Issue("ann");
  clock_.Advance(Duration::Seconds(1));
  std::string b = Issue("ann");

  // The grace opened by b would run for five more seconds, so refusing a here shows that deletion
  // drops the grace along with the latest issue time.
  tokens_.DeleteJWTUser("ann");
  EXPECT_FALSE(Passes(a)) << "issued 1 s before, within its grace";
  EXPECT_FALSE(Passes(b));
  EXPECT_TRUE(Passes(other));

  // Signing in again must not let the tokens ended by the sign-out through, not even for the grace.
  clock_.Advance(Duration::Seconds(1));
  // The user has no entry at this point, so this issue has no earlier token to open a grace for.
  std::string c = Issue("ann");
  EXPECT_FALSE(Passes(a));
  EXPECT_FALSE(Passes(b));
  EXPECT_TRUE(Passes(c));

  // A token that has already dropped out is not revived by the grace of a later issue either.
  clock_.Advance(Duration::Seconds(10));
  // This grace reaches back to c, issued at 2 s, and no further; a and b, issued at 0 and 1 s, lie
  // below that floor.
  std::string d = Issue("ann");
  EXPECT_TRUE(Passes(c)) << "replaced just now";
  EXPECT_FALSE(Passes(a));
  EXPECT_FALSE(Passes(b));

  tokens_.ClearJWTUsers();
  EXPECT_FALSE(Passes(c));
  EXPECT_FALSE(Passes(d));
  EXPECT_FALSE(Passes(other));
}

TEST_F(TokensTest, ANewProcessKeyRefusesEarlierTokens) {
  std::string token = Issue("ann");
  auto restarted = Tokens::WithRandomKey(clock_);
  ASSERT_TRUE(restarted.has_value());
  ASSERT_NE((*restarted)->SigningKey(), kKey);
  ASSERT_EQ((*restarted)->SigningKey().size(), 32u);
  // Gives the new registry an entry for the same user and second, so the key is the only thing
  // left that can refuse the old token.
  ASSERT_TRUE((*restarted)->GenerateToken("ann", false, kNow, Duration::Hours(24)).has_value());
  TokenCheck check({.SigningKey = (*restarted)->SigningKey(), .Registry = restarted->get()});
  auto got = check.CheckToken(token);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().cause.Contains("signature is invalid"));
}

TEST_F(TokensTest, UserContextNeedsTextIdAndBooleanRole) {
  struct Case {
    const char* claims;
    bool ok;
  };
  const Case cases[] = {
      {R"({"id":"ann","role":false})", true},
      {R"({"id":"ann","role":1})", false},
      {R"({"id":"ann"})", false},
      {R"({"id":7,"role":true})", false},
      {R"({"role":true})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.claims);
    // Calls ParseToken directly because these claims have no "iat", and the registry check in
    // CheckToken would refuse them before UserFromToken could be tried.
    auto token = ParseToken(Forge(kHS256Header, c.claims), kKey, "HS256", kNow);
    ASSERT_TRUE(token.has_value());
    auto user = UserFromToken(&*token);
    EXPECT_EQ(user.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(user.error().Text(), "Error parsing jwt token");
    }
  }
  auto none = UserFromToken(nullptr);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "Error parsing jwt token");
}

// The package functions and a check left to its defaults share the process's own key and registry.
TEST(ProcessTokens, PackageFunctionsShareTheProcessState) {
  ASSERT_EQ(Default().SigningKey().size(), 32u);
  // With no registry given, the check falls back to Default(), the same state that the package
  // functions change.
  TokenCheck check({.SigningKey = Default().SigningKey()});
  int64_t now = Default().Clock().Now().UnixSec();
  auto token = GenerateToken("process-user", false, now, Duration::Hours(24));
  ASSERT_TRUE(token.has_value());
  auto checked = check.CheckToken(*token);
  ASSERT_TRUE(checked.has_value()) << checked.error().cause.Text();
  EXPECT_TRUE(ValidateTokenNotBefore(*checked));

  DeleteJWTUser("process-user");
  EXPECT_FALSE(check.CheckToken(*token).has_value());
  // Uses the same `now` as the first issue, so the new latest equals the old token's "iat" and the
  // old token is accepted again.
  ASSERT_TRUE(GenerateToken("process-user", false, now, Duration::Hours(24)).has_value());
  EXPECT_TRUE(check.CheckToken(*token).has_value()) << "same second as the new latest";
  // Empties the registry of the whole process, so no user is left behind for tests that run later
  // in it.
  ClearJWTUsers();
  EXPECT_FALSE(ValidateTokenNotBefore(*checked));
}

}  // namespace
}  // namespace vaxo::jwtutils
