/*
 * Builds the MCP server with its tools and prompt, serves it at /mcp over HTTP, and reports on it
 * or ends it. One State behind a mutex holds the port, the listener and the event-stream handler,
 * which start fills, stop takes out and status reads. Requests go from the router through Logged,
 * which counts open GET streams in an atomic outside that lock, to the stream handler. A start
 * first stops whatever is recorded.
 */
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "flags/flags.h"
#include "mcp/dashboard_files.h"
#include "mcp/dashboard_tools.h"
#include "mcp/mcp.h"
#include "mcp/tools.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/mcp/sse.h"
#include "platform/text/ascii.h"
#include "platform/timefmt/timefmt.h"
#include "rlog/rlog.h"

namespace vaxo::mcp {

namespace http = platform::http;
namespace pm = platform::mcp;

namespace {

// 8,388,608 bytes; a request that declares one byte more is answered with 413.
constexpr size_t kMaxBodyBytes = size_t{8} << 20;

// After a failed listen, recorded is true while server is null, so the port still shows in the
// status and a stop still has something to clear. The port is kept after a stop.
struct State {
  std::mutex mu;  // guards the fields below; start, stop and status take it
  bool recorded = false;
  std::string port;
  std::unique_ptr<http::Server> server;     // null when listening failed
  std::shared_ptr<pm::SSEHandler> sse;
};

// Built on first use, which the language makes thread-safe, so no order of static initialization
// matters.
State& S() {
  static State s;
  return s;
}

// Open event streams: GETs whose stream has begun and not yet ended.
std::atomic<int64_t> open_streams{0};

// Takes one open stream off the count exactly once: when the stream ends, or when the answer is dropped
// without a stream ever starting.
class StreamGuard {
 public:
  StreamGuard() { open_streams.fetch_add(1); }
  ~StreamGuard() { Release(); }
  void Release() {
    // exchange returns the old value, so only the first call sees false and subtracts. The
    // destructor can therefore run after an explicit release without counting twice.
    if (!released_.exchange(true)) open_streams.fetch_sub(1);
  }

 private:
  std::atomic<bool> released_{false};
};

std::string Clock() { return platform::timefmt::Format(base::Time::Now(), "15:04:05.000"); }

http::Handler Logged(std::shared_ptr<pm::SSEHandler> sse) {
  return [sse](http::Request& req) {
    constexpr std::string_view kTag = "MCP-SSE";
    rlog::Trace(7, kTag, "[MCP-SSE] {} {} {} from {}", Clock(), req.method, req.target, req.remote_addr);
    const bool get = req.method == "GET";
    std::shared_ptr<StreamGuard> guard;
    if (get) {
      rlog::Trace(7, kTag, "[MCP-SSE] {} SSE stream starting...", Clock());
      guard = std::make_shared<StreamGuard>();
    }
    http::Response res = sse->Handle(req);
    rlog::Trace(7, kTag, "[MCP-SSE] {} {} handler returned", Clock(), req.method);
    if (guard) {
      // An answer without a stream, such as a refused GET, must not stay in the count.
      if (!res.stream) {
        guard->Release();
      } else {
        // The new starter and the close callback both hold the guard. If the answer is dropped
        // before the starter runs, the last copy goes with it and the destructor lowers the count.
        // The callback is set before inner runs, so that it is in place by the time the stream can
        // end.
        res.stream = [inner = std::move(res.stream), guard](std::shared_ptr<http::Stream> stream) {
          stream->OnClose([guard] { guard->Release(); });
          inner(std::move(stream));
        };
      }
    }
    return res;
  };
}

// Goes by the error's wording, lowered first so that "Address already in use" matches too.
bool AddressInUse(const std::string& text) {
  return platform::text::ASCIILower(text).find("address already in use") != std::string::npos;
}

}  // namespace

// Here port is that of the data listener the dashboards call, not the one this server listens on.
// A failed registration is logged and not returned, so the server still starts with the tools that
// did register.
std::shared_ptr<pm::Server> createSSEServer(types::MetricReadWriter* rw, const std::string& port) {
  constexpr std::string_view kTag = "mcp.createSSEServer";
  auto server = std::make_shared<pm::Server>("vaxo-mcp-sse", "1.0.0");
  auto report = [](const base::Status& st) {
    if (!st) rlog::Error("mcp.createSSEServer", "Registering MCP tools failed: {}", st.error().Text());
  };
  report(RegisterMetricTools(*server, std::make_shared<ToolHandlers>(rw)));
  std::string webapps = (std::filesystem::path(flags::Get().AppDir) / "webapps").string();
  if (port.empty()) {
    rlog::Trace(1, kTag, "No HTTP data collector found; dashboard API base URL will be incomplete");
  }
  report(RegisterDashboardTools(*server, webapps, port));
  report(RegisterDashboardFilesTools(*server, webapps));
  RegisterDashboardPrompt(*server, webapps, port);
  rlog::Trace(7, kTag, "Registered all MCP tools and prompts for SSE transport");
  rlog::Trace(1, kTag, "SSE Server initialized and ready to accept connections");
  return server;
}

base::Status StartMCPServer(std::string_view port, types::MetricReadWriter* rw, std::shared_ptr<http::Runtime> runtime,
                            std::string data_api_port) {
  StopMCPServer();  // a second start replaces the first rather than leave it listening unreachable
  auto server = createSSEServer(rw, data_api_port);
  // Every connection gets the same server, and the captured pointer keeps it alive as long as the
  // handler.
  auto sse = std::make_shared<pm::SSEHandler>([server](const http::Request& req) {
    rlog::Trace(7, "mcp.SSEHandler", "New SSE client connected from {}", req.remote_addr);
    return server;
  });
  auto router = std::make_shared<http::Router>();
  router->Any("/mcp", Logged(sse));

  http::ServerOptions options;
  options.address = ":" + std::string(port);
  options.header_timeout = base::Duration::Seconds(10);
  options.max_body_bytes = kMaxBodyBytes;
  options.runtime = std::move(runtime);

  State& s = S();
  // The mutex is not recursive and StopMCPServer takes it too, so that call has to stay above this
  // lock.
  std::lock_guard lock(s.mu);
  s.recorded = true;
  s.port = std::string(port);
  s.sse = sse;
  rlog::Trace(7, "mcp.StartMCPServer", "Starting MCP SSE server on port {}", port);
  auto listening = http::Server::Listen(std::move(options), http::Router::AsHandler(router));
  if (!listening) {
    const std::string& err = listening.error().Text();
    if (AddressInUse(err)) {
      // A string_view need not end in a zero byte, so its length is passed along with the pointer.
      std::printf("ERROR: MCP Server failed to start - port %.*s is already in use\n", static_cast<int>(port.size()),
                  port.data());
    } else {
      std::printf("ERROR: MCP Server failed to start on port %.*s: %s\n", static_cast<int>(port.size()), port.data(),
                  err.c_str());
    }
    // Output to a pipe or file is buffered; the flush makes the message appear at once.
    std::fflush(stdout);
    rlog::Error("mcp.StartMCPServer", "MCP server error: {}", err);
    return {};
  }
  s.server = std::move(*listening);
  return {};
}

void StopMCPServer() {
  State& s = S();
  std::unique_ptr<http::Server> server;
  std::shared_ptr<pm::SSEHandler> sse;
  {
    // The lock covers only the move of the pointers. The closing below can take seconds, and
    // holding the lock through it would block GetStatus for as long.
    std::lock_guard lock(s.mu);
    if (!s.recorded) return;
    s.recorded = false;
    server = std::move(s.server);
    sse = std::move(s.sse);
  }
  if (sse) sse->Close();  // open streams end now instead of holding the stop for its whole bound
  if (server) {
    // A failed stop is only traced; the server object is destroyed on return either way.
    if (auto st = server->Stop(base::Duration::Seconds(5)); !st) {
      rlog::Trace(7, "mcp.StopMCPServer", "Error shutting down MCP server: {}", st.error().Text());
    }
  }
}

types::ServiceStatus GetStatus() {
  State& s = S();
  std::lock_guard lock(s.mu);
  // Before the first start this falls back to the configured port; after a stop it still gives the
  // last one used.
  std::string port = s.port.empty() ? flags::Get().MCPPort : s.port;
  types::ServiceStatus st;
  st.Name = "MCP Server";
  st.Enabled = true;
  // A server whose listener did not open is not running: nothing can reach it.
  st.Running = s.recorded && s.server != nullptr;
  st.Health = "Healthy";
  st.Info = "http://localhost:" + port + "/mcp";
  st.Details = {{"Port", port}, {"Active Connections", std::to_string(open_streams.load())}};
  return st;
}

}  // namespace vaxo::mcp
