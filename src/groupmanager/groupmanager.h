// The user-group names in use, gathered from the user accounts and the dashboards, so that the web UI
// can offer them when it shares a user or a dashboard with groups:
//
//   GET /v1/groups   HandleListGroups   200 ["ops","plant"]
//
// Group names are compared exactly (letter case matters). Every function is safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/http/message.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
}

namespace vaxo::groupmanager {

namespace http = platform::http;

// The groups of every account of the user list, in list order, each account's groups in their order
// (repeats included). An empty slot reads the process's user list (the users package); tests put lists
// of their own in.
using UserGroupsFn = std::function<std::vector<std::string>()>;
void SetUserGroups(UserGroupsFn fn);

// The names of the accounts' groups, then of the dashboards' groups, each kept at its first occurrence
// only. Never fails: dashboards that cannot be read contribute nothing.
std::vector<std::string> ListGroups();

// 200 with the JSON array of ListGroups() ([] when there are none).
http::Response HandleListGroups(http::Request& req);

// Mounts GET /groups on `v1`, the token group "/v1".
void RegisterRoutes(http::Router& root, http::RouteGroup& v1);

}  // namespace vaxo::groupmanager
