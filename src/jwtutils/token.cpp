// The compact token form: base64url parts, the HMAC signature and the checks of a received token.

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "jwtutils/jwtutils.h"
#include "platform/json/codec.h"

namespace vaxo::jwtutils {
namespace {

namespace json = platform::json;

// The position of a character is its 6-bit value; DecodeChar must stay the exact inverse of this
// table.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns every 3 bytes into 4 characters and writes no padding, so a tail of 1 byte gives 2
// characters and a tail of 2 gives 3. For example "Man" becomes "TWFu", "Ma" becomes "TWE" and "M"
// becomes "TQ". It appends to out, which lets SignHS256 build the token in one string.
void AppendBase64URL(std::string* out, std::string_view data) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  size_t n = data.size();
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8) | p[i + 2];
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
    out->push_back(kAlphabet[v & 63]);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{p[i]} << 16;
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
  } else if (n - i == 2) {
    uint32_t v = (uint32_t{p[i]} << 16) | (uint32_t{p[i + 1]} << 8);
    out->push_back(kAlphabet[(v >> 18) & 63]);
    out->push_back(kAlphabet[(v >> 12) & 63]);
    out->push_back(kAlphabet[(v >> 6) & 63]);
  }
}

int DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Strict: no padding, no characters outside the alphabet, and the unused low bits of the last character
// must be zero, so that every byte string has exactly one encoding.
std::optional<std::string> DecodeBase64URL(std::string_view s) {
  // One leftover character carries 6 bits, too few for a byte, so no encoder produces this length.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : s) {
    int v = DecodeChar(c);
    if (v < 0) return std::nullopt;
    // Older bits may be shifted out at the top of acc without harm: at most 12 are still needed at
    // a time. For "TQ", 19 and 16 give 1232; the upper 8 bits are 77, "M", and 4 bits remain.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  // After the loop 0, 2 or 4 bits are left over. "TQ" leaves 0000 and passes; "TR" would decode to
  // the same "M" but leaves 0001, so it is refused.
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Returns nullptr for everything but the three HMAC methods, which ParseToken relies on to refuse
// the rest. The digests belong to OpenSSL and are not freed here.
const EVP_MD* DigestFor(std::string_view method) {
  if (method == "HS256") return EVP_sha256();
  if (method == "HS384") return EVP_sha384();
  if (method == "HS512") return EVP_sha512();
  return nullptr;
}

// The result is raw bytes, not text, and as long as the digest: 32 for HS256. The buffer has room
// for the largest digest OpenSSL supports.
base::Result<std::string> Hmac(const EVP_MD* md, std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int len = 0;
  if (HMAC(md, key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), mac.data(), &len) == nullptr) {
    return base::Fail("jwt signing failed");
  }
  return std::string(reinterpret_cast<const char*>(mac.data()), len);
}

// Decides only which error a token gets: a name outside this list is "unknown", a listed one is
// "unexpected" when it is not the configured method. Being listed, as "none" is, does not make a
// method acceptable.
bool KnownAlgorithm(std::string_view alg) {
  static constexpr std::string_view kKnown[] = {"HS256", "HS384", "HS512", "RS256", "RS384",
                                                "RS512", "ES256", "ES384", "ES512", "PS256",
                                                "PS384", "PS512", "EdDSA", "none"};
  for (std::string_view k : kKnown) {
    if (k == alg) return true;
  }
  return false;
}

// A JSON object from one base64url part.
base::Result<base::ValueMap> DecodeObject(std::string_view part, std::string_view what) {
  auto raw = DecodeBase64URL(part);
  if (!raw) return base::Fail(std::string(what) + " is not base64url");
  // Bounds the work spent on input from outside: the header is decoded before the signature has
  // been checked. A part may decode to at most 65536 bytes of JSON, nested at most 64 deep.
  json::DecodeOptions options;
  options.max_depth = 64;
  options.max_bytes = 1u << 16;
  auto value = json::Decode(*raw, options);
  if (!value) return base::Fail(base::Error::Wrap(std::string(what) + " is not JSON", value.error()));
  const base::ValueMap* map = value->IfMap();
  if (map == nullptr) return base::Fail(std::string(what) + " is not a JSON object");
  // Returns a copy, since map points into value, which ends with this function.
  return *map;
}

// A time claim in whole seconds: absent gives nullopt, a number is truncated toward zero (and kept
// within int64), anything else is an error.
base::Result<std::optional<int64_t>> TimeClaim(const base::ValueMap& claims, std::string_view name) {
  auto it = claims.find(name);
  if (it == claims.end()) return std::optional<int64_t>();
  double d = 0;
  if (!it->second.ToDouble(&d) || std::isnan(d)) {
    return base::Fail("jwt claim " + std::string(name) + " is not a number");
  }
  // Converting a double outside the int64 range is undefined, so values near the limits,
  // infinities included, are clamped first. In between the fraction is dropped: 1700000000.9 gives
  // 1700000000.
  if (d >= 9.2e18) return std::optional<int64_t>(INT64_MAX);
  if (d <= -9.2e18) return std::optional<int64_t>(INT64_MIN);
  return std::optional<int64_t>(static_cast<int64_t>(d));
}

}  // namespace

// Builds header.claims.signature from left to right. The MAC is taken when out holds exactly the
// first two parts with the dot between them, so nothing may be appended before it is computed.
base::Result<std::string> SignHS256(const base::ValueMap& claims, std::string_view key) {
  auto claims_json = json::Encode(base::Value(claims));
  if (!claims_json) return base::Fail(claims_json.error());
  std::string out;
  AppendBase64URL(&out, R"({"alg":"HS256","typ":"JWT"})");
  out.push_back('.');
  AppendBase64URL(&out, *claims_json);
  auto mac = Hmac(EVP_sha256(), key, out);
  if (!mac) return base::Fail(mac.error());
  out.push_back('.');
  AppendBase64URL(&out, *mac);
  return out;
}

// The checks run in a fixed order: shape, algorithm, signature, then claims and times. The first
// failure decides the error, so an expired token with a wrong signature reports the signature.
base::Result<Token> ParseToken(std::string_view text, std::string_view key, std::string_view method,
                               int64_t now_unix) {
  // Exactly two dots are required. In "a.b.c" they are at 1 and 3, so the signing input is "a.b"
  // and the signature part "c".
  size_t dot1 = text.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return base::Fail("token contains an invalid number of segments");
  }
  // The signature is checked over the text as received; encoding the decoded parts again could
  // give other bytes for the same JSON.
  std::string_view signing_input = text.substr(0, dot2);
  std::string_view header_part = text.substr(0, dot1);
  std::string_view claims_part = text.substr(dot1 + 1, dot2 - dot1 - 1);
  std::string_view signature_part = text.substr(dot2 + 1);

  Token token;
  token.raw = std::string(text);
  auto header = DecodeObject(header_part, "jwt header");
  if (!header) return base::Fail(header.error());
  token.header = std::move(*header);

  auto alg_it = token.header.find("alg");
  const std::string* alg = alg_it == token.header.end() ? nullptr : alg_it->second.IfString();
  if (alg == nullptr || !KnownAlgorithm(*alg)) return base::Fail("jwt signing method is unknown");
  // The caller's method decides, not the token: the header may only agree with it.
  if (*alg != method) return base::Fail("unexpected jwt signing method=" + *alg);
  // Still needed after the comparison: if method were "RS256" and the header said so too, there
  // would be no HMAC digest to use.
  const EVP_MD* md = DigestFor(method);
  if (md == nullptr) return base::Fail("unexpected jwt signing method=" + *alg);

  auto signature = DecodeBase64URL(signature_part);
  if (!signature) return base::Fail("jwt signature is not base64url");
  auto expected = Hmac(md, key, signing_input);
  if (!expected) return base::Fail(expected.error());
  // CRYPTO_memcmp reads the same length from both sides and takes the same time wherever they
  // differ, so the sizes must be compared first.
  if (signature->size() != expected->size() ||
      CRYPTO_memcmp(signature->data(), expected->data(), expected->size()) != 0) {
    return base::Fail("signature is invalid");
  }

  // Claims are decoded only once the signature has proved who wrote them.
  auto claims = DecodeObject(claims_part, "jwt claims");
  if (!claims) return base::Fail(claims.error());
  token.claims = std::move(*claims);

  auto exp = TimeClaim(token.claims, "exp");
  if (!exp) return base::Fail(exp.error());
  // The second named by exp still counts as valid: with exp 100 the token passes at 100 and fails
  // at 101. An absent time claim skips its check, and there is no allowance for clocks that
  // differ.
  if (*exp && now_unix > **exp) return base::Fail("token is expired");
  auto iat = TimeClaim(token.claims, "iat");
  if (!iat) return base::Fail(iat.error());
  if (*iat && now_unix < **iat) return base::Fail("token used before issued");
  auto nbf = TimeClaim(token.claims, "nbf");
  if (!nbf) return base::Fail(nbf.error());
  if (*nbf && now_unix < **nbf) return base::Fail("token is not valid yet");
  return token;
}

// A missing token, a missing claim and a claim of the wrong type all give the same error. The
// claims are taken as they stand; the signature was ParseToken's concern.
base::Result<UserContext> UserFromToken(const Token* token) {
  static const base::Error kParse("Error parsing jwt token");
  if (token == nullptr) return base::Fail(kParse);
  auto id = token->claims.find("id");
  auto role = token->claims.find("role");
  if (id == token->claims.end() || role == token->claims.end() || !id->second.IsString() ||
      !role->second.IsBool()) {
    return base::Fail(kParse);
  }
  return UserContext{id->second.AsString(), role->second.AsBool()};
}

}  // namespace vaxo::jwtutils
