/*
 * Compares version texts, cuts numbers to a count of decimals and lists interface addresses. The
 * comparison reads unusable parts as 0 instead of failing. The address list is asked from the
 * system on each call, and the route handler turns the list of the requested family into a JSON
 * body.
 */
#include "utils/utils.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "platform/json/writer.h"

namespace vaxo::utils {

namespace {

// A version part: optional sign then decimal digits, else 0; clamped to the signed 32-bit range.
int64_t VersionPart(std::string_view s) {
  if (s.empty()) return 0;
  bool negative = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return 0;
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int32_t>::min();
  int64_t value = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    // At most 2147483647 * 10 + 9 = 21474836479 is reached, far inside 64 bits. The loop still
    // looks at the remaining digits, so "99999999999x" gives 0 and not the limit.
    if (value <= kMax) value = value * 10 + (s[i] - '0');  // stop growing once clamped
  }
  // The sign goes on before clamping because the negative limit is one further from zero:
  // "-2147483648" reads exactly.
  if (negative) value = -value;
  if (value > kMax) return kMax;
  if (value < kMin) return kMin;
  return value;
}

// An empty text gives one empty part, and "1..2" gives "1", "" and "2". The parts are views into
// `s`, whose characters must outlive them.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

}  // namespace

int CompareVersions(std::string_view a, std::string_view b) {
  auto pa = SplitDots(a);
  auto pb = SplitDots(b);
  size_t n = std::max(pa.size(), pb.size());
  for (size_t i = 0; i < n; ++i) {
    int64_t x = i < pa.size() ? VersionPart(pa[i]) : 0;
    int64_t y = i < pb.size() ? VersionPart(pb[i]) : 0;
    // The first differing part decides. The sign is the reverse of strcmp's: "1.10" against "1.9"
    // has 10 over 9 in the second part and gives -1, so sorting by a negative result puts the
    // newest first.
    if (y < x) return -1;
    if (x < y) return 1;
  }
  return 0;
}

double TruncateFloat(double x, int digits) {
  // Negative digits make p a fraction: for 123.4 and -1, p is 0.1, the product 12.34 is cut to 12,
  // and 12 / 0.1 gives 120.
  double p = std::pow(10.0, digits);
  return std::trunc(x * p) / p;
}

platform::base::Result<InterfaceAddresses> GetIntfAddresses(InterfaceAddresses* partial) {
  InterfaceAddresses out;
  out.v4.emplace_back("Any");
  out.v6.emplace_back("Any");
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    // errno is read first, before another call can change it.
    std::string reason = std::strerror(errno);
    if (partial != nullptr) *partial = out;
    return platform::base::Fail("Error in getting interface addresses: " + reason);
  }
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address, so the null test must come before the
    // family is read.
    if (ifa->ifa_addr == nullptr || (ifa->ifa_flags & IFF_UP) == 0) continue;
    // The IPv6 length is the larger one, so one buffer serves both families.
    char buf[INET6_ADDRSTRLEN] = {0};
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf) != nullptr) out.v4.emplace_back(buf);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(ifa->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf) != nullptr) out.v6.emplace_back(buf);
    }
  }
  freeifaddrs(list);
  return out;
}

platform::http::Response HandleGetInterfaceAddresses(std::string_view type) {
  auto addrs = GetIntfAddresses();
  if (!addrs) return platform::http::JSONBlob(500, R"("Error in getting interface addresses")");
  const std::vector<std::string>& list = type == "v4" ? addrs->v4 : addrs->v6;
  std::string body;
  platform::json::Writer w(&body);
  w.Put(list);
  if (!w.Finish()) return platform::http::JSONBlob(500, R"("Error in getting interface addresses")");
  return platform::http::JSONBlob(200, std::move(body));
}

void RegisterRoutes(platform::http::Router&, platform::http::RouteGroup& v1) {
  v1.GET("/interfaces/:type/addresses",
         [](platform::http::Request& req) { return HandleGetInterfaceAddresses(req.Param("type")); });
}

}  // namespace vaxo::utils
