// The REST routes of the web server: one registrar per package that has routes, in the order the web
// server mounts them, and what its own routes need of other packages. Start-up hands both to the web
// server (webm::Initialize).
#pragma once

#include <memory>
#include <vector>

#include "metricapi/metricapi.h"
#include "webm/webm.h"

namespace vaxo::start {

// `readings`: the transform engine's input queue, where the metric API's writes go (none: they are not
// sent).
std::vector<webm::Registrar> RouteRegistrars(std::shared_ptr<metricapi::MsgChan> readings = nullptr);

// What the web server's open routes ask of other packages: the account count and the feed fetcher.
webm::Peers WebPeers();

}  // namespace vaxo::start
