#include "dashboards/legacy.h"

#include <charconv>
#include <limits>
#include <mutex>

#include "configs/configs.h"
#include "dashboards/dashboards.h"
#include "platform/base/format.h"
#include "rlog/rlog.h"

namespace vaxo::dashboards {

namespace {

std::mutex legacy_mu;

constexpr std::string_view kAdmin = "admin";

base::Bytes bytesOf(std::string_view s) { return base::Bytes(s.begin(), s.end()); }

// True for the plain decimal text of a number from 1 to 127 ("7", not "07" or "+7").
bool isDashboardNumber(std::string_view key) {
  int n = 0;
  auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), n);
  return ec == std::errc() && end == key.data() + key.size() && n >= 1 &&
         n <= std::numeric_limits<int8_t>::max() && std::to_string(n) == key;
}

}  // namespace

std::string_view LegacySection(std::string_view type) {
  if (type == "system") return "SystemDashboard";
  if (type == "data") return "DataDashboard";
  return "";
}

base::Result<int8_t> CreateDashboard(std::string_view login, std::string_view body, std::string_view type) {
  std::lock_guard lock(legacy_mu);
  rlog::Trace(7, "dashboard.CreateDashboard", "Creating a new dashboard of type {}", type);
  const std::string_view section = LegacySection(type);
  auto size = configs::GetIntWithErr(section, "Size");
  if (!size) {
    rlog::Trace(5, "dashboard.CreateDashboard", "Error in creating dashboard, {}", size.error());
    return base::Fail("Dashboard not found");
  }
  int64_t number = *size + 1;
  if (login == kAdmin) {
    rlog::Trace(5, "dashboard.CreateDashboard", "Creating dashboard for admin user");
    number = 1;
  } else if (number < 1 || number > std::numeric_limits<int8_t>::max()) {
    // Numbers are 8-bit in the account records: past 127 a number would wrap and overwrite another
    // user's dashboard.
    return base::Fail("Dashboard limit reached");
  }
  const auto n = static_cast<int8_t>(number);

  rlog::Trace(5, "dashboard.CreateDashboard", "Updating dashboard data to the db");
  configs::SetBytes(section, std::to_string(number), bytesOf(body));
  rlog::Trace(5, "dashboard.CreateDashboard", "Updating dashboard data to the db");

  UserAccounts accounts = GetUserAccounts();
  auto ids = accounts.ReadIDs(login);
  if (!ids) return base::Fail("Error getting user");
  (type == "data" ? ids->Data : ids->System).push_back(n);
  if (!accounts.WriteIDs(login, *ids)) return base::Fail("Error updating user");
  if (login != kAdmin) configs::SetInt(section, "Size", number);
  return n;
}

base::Result<UserDashboards> GetUserDashboards(std::string_view login) {
  UserAccounts accounts = GetUserAccounts();
  auto own = accounts.ReadIDs(login);
  if (!own) return base::Fail("Error getting user");
  UserDashboards out{.Data = std::move(own->Data), .System = std::move(own->System)};
  if (!out.Data.empty() && !out.System.empty()) return out;
  UserDashboardIDs admin;
  if (auto a = accounts.ReadIDs(kAdmin)) admin = std::move(*a);
  if (out.Data.empty()) {
    out.Data = std::move(admin.Data);
    out.GlobalData = true;
  }
  if (out.System.empty()) {
    out.System = std::move(admin.System);
    out.GlobalSystem = true;
  }
  return out;
}

base::Result<std::string> GetLegacyDashboard(std::string_view number, std::string_view type) {
  auto body = configs::GetBytesWithErr(LegacySection(type), number);
  if (!body) return base::Fail(body.error());
  return std::string(body->begin(), body->end());
}

base::Status UpdateDashboard(std::string_view number, std::string_view body, std::string_view type) {
  const std::string_view section = LegacySection(type);
  if (section.empty() || !isDashboardNumber(number)) return base::Fail("Dashboard not found");
  std::lock_guard lock(legacy_mu);
  configs::SetBytes(section, number, bytesOf(body));
  return base::Ok();
}

}  // namespace vaxo::dashboards
