// REST routes of the data cache, all in the token group /v1:
//
//   POST   /datacache                                   HandleAddDataSource
//   DELETE /datacache/data/target/:id/metric/:mname     HandleDeleteDataStream
//   DELETE /datacache/data                              HandleClearDataStreams
//   POST   /datacache/reset/data/target/:id/metric/:mname  HandleResetDataStream
//   GET    /dashboard/data/source/:source/types         HandleGetDashboardDataTypes
//   GET    /dashboard/data/sources                      HandleGetDashboardDataSources
//   GET    /dashboard/data/:source/:type                HandleGetDashboardData
//   POST   /dashboard/data                              HandleGetDashboardDataForSources
//   POST   /dashboard/data/metrics                      HandleGetDashboardMetricData
//   GET    /dashboard/data/buffer/:source/:type (gzip)  HandleGetDashboardDataBuffer
//   POST   /dashboard/data/buffer/stacked (gzip)        HandleGetDashboardDataBufferAsTable
//   POST   /dashboard/data/history/:source/:type (gzip) HandleGetDashboardDataHistory
//   POST   /dashboard/data/history/stacked (gzip)       HandleGetDashboardTableDataHistory
//
// The handlers work on the cache they are mounted with and the device registry's listings; without a
// cache they answer as for an empty cache. Every handler may run on any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/value.h"
#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::devicemgr {
class Registry;
}

namespace vaxo::datacache {

class DataCache;
namespace http = platform::http;

// Mounts the routes over `cache` (the server's; the routes keep it alive).
void RegisterRoutes(http::Router& root, http::RouteGroup& v1, std::shared_ptr<DataCache> cache);

// 200 "Data source added successfully"; 500 "Error in reading datasource data:<binding error>", or the
// reserved-node text when targetID or targetIP is "system".
http::Response HandleAddDataSource(DataCache* cache, http::Request& req);
// Both answer 200 "Delete data stream successful", whether or not the stream existed.
http::Response HandleDeleteDataStream(DataCache* cache, http::Request& req);
http::Response HandleResetDataStream(DataCache* cache, http::Request& req);
// 200 "Cleared all metrics successfully".
http::Response HandleClearDataStreams(DataCache* cache, http::Request& req);

http::Response HandleGetDashboardDataTypes(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardDataSources(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardData(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardDataForSources(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardMetricData(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardDataBuffer(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardDataBufferAsTable(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardDataHistory(DataCache* cache, http::Request& req);
http::Response HandleGetDashboardTableDataHistory(DataCache* cache, http::Request& req);

// The enabled devices' configured metrics of `node` (exact name) as "[\n\t{"name":"m", "type":"number"},
// ...\n]"; "[\n]" for none (and without a registry).
platform::base::Result<std::string> GetDashboardDataTypes(const devicemgr::Registry* devices, std::string_view node);
// One row per enabled device whose name contains `search` (any letter case; empty keeps all):
// "deviceID", "lastConnectedTime" (local time, "" for a device never seen) and each requested metric's
// latest cached value ("" when there is none or the device was never seen).
std::vector<platform::base::ValueMap> GetDashboardMetricData(const DataCache* cache, const std::vector<std::string>& metrics,
                                                             std::string_view search);
// The history store's stacked table of `paths`; "" without a history store or paths.
std::string GetDashboardTableDataHistory(const DataCache* cache, const std::vector<std::string>& paths, std::string_view from,
                                         std::string_view to, int resolution, int downsampling);

}  // namespace vaxo::datacache
