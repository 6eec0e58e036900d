// The web server: the one HTTP or HTTPS listener through which browsers and REST clients reach the
// server. It serves the embedded web UI, the REST API of every subsystem (the routes that each package
// registers, listed by start-up), the files of the application folder (behind the token check) and of the
// web-app folder, and a few open routes.
//
// Settings (section "webm" of the settings store): "Port" the listening address (":9123",
// "127.0.0.1:9123"), "isSSL" whether to serve HTTPS, "SSLCert" and "SSLKey" the file names of the
// certificate and key inside the certificate folder <application folder>/certificates/webm. Web-app
// dashboards live in <application folder>/webapps.
//
// The start sequence calls Initialize once; the stop sequence calls Stop; the restart route
// (POST /v1/webm/restart) answers first and then stops and starts the server in place, for example to
// switch between HTTP and HTTPS. The listener cannot be opened: the program ends with status 1 (after one
// plain-HTTP retry when HTTPS was asked for), through its caller at start and through the exit hook after
// a restart. A certificate pair that cannot be loaded: the server runs over HTTP
// and stores isSSL false.
//
// Thread safety: every function may be called from any thread. Start and Stop are serialised; GetStatus
// never waits for them.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "types/service_status.h"

namespace vaxo::platform::http {
class RouteGroup;
class Router;
class Runtime;
}

namespace vaxo::webm {

// How a package hands the web server its routes: it mounts its open routes on `root` and those behind
// the token check on (or under) `v1`, the group "/v1", whose sub-groups carry the same check. Start-up
// lists one registrar per package (each package's RegisterRoutes); the web server runs them, in order, at
// each of its starts.
using Registrar = std::function<void(platform::http::Router& root, platform::http::RouteGroup& v1)>;

// A page fetched for the news feed relay: the peer's status and body.
struct FetchedPage {
  int status = 0;
  std::string body;
};

// What the web server's own open routes ask of other packages, handed over by start-up.
struct Peers {
  std::function<size_t()> users_count;  // "UsersCount" of /isalive; none: 0
  // A GET of a news feed's address; an error when the feed cannot be reached. None: no feed is reached.
  std::function<platform::base::Result<FetchedPage>(const std::string& url)> fetch;
};

// Prepares the certificate and web-app folders and the certificate settings, then calls Start. The
// server runs on `runtime`, the I/O threads and workers that start-up owns and shares with the other
// listeners (the web server keeps it until Stop). Besides its own routes it serves those of `registrars`
// (kept for every later start), and `peers` to its open routes. When the web-app folder cannot be created the server is not started
// (warnings are logged); the rest of the program runs on. Gives Start's failure.
platform::base::Status Initialize(std::shared_ptr<platform::http::Runtime> runtime = nullptr, std::vector<Registrar> registrars = {},
                Peers peers = {});

// Builds the routes and starts serving on the address of "Port". Returns once the listener is open.
// When no listener can be opened the failure is fatal: it is reported (utils::ReportFatal) and returned,
// and the caller ends the program with status 1. Without a runtime from Initialize (tests), a small one
// of its own is made.
platform::base::Status Start();

// Stops serving: requests in progress get up to 10 seconds to finish and send their answers, then every
// connection is closed. Waits for a restart in progress first, and lets go of the runtime. Safe to call
// when not started.
void Stop();

// The web server's row of the status listing: "Web Management UI", running or not, the address
// ("http://localhost:9123") and the details "SSL" and "Port".
types::ServiceStatus GetStatus();

}  // namespace vaxo::webm
