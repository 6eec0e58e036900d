#include "dashboards/handlers.h"

#include <string>
#include <vector>

#include "dashboards/dashboards.h"
#include "dashboards/legacy.h"
#include "jwtutils/middleware.h"
#include "platform/base/format.h"
#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/json/bind.h"
#include "platform/json/writer.h"
#include "rlog/rlog.h"

namespace vaxo::dashboards {

namespace json = platform::json;

namespace {

constexpr std::string_view kInvalidJWT = "Error reading request - Invalid JWT token";
constexpr std::string_view kJSONType = "application/json";

// Success answers close their connection after them (all but the stream token's).
http::Response closing(http::Response r) {
  r.headers.Set("Connection", "close");
  return r;
}

http::Response notInitialized() { return http::JSONString(500, "Dashboard manager not initialized"); }

// "Invalid dashboard definition", and what is wrong with it when the error says ("... - name must not be
// blank").
std::string definitionMessage(const base::Error& err) {
  std::string out = "Invalid dashboard definition";
  const std::string prefix = ErrInvalidDefinition.Text() + ": ";
  if (err.Text().starts_with(prefix)) out += " - " + err.Text().substr(prefix.size());
  return out;
}

std::string addMessage(const base::Error& err) {
  if (err.Is(ErrInvalidDefinition)) return definitionMessage(err);
  if (err.Is(ErrStorage)) return "Couldn't save the dashboard, please try again";
  return "Error adding dashboard";
}

std::string updateMessage(const base::Error& err) {
  if (err.Is(ErrNotFound)) return "Dashboard not found";
  if (err.Is(ErrInvalidDefinition)) return definitionMessage(err);
  if (err.Is(ErrStorage)) return "Couldn't save the dashboard, please try again";
  return "Updating dashboard failed";
}

std::string deleteMessage(const base::Error& err) {
  if (err.Is(ErrNotFound)) return "Dashboard not found";
  if (err.Is(ErrStorage)) return "Couldn't delete the dashboard, please try again";
  return "Deleting dashboard failed";
}

void writeNumbers(json::Writer& w, const std::vector<int8_t>& numbers) {
  w.BeginArray();
  for (int8_t n : numbers) w.Int(n);
  w.EndArray();
}

}  // namespace

http::Response HandleAddDashboard(http::Request& req) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  // A user in groups sees only the dashboards of those groups: what they make without naming a group
  // is made for their groups. Administrators and users without groups see every dashboard.
  std::vector<std::string> maker_groups;
  if (auto user = jwtutils::GetUserContextFromJWT(req); user && !user->admin) maker_groups = GetUserAccounts().GroupsOf(user->id);
  auto id = m->AddDashboardJSON(req.body, maker_groups);
  if (!id) {
    // A request that is no dashboard (a blank name) is the user's typing, not a fault of the server: it
    // goes to the trace, not to the error log.
    if (id.error().Is(ErrInvalidDefinition)) {
      rlog::Trace(5, "dashboard.HandleAddDashboard", "Error adding dashboard: {}", id.error());
    } else {
      rlog::Error("dashboard.HandleAddDashboard", "Error adding dashboard: {}", id.error());
    }
    return http::JSONString(400, addMessage(id.error()));
  }
  return closing(http::JSONString(201, *id));
}

http::Response HandleDashboardOrder(http::Request& req) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  std::vector<std::string> order;
  auto bound = http::Bind(
      req, [&](json::Binder& b) { b.Field("order", &order); },
      [&](http::FormBinder& f) { f.Field("order", &order); });
  if (!bound) return http::JSONString(400, "Invalid request payload");
  if (auto st = m->UpdateDashboardOrder(order); !st) {
    if (st.error().Is(ErrInvalidOrder)) {
      return http::JSONString(400, "Invalid dashboard order: must list each existing dashboard exactly once");
    }
    rlog::Error("dashboard.HandleDashboardOrder", "Error updating dashboard order: {}", st.error());
    return http::JSONString(500, "Failed to update dashboard order");
  }
  return closing(http::JSONString(200, "Dashboard order updated successfully"));
}

http::Response HandleGetDashboard2(http::Request& req) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  const std::string id(req.Param("dashboardID"));
  auto text = m->GetDashboard(id);
  if (!text) {
    rlog::Error("dashboard.HandleGetDashboard2", "Error getting dashboard {}: {}", id, text.error());
    return http::JSONString(400, "Dashboard not found");
  }
  return closing(http::Blob(200, std::string(kJSONType), std::move(*text)));
}

http::Response HandleListDashboards(http::Request& req) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  auto user = jwtutils::GetUserContextFromJWT(req);
  if (!user) return http::JSONString(500, kInvalidJWT);
  return closing(http::Blob(200, std::string(kJSONType), ListJSON(m->ListDashboardsForUser(user->id, user->admin))));
}

http::Response HandleUpdateDashboard2(http::Request& req) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  const std::string id(req.Param("dashboardID"));
  if (auto st = m->UpdateDashboardJSON(id, req.body); !st) {
    if (st.error().Is(ErrInvalidDefinition)) {
      rlog::Trace(5, "dashboard.HandleUpdateDashboard2", "Error updating dashboard {}: {}", id, st.error());
    } else {
      rlog::Error("dashboard.HandleUpdateDashboard2", "Error updating dashboard {}: {}", id, st.error());
    }
    return http::JSONString(400, updateMessage(st.error()));
  }
  return closing(http::JSONString(200, "Update dashboard successful"));
}

http::Response HandleDeleteDashboard2(http::Request& req) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  const std::string id(req.Param("dashboardID"));
  if (auto st = m->DeleteDashboard(id); !st) {
    rlog::Error("dashboard.HandleDeleteDashboard2", "Error deleting dashboard {}: {}", id, st.error());
    return http::JSONString(400, deleteMessage(st.error()));
  }
  return closing(http::JSONString(200, "Delete dashboard successful"));
}

http::Response HandleGetStreamDataToken(http::Request&) {
  auto m = Manager();
  if (m == nullptr) return notInitialized();
  return http::JSONString(200, m->NewStreamToken());
}

http::Response HandleCreateDashboard(http::Request& req) {
  const std::string type(req.Param("type"));
  auto user = jwtutils::GetUserContextFromJWT(req);
  if (!user) return http::JSONString(500, kInvalidJWT);
  auto n = CreateDashboard(user->id, req.body, type);
  if (!n) {
    rlog::Error("dashboard.HandleCreateDashboard", "Error adding dashboard: {}", n.error());
    return http::JSONString(500, "Error adding dashboard");
  }
  return closing(http::JSONBlob(200, std::to_string(*n)));
}

http::Response HandleGetDashboard(http::Request& req) {
  const std::string id(req.Param("id"));
  const std::string type(req.Param("type"));
  auto body = GetLegacyDashboard(id, type);
  if (!body) {
    rlog::Error("dashboard.HandleGetDashboard", "Error getting dashboard {} ({}): {}", id, type, body.error());
    return http::JSONString(500, "Dashboard not found");
  }
  return closing(http::Blob(200, std::string(kJSONType), std::move(*body)));
}

http::Response HandleUpdateDashboard(http::Request& req) {
  if (auto st = UpdateDashboard(req.Param("id"), req.body, req.Param("type")); !st) {
    return http::JSONString(500, st.error().Text());
  }
  return closing(http::JSONString(200, "Update dashboard successful"));
}

http::Response HandleGetUserDashboardList(http::Request& req) {
  auto user = jwtutils::GetUserContextFromJWT(req);
  if (!user) return http::JSONString(500, kInvalidJWT);
  auto lists = GetUserDashboards(user->id);
  if (!lists) return http::JSONString(500, lists.error().Text());
  return closing(http::JSON(200, [&](json::Writer& w) {
    w.BeginObject().Key("Data");
    writeNumbers(w, lists->Data);
    w.Member("GlobalDataDashboard", lists->GlobalData).Member("GlobalSystemDashboard", lists->GlobalSystem);
    w.Key("System");
    writeNumbers(w, lists->System);
    w.EndObject();
  }));
}

void RegisterRoutes(http::Router&, http::RouteGroup& v1) {
  v1.POST("/dashboard/order", HandleDashboardOrder);
  v1.POST("/:type/dashboard", HandleCreateDashboard);
  v1.GET("/:type/dashboard/:id", HandleGetDashboard);
  v1.PUT("/:type/dashboard/:id", HandleUpdateDashboard);
  v1.GET("/user/dashboard-list", HandleGetUserDashboardList);
  v1.POST("/dashboard", HandleAddDashboard);
  v1.PUT("/dashboard/:dashboardID", HandleUpdateDashboard2);
  v1.DELETE("/dashboard/:dashboardID", HandleDeleteDashboard2);
  v1.GET("/dashboard/:dashboardID", HandleGetDashboard2);
  v1.GET("/dashboards", HandleListDashboards);
  v1.GET("/dashboard/data/stream/token", HandleGetStreamDataToken);
}

}  // namespace vaxo::dashboards
