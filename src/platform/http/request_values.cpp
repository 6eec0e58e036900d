/*
 * Reads the client address and typed query values out of a request. Both work by falling through
 * candidates in a fixed order, where the first that fits wins, so reordering the checks changes
 * results.
 */
#include "platform/http/request_values.h"

#include "platform/text/number.h"

namespace vaxo::platform::http {

namespace {

// "1.2.3.4:5" -> "1.2.3.4", "[::1]:5" -> "::1"; anything else unchanged.
std::string hostOf(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    if (auto close = addr.find(']'); close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  // First and last colon being the same means there is exactly one. A bare "2001:db8::1" has
  // several and stays whole instead of losing its last group.
  if (auto colon = addr.rfind(':'); colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

}  // namespace

std::string ClientAddress(const Request& req) {
  // Without ", " find gives npos, and substr then returns the whole header.
  if (auto fwd = req.Header("X-Forwarded-For"); !fwd.empty()) return std::string(fwd.substr(0, fwd.find(", ")));
  if (auto real = req.Header("X-Real-IP"); !real.empty()) return std::string(real);
  return hostOf(req.remote_addr);
}

base::Value QueryValue(std::string_view text) {
  if (auto f = platform::text::ParseFloat(text)) return base::Value(*f);
  if (auto b = platform::text::ParseBool(text)) return base::Value(*b);
  return base::Value(std::string(text));
}

base::ValueMap TypedQuery(const Params& params, std::string_view skip) {
  base::ValueMap out;
  for (const auto& [name, value] : params) {
    if (!skip.empty() && name == skip) continue;
    // Later values of a repeated name are dropped.
    if (!out.contains(name)) out.emplace(name, QueryValue(value));
  }
  return out;
}

}  // namespace vaxo::platform::http
