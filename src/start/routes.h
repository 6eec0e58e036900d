// The REST routes of the web server: one registrar per package that has routes, in the order the web
// server mounts them. Start-up hands the list to the web server (webm::Initialize).
#pragma once

#include <vector>

#include "webm/webm.h"

namespace vaxo::start {

std::vector<webm::Registrar> RouteRegistrars();

}  // namespace vaxo::start
