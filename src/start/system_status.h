// The status rows of the running services, gathered for the shell's status listing.
//
// Discovery reports its row directly. The web server, the MCP server and the collector manager reach
// this package through the slots below, which start-up fills as those packages join the server; a
// service whose slot is empty has no row.
//
// Thread safety: fill the slots before the shell starts, or from the shell's thread.
#pragma once

#include <functional>
#include <vector>

#include "types/service_status.h"

namespace vaxo::start {

using types::ServiceStatus;

struct StatusSlots {
  std::function<ServiceStatus()> Web;                      // the web server
  std::function<ServiceStatus()> MCP;                      // the MCP server
  std::function<std::vector<ServiceStatus>()> Collectors;  // one row per collector with a listener
};

// The process-wide slots.
StatusSlots& StatusSources();

struct SystemStatus {
  std::vector<ServiceStatus> services;    // web server, MCP server, discovery, in that order
  std::vector<ServiceStatus> collectors;  // as the collector manager lists them
};

SystemStatus GetSystemStatus();

}  // namespace vaxo::start
