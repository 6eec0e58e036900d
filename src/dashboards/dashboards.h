// The dashboards that users build in the browser UI: records in the database node "dashboards", one
// stored order list that fixes the order of the listings, the one default dashboard, and which
// dashboards a user may see (those shared with one of the user's groups; administrators and users
// without groups see all).
//
//   dashboards::Initialize(new_db);                           // start-up; a new database gets a first one
//   auto m = dashboards::Manager();                          // the process's manager, null before that
//   auto id = m->AddDashboard({.Name = "Plant", .Type = "grid"}, false);
//   auto visible = m->ListDashboardsForUser("bob", false);
//
// Failures of the record operations wrap one of four kinds (ErrNotFound, ErrStorage,
// ErrInvalidDefinition, ErrInvalidOrder), tested with Error::Is; their text is the kind's text, ": "
// and a detail ("dashboard storage failure: Adding dashboard failed").
//
// Dashboards is safe to share between threads. One reader-writer lock: add, reorder, update and delete
// hold it exclusively, the listings shared; GetDashboard and GetAllDashboardGroups rely on the
// database's own transactions. The stream-token set has a lock of its own, never held with the other.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dashboards/dashboard.h"
#include "platform/base/error.h"
#include "platform/kvdb/kvdb.h"

namespace vaxo::dashboards {

extern const base::Error ErrNotFound;           // "dashboard not found"
extern const base::Error ErrStorage;            // "dashboard storage failure"
extern const base::Error ErrInvalidDefinition;  // "invalid dashboard definition"
extern const base::Error ErrInvalidOrder;       // "invalid dashboard order"

// The node, the record bucket's order entry and the first dashboard of a new database.
inline constexpr std::string_view kNode = "dashboards";
inline constexpr std::string_view kOrderBucket = "dashboardOrder";
inline constexpr std::string_view kOrderKey = "order";

// How long a stream token lives.
inline constexpr std::chrono::seconds kStreamTokenLifetime{5};

// What the dashboards read and change of the user accounts. An empty slot reads the process's accounts
// (the users package); tests put accounts of their own in.
struct UserDashboardIDs {
  std::vector<int8_t> Data;    // the account's DataDashboardIDs
  std::vector<int8_t> System;  // the account's SystemDashboardIDs
};
struct UserAccounts {
  // The groups of the account with login name `id` in the in-memory user list; empty when there is
  // none.
  std::function<std::vector<std::string>(std::string_view id)> GroupsOf;
  // The legacy dashboard numbers stored in the account `id`; fails when the record cannot be read.
  std::function<base::Result<UserDashboardIDs>(std::string_view id)> ReadIDs;
  // Replaces the legacy dashboard numbers of the account `id`, keeping the rest of the record; fails when
  // the record cannot be read or written.
  std::function<base::Status(std::string_view id, const UserDashboardIDs& ids)> WriteIDs;
};
// Sets the slots (replacing all three; {} goes back to the users package). Safe from any thread.
void SetUserAccounts(UserAccounts accounts);
// The slots in use, every one filled.
UserAccounts GetUserAccounts();

class Dashboards {
 public:
  // A manager over `node` (the node "dashboards"); Load must run before the other operations.
  explicit Dashboards(platform::kvdb::Node node);
  Dashboards(const Dashboards&) = delete;
  Dashboards& operator=(const Dashboards&) = delete;

  // Reads the order list; when it is missing, rebuilds it from the stored records in ascending
  // identifier order (creation order) and stores it. With `new_db` and no dashboard listed, adds the
  // first dashboard ("Grid Dashboard", type "grid", description "--", settings ""). Returns the error
  // of reading the records or storing the list (the manager is usable all the same).
  base::Status Load(bool new_db);

  // Adds `d` under a new identifier (any ID it carries is replaced) as the first or last of the order;
  // returns the identifier. Never touches the default flag of other dashboards. ErrStorage ("Adding
  // dashboard failed"): when storing the order fails, the record and the in-memory order keep it.
  base::Result<std::string> AddDashboard(Dashboard d, bool put_first);
  // Decodes `json_text` and adds it last; the bare ErrInvalidDefinition for text that is not a
  // dashboard (or is null). `maker_groups` are the groups of a maker who sees only the dashboards of
  // their groups: a dashboard that names no group is given them, so that its maker sees it.
  base::Result<std::string> AddDashboardJSON(std::string_view json_text,
                                             const std::vector<std::string>& maker_groups = {});

  // Replaces the order by `order`, which must hold each listed identifier exactly once (ErrInvalidOrder);
  // a failure to store it is returned unchanged and keeps the old order.
  base::Status UpdateDashboardOrder(const std::vector<std::string>& order);

  // The stored record as its JSON text ("groups" never null); the plain error "Dashboard not found".
  base::Result<std::string> GetDashboard(std::string_view id) const;

  // The dashboards in listing order, only those of `type` when it is not empty; "groups" as lists.
  std::vector<ListEntry> ListDashboards(std::string_view type) const;
  // The dashboards the user `login` may see, in listing order, with "groups" null. `admin` is the
  // caller's administrator flag.
  std::vector<ListEntry> ListDashboardsForUser(std::string_view login, bool admin) const;
  // The whole records of ListDashboards(type), in the same order.
  std::vector<Dashboard> ListFullDashboards(std::string_view type) const;

  // Updates the stored dashboard `id` from `d`: non-empty texts, settings that are not null and groups
  // that were given replace the stored ones; the default flag is always written, and a true one clears
  // it on every other dashboard. ErrNotFound, ErrStorage ("Updating dashboard failed").
  base::Status UpdateDashboard(std::string_view id, Dashboard d);
  // Decodes `json_text` (null is an empty record) and updates; the bare ErrInvalidDefinition for text
  // that is not a dashboard.
  base::Status UpdateDashboardJSON(std::string_view id, std::string_view json_text);

  // Deletes the dashboard and removes it from the order (a failure to store the order is only traced).
  // ErrNotFound, ErrStorage ("Deleting dashboard failed").
  base::Status DeleteDashboard(std::string_view id);

  // The groups of every stored dashboard in identifier order, repeats included; empty when the records
  // cannot be read.
  std::vector<std::string> GetAllDashboardGroups() const;

  // A new 20-character stream token, kept for kStreamTokenLifetime.
  std::string NewStreamToken();

  // The in-memory order list (for tests and diagnostics).
  std::vector<std::string> Order() const;

 private:
  enum class Op { Create, Update };
  base::Status transactDB(const Dashboard& d, Op op) const;
  base::Status storeOrder(const std::vector<std::string>& order) const;
  // The stored records of the order (of `type` when not empty), for callers holding mu_.
  std::vector<Dashboard> listed(std::string_view type) const;

  platform::kvdb::Node node_;
  mutable std::shared_mutex mu_;
  std::vector<std::string> order_;  // dbOrder, guarded by mu_

  std::mutex tokens_mu_;
  std::map<std::string, std::chrono::steady_clock::time_point> tokens_;  // token -> expiry
};

// Start-up: opens the node "dashboards" of db::Handle(), makes it the process's manager (replacing one
// from an earlier start) and loads it (Load). Returns Load's error, or the node's when the database is
// not open (no manager is made then).
base::Status Initialize(bool new_db);

// The process's manager, or null before Initialize. Safe from any thread.
std::shared_ptr<Dashboards> Manager();

// For the MCP server and the profile packages: AddDashboard on the process's manager, or the error
// "Dashboard manager not initialized".
base::Result<std::string> AddDashboard2(Dashboard d, bool put_first);
// ListFullDashboards on the process's manager; empty before Initialize.
std::vector<Dashboard> ListFullDashboards(std::string_view type);
// GetAllDashboardGroups on the process's manager; empty before Initialize.
std::vector<std::string> GetAllDashboardGroups();

}  // namespace vaxo::dashboards
