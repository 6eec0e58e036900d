/*
 * Lists the functions that mount the REST routes and wires them to the server's objects. Packages
 * that need nothing from start-up are entered as plain functions; the others are wrapped in
 * lambdas that capture what they need from RouteDeps and hand it to the package when the web
 * server calls them with its root router and its /v1 group. WebPeers separately gives the web
 * server's own routes an account count and a page fetcher, so that server code need not call those
 * packages itself.
 */
#include "start/routes.h"

#include "appsettings/appsettings.h"
#include "dashboards/handlers.h"
#include "datacache/datacache.h"
#include "datacache/handlers.h"
#include "datacollectors/custom/custom.h"
#include "datacollectors/dcutils/timestamps.h"
#include "datacollectors/handlers.h"
#include "datainspector/handlers.h"
#include "datastore/handlers.h"
#include "devicemgr/admin.h"
#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "groupmanager/groupmanager.h"
#include "httpclient/httpclient.h"
#include "jwtutils/middleware.h"
#include "memlogger/memlogger.h"
#include "metric/metric.h"
#include "metricapi/metricapi.h"
#include "monitor/handlers.h"
#include "notifications/config/config.h"
#include "oem/oem.h"
#include "onboarding/onboarding.h"
#include "platform/http/router.h"
#include "profiles/handlers.h"
#include "rlog/config/config.h"
#include "rlog/tracelog/tracelog.h"
#include "rlog/westore/westore.h"
#include "rulesengine/handlers.h"
#include "sensorsim/handlers.h"
#include "stats/handlers.h"
#include "storage/config/config.h"
#include "transforms/handlers.h"
#include "users/users.h"
#include "utils/utils.h"

namespace vaxo::start {

namespace http = platform::http;

// Shared pointers are copied into the lambdas, but `devices` and `rules` are plain pointers: the
// registry and the queues must outlive the mounted routes.
std::vector<webm::Registrar> RouteRegistrars(RouteDeps deps) {
  // The cast picks the registrar among overloads (users and onboarding also mount objects of their own).
  using Fn = void (*)(http::Router&, http::RouteGroup&);
  return {
      // Application core: branding, logging, settings, interface addresses.
      static_cast<Fn>(oem::RegisterRoutes),
      static_cast<Fn>(rlog::westore::RegisterRoutes),
      static_cast<Fn>(rlog::config::RegisterRoutes),
      static_cast<Fn>(notifications::config::RegisterRoutes),
      static_cast<Fn>(stats::RegisterRoutes),
      static_cast<Fn>(rlog::tracelog::RegisterRoutes),
      static_cast<Fn>(appsettings::RegisterRoutes),
      static_cast<Fn>(utils::RegisterRoutes),
      // The device registry and the device page's dashboard settings; the node metric listing shows the
      // data cache's latest values.
      [devices = deps.devices, cache = deps.cache](http::Router& root, http::RouteGroup& v1) {
        // Without a registry none of the device routes are mounted, so there is no handler that
        // could meet a null registry.
        if (devices == nullptr) return;
        devicemgr::RegisterRoutes(
            root, v1,
            {.registry = *devices,
             .read_latest = [weak = std::weak_ptr<datacache::DataCache>(cache)](
                                const std::string& path) -> std::optional<devicemgr::LatestValue> {
               // The reader locks the cache at each lookup and holds only a weak pointer, so it
               // does not keep the cache alive by itself. A cache that is gone or was not given,
               // and a path the cache does not know, both yield no value.
               auto cache = weak.lock();
               if (!cache) return std::nullopt;
               auto m = cache->Get(path);
               if (!m) return std::nullopt;
               return devicemgr::LatestValue{metric::ToValue(m->Data()), m->Time()};
             }});
      },
      static_cast<Fn>(users::RegisterRoutes),
      static_cast<Fn>(onboarding::RegisterRoutes),
      static_cast<Fn>(dashboards::RegisterRoutes),
      [cache = deps.cache](http::Router& root, http::RouteGroup& v1) { datacache::RegisterRoutes(root, v1, cache); },
      static_cast<Fn>(groupmanager::RegisterRoutes),
      static_cast<Fn>(storage::config::RegisterRoutes),
      [engine = deps.transforms](http::Router& root, http::RouteGroup& v1) {
        transforms::RegisterRoutes(root, v1, engine);
      },
      static_cast<Fn>(datainspector::RegisterRoutes),
      // The trigger routes learn who calls from the token the web server checked.
      // The rules' feature list shows the data cache's metrics, and their data route sends to the rules
      // engine's input.
      [rules = deps.rules, cache = deps.cache](http::Router& root, http::RouteGroup& v1) {
        // The rules' input queue and the cache go in as plain pointers, null when missing; these
        // routes do not own them.
        rulesengine::RegisterRoutes(
            root, v1,
            {.caller_of = [](const http::Request& req) -> std::optional<rulesengine::Caller> {
               // A request without a usable user context has no caller; otherwise the caller
               // carries the user's id and administrator flag.
               auto who = jwtutils::GetUserContextFromJWT(req);
               if (!who) return std::nullopt;
               return rulesengine::Caller{who->id, who->admin};
             },
             .input = rules != nullptr ? &rules->Input() : nullptr,
             .cache = cache.get()});
      },
      // The history export lists the device registry's metric paths.
      [devices = deps.devices](http::Router& root, http::RouteGroup& v1) {
        // The list is read from the registry at each call, so metrics added later are included. A
        // missing registry and a failed listing both give an empty list, and the failure is not
        // reported to the caller.
        datastore::RegisterRoutes(root, v1, {.list_metric_paths = [devices] {
                                    std::vector<std::string> out;
                                    if (devices == nullptr) return out;
                                    if (auto rows = devices->ListMetrics("", "", 0)) {
                                      for (const auto& r : *rows) out.push_back(r.Path);
                                    }
                                    return out;
                                  }});
      },
      [manager = deps.collectors](http::Router& root, http::RouteGroup& v1) {
        // Unlike the cache and transform entries, which pass on an empty pointer, this one mounts
        // nothing without a manager.
        if (manager) datacollectors::RegisterRoutes(root, v1, manager);
      },
      static_cast<Fn>(datacollectors::dcutils::RegisterRoutes),
      static_cast<Fn>(memlogger::RegisterRoutes),
      static_cast<Fn>(sensorsim::RegisterRoutes),
      static_cast<Fn>(profiles::RegisterRoutes),
      static_cast<Fn>(monitor::RegisterRoutes),
      static_cast<Fn>(datacollectors::custom::RegisterRoutes),
      // The metric API reads the data cache and writes into the data path.
      [readings = std::move(deps.readings), cache = deps.cache](http::Router& root, http::RouteGroup& v1) {
        // The publisher is shared with the routes, while the cache is only borrowed through a
        // plain pointer.
        metricapi::RegisterRoutes(root, v1, {.cache = cache.get(), .publisher = readings});
      },
  };
}

webm::Peers WebPeers() {
  return webm::Peers{
      .users_count = [] { return users::UserList()->size(); },
      .fetch = [](const std::string& url) -> platform::base::Result<webm::FetchedPage> {
        // Only a failed request becomes an error. The status code of a reply is handed on with its
        // body without being judged, so whoever uses the page has to check it.
        auto r = httpclient::SendRequest(url, "GET", {}, {});
        if (!r) return platform::base::Fail(r.error());
        return webm::FetchedPage{r->StatusCode, std::move(r->Body)};
      },
  };
}

}  // namespace vaxo::start
