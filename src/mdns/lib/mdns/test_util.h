// Helpers the package's tests share.
#pragma once

#include <string_view>

#include "mdns/lib/mdns/dns_message.h"

namespace vaxo::mdns::lib::mdns::test_util {

// A name from its dotted form; the tests only use valid ones.
inline Name N(std::string_view dotted) { return *Name::Parse(dotted); }

}  // namespace vaxo::mdns::lib::mdns::test_util
