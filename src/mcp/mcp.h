// The MCP server: lets AI assistants list, read and write metrics and build web-app dashboards over the
// Model Context Protocol, on a listener of its own with the one endpoint "/mcp" (HTTP with server-sent
// events). The protocol and the transport are platform/mcp's; this package owns the tools, the prompt
// and the server's life.
//
//   mcp::StartMCPServer(flags::Get().MCPPort, cache, runtime, data_api_port);  // start-up
//   auto row = mcp::GetStatus();                                              // the shell's servers
//   mcp::StopMCPServer();                                                     // stop sequence
//
// Start and stop are called by the start and stop sequences, one at a time; GetStatus from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "types/metric_read_writer.h"
#include "types/service_status.h"

namespace vaxo::platform::http {
class Runtime;
}

namespace vaxo::mcp {

// Builds the MCP server and listens on ":<port>" (every interface). Always returns no error: a listen
// failure prints "ERROR: MCP Server failed to start - port <port> is already in use" (or the general
// form) on standard output, logs "MCP server error: ..." and leaves the server recorded without a
// listener, which the status row shows as not running. `rw` must outlive the server; `runtime` (may be null: one of its own) carries the
// listener's I/O and request handling. `data_api_port`: the port of the first HTTP data listener, which
// the dashboards the tools build call (empty: none, their API base is incomplete).
platform::base::Status StartMCPServer(std::string_view port, types::MetricReadWriter* rw,
                                      std::shared_ptr<platform::http::Runtime> runtime = nullptr,
                                      std::string data_api_port = "");

// Ends every open event stream at once, closes the listener and forgets the server. Does nothing when
// none is recorded.
void StopMCPServer();

// The status row "MCP Server": running while a server is recorded and listening; details "Port" and
// "Active Connections" (open event streams).
types::ServiceStatus GetStatus();

}  // namespace vaxo::mcp
