// The storage routes of the web server's token group "/v1", all on the package-wide adapter:
//
//   GET    /v1/datastore/config             HandleGetHistoryConfig   the history settings in force
//   POST   /v1/datastore/config             HandleSetHistoryConfig   change them (body: HistoryConfig)
//   GET    /v1/datacache/read/errors        HandleGetErrorBuffer     recent storage errors, or null
//   GET    /v1/storage/data/directories     HandleListDataDir        the data folders as a JSON tree
//   DELETE /v1/storage/data/directories     HandleDeleteDataDirs     remove folders of that tree
//   POST   /v1/storage/data/export/:mname   HandleExportData         one metric's raw history (body
//                                                                     {"from", "to"}, "2024-03-05:07:15")
//
// While no adapter exists (the history store failed to open), the three data-folder routes answer 503
// with the JSON string "Storage adapter is not available".
//
// Handlers are safe to run on any number of request threads at once.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::datastore {

namespace http = platform::http;

// Every metric path ("/node/metric") the device registry knows, for the export; empty means no paths.
using ListMetricPathsFunc = std::function<std::vector<std::string>()>;

// What the routes use, handed to them when they are mounted (RegisterRoutes).
struct Deps {
  ListMetricPathsFunc list_metric_paths;
};

http::Response HandleGetHistoryConfig(http::Request& req);
// 400 "Error in reading request data: <binder's message>" for a body that cannot be bound; 500 with
// SetConfig's error; else 200 with the settings now in force.
http::Response HandleSetHistoryConfig(http::Request& req);
http::Response HandleGetErrorBuffer(http::Request& req);

// 200 with the listing as plain text; 200 with the JSON string "No metrics present" or "Error in
// reading data directory filesystem" when there is nothing to list.
http::Response HandleListDataDir(http::Request& req);
// 200 "Delete directories successful"; 500 "Error in parsing request data" or "Error in deleting data
// directories".
http::Response HandleDeleteDataDirs(http::Request& req);
// 200 with Read's text for every node that has a metric path (of `paths`) containing ":mname"; 500
// "Invalid request body provided" for a body that cannot be bound.
http::Response HandleExportData(http::Request& req, const ListMetricPathsFunc& paths);

// Mounts the six routes on `v1`, the token group "/v1".
void RegisterRoutes(http::Router& root, http::RouteGroup& v1, Deps deps = {});

}  // namespace vaxo::datastore
