/*
 * Merges the group names of the user accounts with those of the dashboards into one duplicate-free
 * list and serves it as JSON, with a replaceable function as the source of the account side.
 */
#include "groupmanager/groupmanager.h"

#include <mutex>
#include <set>
#include <shared_mutex>
#include <utility>

#include "dashboards/dashboards.h"
#include "platform/http/router.h"
#include "platform/json/writer.h"
#include "users/users.h"

namespace vaxo::groupmanager {

namespace {

std::shared_mutex slot_mu;
UserGroupsFn user_groups;

// The accounts of the process's user list.
std::vector<std::string> accountGroups() {
  std::vector<std::string> out;
  auto list = users::UserList();
  if (list == nullptr) return out;
  for (const auto& u : *list) out.insert(out.end(), u.Groups.begin(), u.Groups.end());
  return out;
}

}  // namespace

void SetUserGroups(UserGroupsFn fn) {
  std::unique_lock lock(slot_mu);
  user_groups = std::move(fn);
}

std::vector<std::string> ListGroups() {
  UserGroupsFn fn;
  {
    std::shared_lock lock(slot_mu);
    // The function is copied under the lock and called after its release, so a slow one does not
    // hold up SetUserGroups.
    fn = user_groups;
  }
  std::vector<std::string> all = fn ? fn() : accountGroups();
  auto dashboard_groups = dashboards::GetAllDashboardGroups();
  all.insert(all.end(), std::make_move_iterator(dashboard_groups.begin()),
             std::make_move_iterator(dashboard_groups.end()));

  std::set<std::string> seen;
  std::vector<std::string> out;
  for (auto& g : all) {
    // insert copies g into the set before the move empties it; a, b, b, c, a gives a, b, c.
    if (seen.insert(g).second) out.push_back(std::move(g));
  }
  return out;
}

http::Response HandleListGroups(http::Request&) {
  auto groups = ListGroups();
  return http::JSON(200, [&](platform::json::Writer& w) { w.Put(groups); });
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) { v1.GET("/groups", HandleListGroups); }

}  // namespace vaxo::groupmanager
