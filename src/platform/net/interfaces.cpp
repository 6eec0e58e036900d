/*
 * Builds the interface list from getifaddrs, which yields one entry per address, so an interface
 * may turn up several times. Entries are merged by name: the first sets flags and index, and later
 * ones only add addresses. Everything is copied into the result before the system's list is freed.
 */
#include "platform/net/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace vaxo::platform::net {

base::Result<std::vector<Interface>> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return base::Fail(fmt::format("list interfaces: {}", std::strerror(errno)));
  }
  std::vector<Interface> out;
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    std::string_view name = ifa->ifa_name;
    Interface* itf = nullptr;
    for (auto& known : out) {
      if (known.name == name) {
        itf = &known;
        break;
      }
    }
    if (itf == nullptr) {
      Interface fresh;
      fresh.name = std::string(name);
      // if_nametoindex gives 0 when the lookup fails, for example when the interface has gone
      // since the list was read.
      fresh.index = static_cast<int>(if_nametoindex(ifa->ifa_name));
      fresh.up = (ifa->ifa_flags & IFF_UP) != 0;
      fresh.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
      fresh.multicast = (ifa->ifa_flags & IFF_MULTICAST) != 0;
      fresh.broadcast = (ifa->ifa_flags & IFF_BROADCAST) != 0;
      out.push_back(std::move(fresh));
      // Valid only until the next push_back may move the elements, so each entry searches for it
      // anew.
      itf = &out.back();
    }
    const sockaddr* sa = ifa->ifa_addr;
    // Checked after the interface was added, so one without any address is still listed.
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      sockaddr_in sin;
      std::memcpy(&sin, sa, sizeof sin);
      itf->ipv4.push_back(IPv4::FromInAddr(sin.sin_addr));
    } else if (sa->sa_family == AF_INET6) {
      sockaddr_in6 sin6;
      std::memcpy(&sin6, sa, sizeof sin6);
      if (auto v4 = IPv4::FromMapped(sin6.sin6_addr)) itf->ipv4.push_back(*v4);
    }
  }
  freeifaddrs(list);
  return out;
}

}  // namespace vaxo::platform::net
