// The server's life: folders and settings at start-up, the listener, stop, restart and status.

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "configs/configs.h"
#include "flags/flags.h"
#include "platform/chan/task.h"
#include "platform/http/middleware.h"
#include "platform/http/server.h"
#include "rlog/rlog.h"
#include "utils/fatal.h"
#include "webm/internal.h"
#include "webm/webm.h"

namespace vaxo::webm {

namespace {

namespace fs = std::filesystem;

constexpr base::Duration kStopBound = base::Duration::Seconds(10);
constexpr base::Duration kReadWriteTimeout = base::Duration::Seconds(300);

// Lock order: life_mu, then mu, then restart_mu.
struct State {
  // Serialises Start and Stop; guards server and router.
  std::mutex life_mu;
  std::unique_ptr<http::Server> server;
  std::shared_ptr<http::Router> router;  // the routes of the running server; null before a start and after Stop
  std::shared_ptr<http::Runtime> runtime;  // start-up's, from Initialize to Stop
  std::vector<Registrar> registrars;       // the packages' routes, from Initialize to Stop
  std::shared_ptr<const Peers> peers = std::make_shared<Peers>();  // from Initialize on; under mu

  // Short holds only, so that the status listing never waits for a start or stop.
  std::mutex mu;
  Paths paths;
  bool tls = false;
  std::string addr;    // the listening address of the last start
  bool stopped = false;
  bool have_router = false;
  uint16_t port = 0;

  std::mutex restart_mu;
  platform::chan::Task restart_task;  // the latest restart; joined by the next one and by Stop
  bool restart_pending = false;
  bool restart_blocked = false;  // set by Stop outside a restart, cleared by Start

  // At exit, when Stop did not run (a test, a fatal end): a restart still running ends first, since it
  // uses the members; then the server, before the runtime it serves on.
  ~State() {
    restart_task = platform::chan::Task();
    server.reset();
  }
};

// Destroyed at exit. Stop joins the restart task, and none begins after it, so no thread of this package
// is left to use the state as it goes.
State& S() {
  static State s;
  return s;
}

// Set on the task that runs a restart, so that the Stop it calls does not wait for itself.
thread_local bool on_restart_task = false;

// The runtime to serve on (life_mu held): start-up's, or one of the server's own when none was given.
std::shared_ptr<http::Runtime> RuntimeLocked(State& s) {
  if (!s.runtime) s.runtime = http::Runtime::Create({.io_threads = 1, .worker_threads = 4});
  return s.runtime;
}

// Creates `path` and its missing parents with `mode` (before the umask).
base::Status MakeDirs(const std::string& path, mode_t mode) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) return base::Ok();
  fs::path built;
  for (const auto& part : fs::path(path).lexically_normal()) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), mode) != 0 && errno != EEXIST) {
      return base::Fail(fmt::format("mkdir {}: {}", built.string(), std::strerror(errno)));
    }
  }
  if (!fs::is_directory(path, ec)) return base::Fail(fmt::format("mkdir {}: not a directory", path));
  return base::Ok();
}

// The route table as lines "METHOD PATTERN token|admin|open", written to the file that the environment
// variable VAXO_ROUTES_FILE names (nothing when it is unset). The end-to-end tests read it to sweep every
// route that the running server holds, instead of a copied list that would miss new routes. A route is
// "token" when it sits behind the token check: routes of the "/v1" groups (middleware of their group
// runs before their handler; open routes that the root router holds under "/v1/" have none) and
// /resources/*; the other static routes carry middleware of their own (their page policies) and stay
// open. "admin" marks a token route for administrators only.
void WriteRouteTable(const http::Router& router) {
  const char* path = std::getenv("VAXO_ROUTES_FILE");
  if (path == nullptr || *path == '\0') return;
  std::string text;
  for (const auto& r : router.Routes()) {
    const bool token = r.wrapped && (r.pattern == "/v1" || r.pattern.starts_with("/v1/") || r.pattern == "/resources/*");
    text += fmt::format("{} {} {}\n", r.method, r.pattern, AccessWord(RouteAccess(r.method, r.pattern, token)));
  }
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) {
    rlog::Error("webm.Start", "Cannot write the route table to {}: {}", path, std::strerror(errno));
    return;
  }
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Steps 3 to 5 of Initialize for one file of the pair: a file left in the application folder moves into
// the certificate folder; an existing file is named in the setting when the setting is empty.
void AdoptPairFile(const std::string& app_dir, const std::string& path, std::string_view name,
                   std::string_view setting) {
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    fs::rename(fs::path(app_dir) / name, path, ec);  // a missing source is no error here
  } else if (configs::GetString("webm", setting).empty()) {
    configs::SetString("webm", setting, name);
  }
}

void StopServer() {
  State& s = S();
  std::lock_guard life(s.life_mu);
  rlog::Info("webm.Stop", "Shutting down management server...");
  if (s.server) {
    if (auto st = s.server->Stop(kStopBound); !st) {
      rlog::Trace(7, "webm.Stop", "Error in stopping web server, {}", st.error());
      rlog::Error("webm.Stop", "Error while forcing management server to shutdown");
    }
    s.server.reset();
  }
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
    s.port = 0;
  }
  rlog::Info("webm.Stop", "Shutting down management server successful...");
}

// The restart task: the stop waits for the answers in progress (the restart route's own included), then
// the server starts again with the TLS flag as the route set it.
// A listener that cannot open again is fatal: the program ends through the exit hook with status 1 (as
// the shutdown route ends it), whose stop sequence joins this task.
void RunRestart() {
  on_restart_task = true;
  StopServer();
  base::Status started = Start();
  {
    std::lock_guard lock(S().restart_mu);
    S().restart_pending = false;
  }
  if (!started) utils::RequestExit(1);
}

}  // namespace

Paths CurrentPaths() {
  std::lock_guard lock(S().mu);
  return S().paths;
}

bool TLSFlag() {
  std::lock_guard lock(S().mu);
  return S().tls;
}

void SetTLSFlag(bool on) {
  std::lock_guard lock(S().mu);
  S().tls = on;
}

uint16_t BoundPort() {
  std::lock_guard lock(S().mu);
  return S().port;
}

void ScheduleRestart() {
  State& s = S();
  std::lock_guard lock(s.restart_mu);
  if (s.restart_pending || s.restart_blocked) return;
  s.restart_pending = true;
  // The assignment joins the previous restart, which has finished (restart_pending was false).
  s.restart_task = platform::chan::Task::Start("webm-restart", [](std::stop_token) { RunRestart(); },
                                               platform::chan::kDefaultStack);
}

base::Status CheckKeyPair(const std::string& cert, const std::string& key) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
  if (!ctx) return base::Fail("tls: " + OpenSSLError());
  if (SSL_CTX_use_certificate_chain_file(ctx.get(), cert.c_str()) != 1) {
    return base::Fail(fmt::format("tls: loading certificate {}: {}", cert, OpenSSLError()));
  }
  if (SSL_CTX_use_PrivateKey_file(ctx.get(), key.c_str(), SSL_FILETYPE_PEM) != 1) {
    return base::Fail(fmt::format("tls: loading key {}: {}", key, OpenSSLError()));
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) {
    ERR_clear_error();
    return base::Fail("tls: private key does not match public key");
  }
  return base::Ok();
}

base::Status Initialize(std::shared_ptr<http::Runtime> runtime, std::vector<Registrar> registrars, Peers peers) {
  State& s = S();
  {
    std::lock_guard life(s.life_mu);
    s.runtime = std::move(runtime);
    s.registrars = std::move(registrars);
    std::lock_guard lock(s.mu);
    s.peers = std::make_shared<const Peers>(std::move(peers));
  }
  const std::string app_dir = flags::Get().AppDir;
  Paths p;
  p.app_dir = app_dir;
  p.cert_dir = (fs::path(app_dir) / "certificates" / "webm").string();

  bool tls = false;
  if (auto ssl = configs::GetBoolWithErr("webm", "isSSL"); ssl) {
    tls = *ssl;
  } else {
    rlog::Warning("webm.Initialize", "Error in getting SSL status, setting the server as http");
  }
  if (!MakeDirs(p.cert_dir, 0755)) p.cert_dir = app_dir;
  p.cert_path = (fs::path(p.cert_dir) / "cert.pem").string();
  p.key_path = (fs::path(p.cert_dir) / "key.pem").string();
  AdoptPairFile(app_dir, p.cert_path, "cert.pem", "SSLCert");
  AdoptPairFile(app_dir, p.key_path, "key.pem", "SSLKey");

  p.webapps_dir = (fs::path(app_dir) / "webapps").string();
  {
    std::lock_guard lock(s.mu);
    s.paths = p;
    s.tls = tls;
  }
  if (auto st = MakeDirs(p.webapps_dir, 0755); !st) {
    rlog::Warning("webm.Initialize", "Error in creating webapps directory, {}", st.error());
    rlog::Warning("webm.Initialize", "Error in creating webapps directory");
    return base::Ok();
  }
  return Start();
}

base::Status Start() {
  State& s = S();
  std::lock_guard life(s.life_mu);
  if (s.server) {
    // A start without a stop before it: the old listener goes first, so that there is never a second one.
    (void)s.server->Stop(kStopBound);
    s.server.reset();
  }
  {
    std::lock_guard lock(s.mu);
    s.stopped = false;
  }
  {
    std::lock_guard lock(s.restart_mu);
    s.restart_blocked = false;
  }

  const bool console = flags::Get().ConsoleDebug == "1";
  auto router = std::make_shared<http::Router>();
  if (!console) router->Use(http::Recover());
  router->Use(http::Cors({.allow_origins = {"*"},
                          .allow_methods = {"GET", "HEAD", "PUT", "PATCH", "POST", "DELETE"},
                          .allow_headers = {"Origin", "Content-Type", "Accept"}}));
  (void)configRoutes(*router, s.registrars);  // without an index page the server runs without routes
  WriteRouteTable(*router);

  const std::string addr = configs::GetString("webm", "Port");
  rlog::Info("webm.Start", "Starting web-based management server on address {}", addr);

  http::ServerOptions opts;
  opts.address = addr;
  opts.read_timeout = kReadWriteTimeout;
  opts.write_timeout = kReadWriteTimeout;
  // The management port is the last listener to stop taking connections when the descriptors run low.
  opts.descriptor_reserve = base::kManagementDescriptorReserve;
  opts.runtime = RuntimeLocked(s);
  opts.inline_routes = true;  // the Inline routes (the metric API's write) answer on the I/O threads
  if (console) opts.error_log = [](std::string_view line) { std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data()); };

  bool tls = TLSFlag();
  if (tls) {
    Paths p = CurrentPaths();
    p.cert_path = (fs::path(p.cert_dir) / configs::GetString("webm", "SSLCert")).string();
    p.key_path = (fs::path(p.cert_dir) / configs::GetString("webm", "SSLKey")).string();
    {
      std::lock_guard lock(s.mu);
      s.paths = p;
    }
    if (auto st = CheckKeyPair(p.cert_path, p.key_path); !st) {
      rlog::Trace(7, "webm.Start", "Error while loading certificates, reverting to http {}", st.error());
      rlog::Error("webm.Start", "Error while loading ssl certificates, reverting to http");
      tls = false;
      SetTLSFlag(false);
    } else {
      opts.cert_file = p.cert_path;
      opts.key_file = p.key_path;
    }
  }
  configs::SetBool("webm", "isSSL", tls);

  auto handler = http::Router::AsHandler(router);
  auto server = http::Server::Listen(opts, handler);
  if (!server) {
    std::puts("Error Starting web-based management service.");
    rlog::Trace(7, "webm.Start", "Error in starting web management server, {}", server.error());
    if (!TLSFlag()) {
      return utils::ReportFatal(&server.error(), "WebManager start", "Error in starting http server on port " + addr);
    }
    rlog::Trace(7, "webm.Start", "Starting web-based management service using http.");
    opts.cert_file.clear();
    opts.key_file.clear();
    server = http::Server::Listen(opts, handler);
    if (!server) {
      std::puts("Error Starting web-based management service.");
      rlog::Trace(7, "webm.Start", "Error in starting http/https web server, {}", server.error());
      return utils::ReportFatal(&server.error(), "WebManager start",
                                "Error in starting http/https server on port " + addr);
    }
  }
  std::fflush(stdout);
  s.server = std::move(*server);
  s.router = router;
  std::lock_guard lock(s.mu);
  s.addr = addr;
  s.have_router = true;
  s.port = s.server->Port();
  return base::Ok();
}

void Stop() {
  State& s = S();
  if (!on_restart_task) {
    // A restart in progress finishes first, and none begins until the next start.
    platform::chan::Task pending;
    {
      std::lock_guard lock(s.restart_mu);
      s.restart_blocked = true;
      pending = std::move(s.restart_task);
    }
    pending = platform::chan::Task();  // joins it: a restart ends by itself
  }
  StopServer();
  if (!on_restart_task) {
    // The routes and what their handlers hold (the data cache, the transform engine's input queue) go
    // with the server; the next Initialize hands them over again.
    std::shared_ptr<http::Runtime> runtime;
    std::shared_ptr<http::Router> router;
    std::vector<Registrar> registrars;
    {
      std::lock_guard life(s.life_mu);
      runtime = std::move(s.runtime);
      router = std::move(s.router);
      registrars = std::move(s.registrars);
      s.registrars.clear();
    }
    registrars.clear();
    router.reset();
    runtime.reset();  // the owner's copy (start-up's) is usually the last one
  }
}

std::shared_ptr<const Peers> CurrentPeers() {
  State& s = S();
  std::lock_guard lock(s.mu);
  return s.peers;
}

types::ServiceStatus GetStatus() {
  State& s = S();
  std::lock_guard lock(s.mu);
  types::ServiceStatus st;
  st.Name = "Web Management UI";
  st.Enabled = true;
  st.Health = "Healthy";
  st.Running = s.have_router && !s.stopped;
  st.Info = (s.tls ? "https://localhost" : "http://localhost") + s.addr;
  st.Details = {{"SSL", s.tls ? "Enabled" : "Disabled"}, {"Port", s.addr}};
  return st;
}

}  // namespace vaxo::webm
