// The dashboard tools (register_create_dashboard, get_dashboard_guide, list_vaxo_dashboards), the
// dashboard-building guide and the prompt create_webapp_dashboard.
//
// The guide and the long descriptions are fixed texts with three placeholders, filled once each time
// the MCP server is built: "[BT]" becomes a backtick, "[WEBAPPS_DIR]" the web-app folder as the
// application folder names it (ShownWebAppsDir) and
// "[DAPI_PORT]" the data API port (empty when no HTTP data collector existed then).
//
// Stateless apart from the filled texts; handlers may run on several threads at once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/mcp/server.h"

namespace vaxo::mcp {

// The guide sections in their order.
inline constexpr std::string_view kGuideSections[] = {"workflow", "intent", "api", "best_practices", "testing"};

// The stored (unfilled) texts.
std::string_view GuideSectionText(std::string_view section);  // "" for an unknown section
std::string_view RegisterDashboardDescriptionText();
std::string_view InstructionsIntroText();

// Replaces "[BT]", then "[WEBAPPS_DIR]", then "[DAPI_PORT]".
std::string FillPlaceholders(std::string_view text, std::string_view webapps_dir, std::string_view port);

std::string renderRegisterDashboardToolShortDescription(std::string_view webapps_dir, std::string_view port);
// The section filled in, and whether it exists.
std::pair<std::string, bool> renderDashboardGuideSection(std::string_view section, std::string_view webapps_dir,
                                                         std::string_view port);
// The prompt's instructions: the introduction, then each section behind two line feeds; filled in.
std::string renderCreateDashboardInstructions(std::string_view webapps_dir, std::string_view port);

struct DashboardListItem {
  std::string id;
  std::string name;
  std::string type;
  std::string description;
  std::string accessUrl;
  std::vector<std::string> groups;
};

class DashboardGenerator {
 public:
  explicit DashboardGenerator(std::string dir) : webAppsDir(std::move(dir)) {}

  // Registers the folder; when a web-app dashboard of the same name and folder exists already, returns
  // its identifier instead and sets `*existed`.
  platform::base::Result<std::string> RegisterExistingDashboard(std::string_view name, std::string_view directoryName,
                                                                std::string_view description,
                                                                bool* existed = nullptr) const;
  std::vector<DashboardListItem> ListCustomDashboards() const;

  std::string webAppsDir;
  // Makes the look for an existing registration and the adding one step.
  std::shared_ptr<std::mutex> registerMu = std::make_shared<std::mutex>();
};

// The web-app folder as texts show it to a client: by its name in the application folder ("webapps"),
// never by its full path on the server.
std::string ShownWebAppsDir(std::string_view webapps_dir);

// `shown` names the folder in the error texts.
platform::base::Status validateDashboardStructure(const std::string& dir, std::string_view shown);

class DashboardToolHandlers {
 public:
  explicit DashboardToolHandlers(DashboardGenerator g) : generator(std::move(g)) {}

  platform::base::Result<std::string> handleCreateDashboard(std::string_view name, std::string_view directoryName,
                                                            std::string_view description) const;
  std::string handleListDashboards() const;

  DashboardGenerator generator;
};

// Tools 8 to 10.
platform::base::Status RegisterDashboardTools(platform::mcp::Server& server, const std::string& webapps_dir,
                                              const std::string& port);
// The prompt create_webapp_dashboard.
void RegisterDashboardPrompt(platform::mcp::Server& server, const std::string& webapps_dir, const std::string& port);

}  // namespace vaxo::mcp
