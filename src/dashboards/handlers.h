// The dashboards' routes, all in the token group /v1. Each handler works on the process's manager
// (Manager()) and answers 500 "Dashboard manager not initialized" before Initialize. Messages are
// answered as JSON strings.
//
//   POST   /v1/dashboard                      HandleAddDashboard          201 new identifier
//   POST   /v1/dashboard/order                HandleDashboardOrder        {"order": [identifiers]}
//   GET    /v1/dashboard/:dashboardID         HandleGetDashboard2         the record
//   GET    /v1/dashboards                     HandleListDashboards        what the caller may see
//   PUT    /v1/dashboard/:dashboardID         HandleUpdateDashboard2
//   DELETE /v1/dashboard/:dashboardID         HandleDeleteDashboard2
//   GET    /v1/dashboard/data/stream/token    HandleGetStreamDataToken    a token that lives 5 seconds
//   POST   /v1/:type/dashboard                HandleCreateDashboard       legacy: the new number
//   GET    /v1/:type/dashboard/:id            HandleGetDashboard          legacy: the stored body
//   PUT    /v1/:type/dashboard/:id            HandleUpdateDashboard       legacy
//   GET    /v1/user/dashboard-list            HandleGetUserDashboardList  legacy: the caller's numbers
//
// The handlers that need the caller's identity read it from the token the group's token check stored
// (jwtutils::GetUserContextFromJWT). All handlers may run on any number of threads at once.
#pragma once

#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::dashboards {

namespace http = platform::http;

http::Response HandleAddDashboard(http::Request& req);
http::Response HandleDashboardOrder(http::Request& req);
http::Response HandleGetDashboard2(http::Request& req);
http::Response HandleListDashboards(http::Request& req);
http::Response HandleUpdateDashboard2(http::Request& req);
http::Response HandleDeleteDashboard2(http::Request& req);
http::Response HandleGetStreamDataToken(http::Request& req);
http::Response HandleCreateDashboard(http::Request& req);
http::Response HandleGetDashboard(http::Request& req);
http::Response HandleUpdateDashboard(http::Request& req);
http::Response HandleGetUserDashboardList(http::Request& req);

// Mounts the routes above on `v1`, the token group "/v1" (its token check must store the accepted
// token under "user").
void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::dashboards
