// The REST routes of the web server: one registrar per package that has routes, in the order the web
// server mounts them, and what its own routes need of other packages. Start-up hands both to the web
// server (webm::Initialize).
#pragma once

#include <memory>
#include <vector>

#include "datacache/datacache.h"
#include "datacollectors/manager.h"
#include "datacollectors/processor/processor.h"
#include "devicemgr/registry.h"
#include "metricapi/metricapi.h"
#include "rulesengine/engine.h"
#include "transforms/transforms.h"
#include "webm/webm.h"

namespace vaxo::start {

// The server's objects that routes work on; each may be missing (tests), and its routes then answer as
// their package says.
struct RouteDeps {
  // The publisher over the normaliser and the transform engine's input queue, through which the metric
  // API's writes go (none: they are not sent).
  std::shared_ptr<datacollectors::processor::Publisher> readings;
  // The device registry the device routes and the history export's metric list work on (none: no device
  // routes, and the export lists no metric).
  devicemgr::Registry* devices = nullptr;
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
