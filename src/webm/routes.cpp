// The route table: the web server's own routes, then the routes of every package that start-up handed
// over, in the order given.

#include <string>
#include <vector>

#include "jwtutils/jwtutils.h"
#include "jwtutils/middleware.h"
#include "webm/internal.h"

namespace vaxo::webm {

namespace {

// The web server's own routes: TLS settings, liveness, news feed, shutdown.
void RegisterOwnRoutes(http::Router& root, http::RouteGroup& v1) {
  root.GET("/isalive", isalive);
  root.GET("/rss", rssFeed);
  v1.GET("/isalive", isalive);
  v1.POST("/shutdown", shutdown);
  v1.POST("/webm/cert", getWebmSSLCertificate);
  v1.POST("/webm/key", getWebmSSLKey);
  v1.POST("/webm/restart", restartWebM);
  v1.GET("/webm/sslinfo", getWebMSSLInfo);
}

}  // namespace

base::Status configRoutes(http::Router& root, const std::vector<Registrar>& registrars) {
  // The token check of the "/v1" group, of its sub-groups and of /resources/*, under the process's key.
  http::Middleware token = jwtutils::JWTWithConfig({.SigningKey = jwtutils::Default().SigningKey()});
  if (auto st = configStaticRoutes(root, token); !st) return st;

  // Sub-groups that packages make of "/v1" inherit its token check and the administrators' routes;
  // each request is checked once.
  http::RouteGroup v1 = root.Group("/v1", {token, AdminOnly()});
  RegisterOwnRoutes(root, v1);
  for (const Registrar& r : registrars) r(root, v1);
  return base::Ok();
}

}  // namespace vaxo::webm
