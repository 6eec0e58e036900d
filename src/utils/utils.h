// Small operations several subsystems share: comparing dotted version numbers, cutting a number to a
// count of decimals, and listing the machine's interface addresses (also as a route of the web server).
//
// None of them keeps state: all are safe to call from any thread at once. None fails except
// GetIntfAddresses, which says why in its error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/router.h"

namespace vaxo::utils {

// Compares dotted versions part by part as integers: -1 when `a` is newer, 1 when `b` is newer, 0 when
// equal. A missing part counts as 0, a part that is not a decimal integer (optional sign, digits) as 0,
// and a part beyond the signed 32-bit range as the nearest limit. "1.2" equals "1.2.0".
int CompareVersions(std::string_view a, std::string_view b);

// The integer part of x * 10^digits (cut toward zero) divided by 10^digits; never rounds.
// TruncateFloat(2.789, 2) == 2.78, TruncateFloat(123.4, -1) == 120.
double TruncateFloat(double x, int digits);

// The machine's interface addresses for the web UI: both lists start with "Any", then the addresses of
// every interface that is up, in the system's order. On failure the lists are returned as far as they
// got together with the error "Error in getting interface addresses: <reason>": a caller that wants those
// passes `partial`, which receives them only on failure (nullptr: not wanted).
struct InterfaceAddresses {
  std::vector<std::string> v4;
  std::vector<std::string> v6;
};
platform::base::Result<InterfaceAddresses> GetIntfAddresses(InterfaceAddresses* partial = nullptr);

// GET /v1/interfaces/:type/addresses: for the type "v4" the IPv4 list, for any other type the IPv6 list,
// 200 with a JSON array of texts; 500 with the JSON string "Error in getting interface addresses" when the
// interfaces cannot be listed.
platform::http::Response HandleGetInterfaceAddresses(std::string_view type);

// Mounts the interface addresses route in the token group `v1`.
void RegisterRoutes(platform::http::Router& root, platform::http::RouteGroup& v1);

}  // namespace vaxo::utils
