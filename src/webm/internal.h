// Internal to the web server: the server state, the route builders and the handlers of the package's
// own routes. Its tests and start-up's route-table test include it; nothing else does.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/message.h"
#include "platform/http/router.h"
#include "utils/upload/upload.h"
#include "webm/webm.h"

namespace vaxo::webm {

namespace base = platform::base;
namespace http = platform::http;

// The folders and files that Initialize prepares and Start and the upload routes use. Guarded by the
// server's lock (Lock below).
struct Paths {
  std::string app_dir;    // the application folder
  std::string cert_dir;   // <app>/certificates/webm, or the application folder when it cannot be made
  std::string cert_path;  // the certificate file of the last TLS start (cert_dir/cert.pem before one)
  std::string key_path;
  std::string webapps_dir;
};

// A copy of the current paths.
Paths CurrentPaths();

// The TLS flag: read from isSSL by Initialize, set by the restart route, cleared when the certificate pair
// cannot be loaded.
bool TLSFlag();
void SetTLSFlag(bool on);

// Asks for a restart: once the current answers have been sent, Stop and then Start run on a task of
// their own. A restart asked for while one is pending is the same restart.
void ScheduleRestart();

// The port the server listens on, 0 when not serving.
uint16_t BoundPort();

// Every route of the server on `root`: the static routes, then the server's own REST routes, then those of
// `registrars` in order. When the static routes fail (no embedded index page) their error is returned and
// no REST route is registered.
base::Status configRoutes(http::Router& root, const std::vector<Registrar>& registrars);

// GET /static/*, /resources/* (behind `token`), /webapps/* and the single-page fallback GET /*.
// Fails when the embedded web UI has no index page.
base::Status configStaticRoutes(http::Router& root, const http::Middleware& token);

// Who may use a route (rights.cpp holds the one declaration).
enum class Access { kAnyone, kUser, kAdministrator };

// Who may use the route of `method` and `pattern` (as registered); `behind_token` tells whether a token
// check runs before its handler (routes without one are anyone's).
Access RouteAccess(std::string_view method, std::string_view pattern, bool behind_token);
// The word of the route table file: "open", "token" or "admin".
std::string_view AccessWord(Access a);
// Behind the token check: answers 403 {"message":"Access denied"} when the route is an administrator's
// and the caller's token does not carry the administrator role.
http::Middleware AdminOnly();

// ---- The package's own handlers ------------------------------------------------------------------------

http::Response isalive(http::Request& req);
http::Response rssFeed(http::Request& req);
http::Response shutdown(http::Request& req);
http::Response getWebmSSLCertificate(http::Request& req);
http::Response getWebmSSLKey(http::Request& req);
http::Response restartWebM(http::Request& req);
http::Response getWebMSSLInfo(http::Request& req);

// What the open routes ask of other packages, as Initialize was given it (empty slots before).
std::shared_ptr<const Peers> CurrentPeers();

// The news feed relay over `feeds`, each fetched with `fetch` (none: unreachable): the first feed that answers 2xx, as "application/xml" with its
// status; a feed that cannot be reached ends the search with "No Live Feed" and the status remembered so
// far (500 at first); after the last feed "No Live Feed" with the last non-2xx status (500 for none).
http::Response RelayFeed(const std::vector<std::string>& feeds, const decltype(Peers::fetch)& fetch);

// The news feeds that GET /rss relays, in order.
const std::vector<std::string>& NewsFeeds();

// The uploads' file writer and its file-name rule, shared with the collectors' TLS routes.
inline base::Result<std::string> createFile(const http::Request& req, const std::string& folder) {
  return utils::upload::CreateFile(req, folder);
}
using utils::upload::LastElement;

// Whether `cert` and `key` are PEM files holding a certificate and its private key.
base::Status CheckKeyPair(const std::string& cert, const std::string& key);

}  // namespace vaxo::webm
