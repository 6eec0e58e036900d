// The status row of one running service, as the shell's status listing and the status routes show it.
// Each service (the web server, the MCP server, discovery, the collector manager's listeners) fills its
// own rows. A plain value.
#pragma once

#include <map>
#include <string>

namespace vaxo::types {

// JSON keys, in this order: "name", "enabled", "running", "health", "info", "details".
struct ServiceStatus {
  std::string Name;
  bool Enabled = false;                        // configured to run
  bool Running = false;                        // running now
  std::string Health;                          // "Healthy", "Critical", "Disabled", ...
  std::string Info;                            // where the service is reached
  std::map<std::string, std::string> Details;  // further labelled values

  bool operator==(const ServiceStatus&) const = default;
};

}  // namespace vaxo::types
