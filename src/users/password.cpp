#include "users/password.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "platform/text/quote.h"

namespace vaxo::users {

namespace base = platform::base;

namespace {

void initSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    // sodium_init fails only when the system has no usable random source; no hash can be salted then.
    if (sodium_init() < 0) std::abort();
  });
}

bool md5(std::string_view data, std::array<unsigned char, 16>* out) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out->data(), &len, EVP_md5(), nullptr) == 1 && len == out->size();
}

bool verifyLegacy(std::string_view stored, std::string_view password) {
  auto digest = platform::text::Unquote(stored);
  if (!digest || digest->size() != 16) return false;
  std::array<unsigned char, 16> want{};
  if (!md5(password, &want)) return false;
  return sodium_memcmp(digest->data(), want.data(), want.size()) == 0;
}

}  // namespace

base::Result<std::string> HashPassword(std::string_view password, const PasswordCost& cost) {
  initSodium();
  char out[crypto_pwhash_STRBYTES] = {};
  if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.ops, cost.mem_bytes,
                            crypto_pwhash_ALG_ARGON2ID13) != 0) {
    return base::Fail("password hash failed");
  }
  return std::string(out);
}

bool IsLegacyForm(std::string_view stored) { return !stored.empty() && stored.front() == '"'; }

bool VerifyPassword(std::string_view stored, std::string_view password) {
  if (IsLegacyForm(stored)) return verifyLegacy(stored, password);
  initSodium();
  // The verifier reads a NUL-terminated text of bounded size; anything longer is no hash of ours.
  if (stored.empty() || stored.size() >= crypto_pwhash_STRBYTES) return false;
  char buf[crypto_pwhash_STRBYTES] = {};
  stored.copy(buf, stored.size());
  return crypto_pwhash_str_verify(buf, password.data(), password.size()) == 0;
}

}  // namespace vaxo::users
