// The REST routes of the web server: one registrar per package that has routes, in the order the web
// server mounts them, and what its own routes need of other packages. Start-up hands both to the web
// server (webm::Initialize).
#pragma once

#include <memory>
#include <vector>

#include "datacache/datacache.h"
#include "datacollectors/manager.h"
#include "metricapi/metricapi.h"
#include "rulesengine/engine.h"
#include "transforms/transforms.h"
#include "webm/webm.h"

namespace vaxo::start {

// The server's objects that routes work on; each may be missing (tests), and its routes then answer as
// their package says.
struct RouteDeps {
  // The transform engine's input queue, where the metric API's writes go (none: they are not sent).
  std::shared_ptr<metricapi::MsgChan> readings;
  std::shared_ptr<datacache::DataCache> cache;  // none: the cache routes answer as for an empty cache
  // The rules engine's queues: the rules' data route sends to their input (none: it sends nothing).
  rulesengine::Queues* rules = nullptr;
  std::shared_ptr<transforms::Transforms> transforms;
  std::shared_ptr<datacollectors::DataCollectors> collectors;  // none: no collector routes
};

std::vector<webm::Registrar> RouteRegistrars(RouteDeps deps = {});

// What the web server's open routes ask of other packages: the account count and the feed fetcher.
webm::Peers WebPeers();

}  // namespace vaxo::start
