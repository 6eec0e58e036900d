#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "dashboards/dashboards.h"
#include "db/db.h"
#include "platform/base/format.h"
#include "platform/ids/ids.h"
#include "platform/text/escape.h"
#include "rlog/rlog.h"

namespace vaxo::dashboards {

namespace kvdb = platform::kvdb;

const base::Error ErrNotFound = base::Error::Sentinel("dashboard not found");
const base::Error ErrStorage = base::Error::Sentinel("dashboard storage failure");
const base::Error ErrInvalidDefinition = base::Error::Sentinel("invalid dashboard definition");
const base::Error ErrInvalidOrder = base::Error::Sentinel("invalid dashboard order");

namespace {

// "<kind>: <detail>", still recognisable as the kind.
base::Error withDetail(const base::Error& kind, std::string_view detail) {
  return base::Error(fmt::format("{}: {}", kind.Text(), detail), kind);
}

constexpr std::string_view kBlankName = "name must not be blank";

std::mutex manager_mu;
std::shared_ptr<Dashboards> manager;

ListEntry entryOf(const Dashboard& d) {
  return ListEntry{.ID = d.ID, .Name = d.Name, .Type = d.Type, .Description = d.Description, .Default = d.Default,
                   .Groups = d.Groups};
}

bool sharesGroup(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (const auto& g : a) {
    if (std::find(b.begin(), b.end(), g) != b.end()) return true;
  }
  return false;
}

}  // namespace

Dashboards::Dashboards(kvdb::Node node) : node_(std::move(node)) {}

base::Status Dashboards::Load(bool new_db) {
  if (auto st = node_.Init<Dashboard>(); !st) return st;
  auto stored = node_.GetEntry<std::vector<std::string>>(kOrderBucket, kOrderKey);
  if (stored) {
    std::unique_lock lock(mu_);
    order_ = std::move(*stored);
  } else {
    rlog::Trace(5, "dashboard.Initialize", "No dashboard order found, initializing new order");
    std::vector<Dashboard> all;
    if (auto st = node_.All(&all); !st) {
      rlog::Trace(7, "dashboard.Initialize", "Error in getting all dashboards, {}", st.error());
      return st;
    }
    std::vector<std::string> order;
    for (const auto& d : all) order.push_back(d.ID);
    if (auto st = storeOrder(order); !st) {
      rlog::Trace(7, "dashboard.Initialize", "Error in saving dashboard order, {}", st.error());
      return st;
    }
    std::unique_lock lock(mu_);
    order_ = std::move(order);
  }
  if (new_db && ListDashboards("").empty()) {
    Dashboard first{.Name = "Grid Dashboard", .Type = "grid", .Description = "--", .Settings = {"\"\""}};
    if (auto id = AddDashboard(std::move(first), false); !id) return std::unexpected(id.error());
  }
  return base::Ok();
}

base::Status Dashboards::transactDB(const Dashboard& d, Op op) const {
  auto tx = node_.Begin();
  if (!tx) {
    rlog::Trace(7, "dashboard.transactDB", "Database error (begin transaction) - {}", tx.error());
    return std::unexpected(tx.error());
  }
  if (op == Op::Create) {
    Dashboard rec = d;
    if (auto st = tx->Save(rec); !st) {
      rlog::Trace(7, "dashboard.transactDB", "Database error (saving record) - {}", st.error());
      (void)tx->Rollback();
      return st;
    }
  } else {
    // Only what the caller gave replaces the stored fields; the default flag is always written, so
    // false is stored too.
    auto rec = tx->Get<Dashboard>(d.ID);
    base::Status st = rec ? base::Ok() : base::Status(std::unexpected(rec.error()));
    if (st) {
      if (!d.Name.empty()) rec->Name = d.Name;
      if (!d.Type.empty()) rec->Type = d.Type;
      if (!d.Description.empty()) rec->Description = d.Description;
      if (!d.Settings.text.empty()) rec->Settings = d.Settings;
      if (d.HasGroups) rec->Groups = d.Groups;
      rec->Default = d.Default;
      st = tx->Save(*rec);
    }
    if (!st) {
      rlog::Trace(7, "dashboard.transactDB", "Database error (updating record) - {}", st.error());
      (void)tx->Rollback();
      return st;
    }
  }
  if (auto st = tx->Commit(); !st) {
    rlog::Trace(7, "dashboard.transactDB", "Database error (committing db) - {}", st.error());
    return st;
  }
  return base::Ok();
}

base::Status Dashboards::storeOrder(const std::vector<std::string>& order) const {
  return node_.SetEntry(kOrderBucket, kOrderKey, order);
}

base::Result<std::string> Dashboards::AddDashboard(Dashboard d, bool put_first) {
  std::unique_lock lock(mu_);
  d.ID = platform::ids::NewString();
  if (!transactDB(d, Op::Create)) return base::Fail(withDetail(ErrStorage, "Adding dashboard failed"));
  if (put_first) {
    order_.insert(order_.begin(), d.ID);
  } else {
    order_.push_back(d.ID);
  }
  if (!storeOrder(order_)) return base::Fail(withDetail(ErrStorage, "Adding dashboard failed"));
  return d.ID;
}

base::Result<std::string> Dashboards::AddDashboardJSON(std::string_view json_text,
                                                       const std::vector<std::string>& maker_groups) {
  auto decoded = DecodeDashboard(json_text);
  if (!decoded || decoded->null) {
    rlog::Trace(7, "dashboard.AddDashboardJSON", "Error parsing dashboard definition, {}",
                decoded ? std::string("null") : decoded.error().Text());
    return base::Fail(ErrInvalidDefinition);
  }
  if (platform::text::TrimSpace(decoded->record.Name).empty()) return base::Fail(withDetail(ErrInvalidDefinition, kBlankName));
  if (decoded->record.Groups.empty()) decoded->record.Groups = maker_groups;
  return AddDashboard(std::move(decoded->record), false);
}

base::Status Dashboards::UpdateDashboardOrder(const std::vector<std::string>& order) {
  std::unique_lock lock(mu_);
  const std::set<std::string> known(order_.begin(), order_.end());
  std::set<std::string> seen;
  bool valid = order.size() == order_.size();
  for (size_t i = 0; valid && i < order.size(); ++i) {
    valid = known.contains(order[i]) && seen.insert(order[i]).second;
  }
  if (!valid) {
    return base::Fail(withDetail(ErrInvalidOrder, "Invalid dashboard order: must list each existing dashboard exactly once"));
  }
  if (auto st = storeOrder(order); !st) return st;
  order_ = order;
  return base::Ok();
}

base::Result<std::string> Dashboards::GetDashboard(std::string_view id) const {
  auto rec = node_.Get<Dashboard>(std::string(id));
  if (!rec) {
    rlog::Trace(7, "dashboard.GetDashboard", "Error in getting dashboard configuration, {}", rec.error());
    return base::Fail("Dashboard not found");
  }
  std::string text = DashboardJSON(*rec);
  rlog::Trace(4, "dashboard.GetDashboard", "Obtained dashboard, {}", text);
  return text;
}

std::vector<Dashboard> Dashboards::listed(std::string_view type) const {
  std::vector<Dashboard> out;
  for (const auto& id : order_) {
    auto rec = node_.Get<Dashboard>(id);
    if (!rec) continue;  // removed by other means: the order keeps it, the listings skip it
    if (!type.empty() && rec->Type != type) continue;
    out.push_back(std::move(*rec));
  }
  return out;
}

std::vector<ListEntry> Dashboards::ListDashboards(std::string_view type) const {
  std::shared_lock lock(mu_);
  std::vector<ListEntry> out;
  for (const auto& d : listed(type)) out.push_back(entryOf(d));
  return out;
}

std::vector<ListEntry> Dashboards::ListDashboardsForUser(std::string_view login, bool admin) const {
  const std::vector<std::string> groups = GetUserAccounts().GroupsOf(login);
  std::shared_lock lock(mu_);
  std::vector<ListEntry> out;
  for (const auto& d : listed("")) {
    if (!admin && !groups.empty() && !sharesGroup(d.Groups, groups)) continue;
    ListEntry e = entryOf(d);
    e.Groups.clear();
    e.GroupsNull = true;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<Dashboard> Dashboards::ListFullDashboards(std::string_view type) const {
  std::shared_lock lock(mu_);
  return listed(type);
}

base::Status Dashboards::UpdateDashboard(std::string_view id, Dashboard d) {
  std::unique_lock lock(mu_);
  if (!GetDashboard(id)) return base::Fail(withDetail(ErrNotFound, "Dashboard not found"));
  if (d.Default) {
    for (const auto& other : listed("")) {
      if (other.ID == id || !other.Default) continue;
      auto rec = node_.Get<Dashboard>(other.ID);
      if (!rec) {
        rlog::Trace(7, "dashboard.UpdateDashboard", "Error in getting dashboard configuration, {}", rec.error());
        return base::Fail(withDetail(ErrNotFound, "Dashboard not found"));
      }
      rec->Default = false;
      if (!transactDB(*rec, Op::Update)) return base::Fail(withDetail(ErrStorage, "Updating dashboard failed"));
    }
  }
  d.ID = std::string(id);
  if (!transactDB(d, Op::Update)) return base::Fail(withDetail(ErrStorage, "Updating dashboard failed"));
  return base::Ok();
}

base::Status Dashboards::UpdateDashboardJSON(std::string_view id, std::string_view json_text) {
  auto decoded = DecodeDashboard(json_text);
  if (!decoded) {
    rlog::Trace(7, "dashboard.UpdateDashboardJSON", "Error parsing dashboard definition, {}", decoded.error());
    return base::Fail(ErrInvalidDefinition);
  }
  // A name left out keeps the stored one; a name given must say something.
  if (decoded->has_name && platform::text::TrimSpace(decoded->record.Name).empty()) {
    return base::Fail(withDetail(ErrInvalidDefinition, kBlankName));
  }
  return UpdateDashboard(id, std::move(decoded->record));
}

base::Status Dashboards::DeleteDashboard(std::string_view id) {
  std::unique_lock lock(mu_);
  const std::string key(id);
  if (auto rec = node_.Get<Dashboard>(key); !rec) {
    rlog::Trace(7, "dashboard.DeleteDashboard", "Error in getting dashboard configuration, {}", rec.error());
    return base::Fail(withDetail(ErrNotFound, "Dashboard not found"));
  }
  if (!node_.Delete<Dashboard>(key)) return base::Fail(withDetail(ErrStorage, "Deleting dashboard failed"));
  if (auto it = std::find(order_.begin(), order_.end(), key); it != order_.end()) order_.erase(it);
  if (auto st = storeOrder(order_); !st) {
    rlog::Trace(7, "dashboard.DeleteDashboard", "Error in saving dashboard order, {}", st.error());
  }
  return base::Ok();
}

std::vector<std::string> Dashboards::GetAllDashboardGroups() const {
  std::vector<Dashboard> all;
  if (!node_.All(&all)) return {};
  std::vector<std::string> out;
  for (const auto& d : all) out.insert(out.end(), d.Groups.begin(), d.Groups.end());
  return out;
}

std::string Dashboards::NewStreamToken() {
  const auto now = std::chrono::steady_clock::now();
  std::string token = platform::ids::NewString();
  std::lock_guard lock(tokens_mu_);
  std::erase_if(tokens_, [now](const auto& entry) { return entry.second <= now; });
  tokens_[token] = now + kStreamTokenLifetime;
  return token;
}

std::vector<std::string> Dashboards::Order() const {
  std::shared_lock lock(mu_);
  return order_;
}

base::Status Initialize(bool new_db) {
  auto handle = db::Handle();
  if (handle == nullptr) return base::Fail(kvdb::ErrClosed);
  auto node = handle->From(kNode);
  if (!node) return std::unexpected(node.error());
  auto m = std::make_shared<Dashboards>(std::move(*node));
  {
    std::lock_guard lock(manager_mu);
    manager = m;
  }
  return m->Load(new_db);
}

std::shared_ptr<Dashboards> Manager() {
  std::lock_guard lock(manager_mu);
  return manager;
}

base::Result<std::string> AddDashboard2(Dashboard d, bool put_first) {
  auto m = Manager();
  if (m == nullptr) return base::Fail("Dashboard manager not initialized");
  return m->AddDashboard(std::move(d), put_first);
}

std::vector<Dashboard> ListFullDashboards(std::string_view type) {
  auto m = Manager();
  return m == nullptr ? std::vector<Dashboard>{} : m->ListFullDashboards(type);
}

std::vector<std::string> GetAllDashboardGroups() {
  auto m = Manager();
  return m == nullptr ? std::vector<std::string>{} : m->GetAllDashboardGroups();
}

}  // namespace vaxo::dashboards
