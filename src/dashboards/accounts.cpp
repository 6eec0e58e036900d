// The user accounts as the dashboards read them: the users package's user list and records.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "dashboards/dashboards.h"
#include "users/users.h"

namespace vaxo::dashboards {

namespace {

std::shared_mutex accounts_mu;
UserAccounts accounts;

std::vector<std::string> groupsOf(std::string_view id) {
  auto list = users::UserList();
  if (list == nullptr) return {};
  for (const auto& u : *list) {
    if (u.ID == id) return u.Groups;
  }
  return {};
}

base::Result<UserDashboardIDs> readIDs(std::string_view id) {
  auto u = users::Default().GetUser(id);
  if (!u) return std::unexpected(u.error());
  return UserDashboardIDs{.Data = std::move(u->DataDashboardIDs), .System = std::move(u->SystemDashboardIDs)};
}

base::Status writeIDs(std::string_view id, const UserDashboardIDs& ids) {
  users::Users& all = users::Default();
  // The same exclusion as the account routes, so that no profile update runs between read and write.
  auto lock = all.Lock();
  auto stored = all.GetUser(id);
  if (!stored) return std::unexpected(stored.error());
  users::User change;
  change.ID = stored->ID;
  change.Role = stored->Role;  // unchanged: keeps the account's tokens and passes the protected-role check
  change.DataDashboardIDs = ids.Data;
  change.SystemDashboardIDs = ids.System;
  return all.UpdateUser(change, users::Given{.DataDashboardIDs = true, .SystemDashboardIDs = true});
}

}  // namespace

void SetUserAccounts(UserAccounts a) {
  std::unique_lock lock(accounts_mu);
  accounts = std::move(a);
}

UserAccounts GetUserAccounts() {
  UserAccounts a;
  {
    std::shared_lock lock(accounts_mu);
    a = accounts;
  }
  if (!a.GroupsOf) a.GroupsOf = groupsOf;
  if (!a.ReadIDs) a.ReadIDs = readIDs;
  if (!a.WriteIDs) a.WriteIDs = writeIDs;
  return a;
}

}  // namespace vaxo::dashboards
