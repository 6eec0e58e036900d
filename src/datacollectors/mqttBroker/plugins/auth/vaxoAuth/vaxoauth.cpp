/*
 * Decides whether a client may connect by comparing what it offers with the configured name and
 * password; both checks must pass, and an empty setting skips its check.
 */
#include "datacollectors/mqttBroker/plugins/auth/vaxoAuth/vaxoauth.h"

#include <string_view>

#include "platform/text/ascii.h"

namespace vaxo::datacollectors::mqttbroker::auth {

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  // Unequal lengths must count from the start: bytes past the end read as 0, so "a" and "a" plus a
  // zero byte would otherwise match.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    // Differences are gathered, with no early exit that would show where the first one is.
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

using platform::text::ASCIITrimSpace;

bool VaxoAuth::CheckConnect(const std::string&, const std::string& username, const std::string& password,
                            int) const {
  if (!username_.empty() && !ConstantTimeEqual(username_, std::string(ASCIITrimSpace(username)))) return false;
  if (!password_.empty() && !ConstantTimeEqual(password_, std::string(ASCIITrimSpace(password)))) return false;
  return true;
}

}  // namespace vaxo::datacollectors::mqttbroker::auth
