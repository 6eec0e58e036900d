#include "datacollectors/mqttBroker/plugins/auth/vaxoAuth/vaxoauth.h"

#include <string_view>

namespace vaxo::datacollectors::mqttbroker::auth {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

bool ConstantTimeEqual(const std::string& a, const std::string& b) {
  size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

bool VaxoAuth::CheckConnect(const std::string&, const std::string& username, const std::string& password,
                            int) const {
  if (!username_.empty() && !ConstantTimeEqual(username_, std::string(Trim(username)))) return false;
  if (!password_.empty() && !ConstantTimeEqual(password_, std::string(Trim(password)))) return false;
  return true;
}

}  // namespace vaxo::datacollectors::mqttbroker::auth
