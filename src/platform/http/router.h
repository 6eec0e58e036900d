// The route table: which handler answers a request.
//
// Patterns are made of "/"-separated segments: a fixed text, ":name" (one segment, handed to the
// handler as the parameter `name`), or a final "*" (the rest of the path, possibly empty, as the
// parameter "*"). When several patterns match a path, a fixed segment wins over a parameter and a
// parameter over "*", segment by segment from the left, whatever the order of registration; among the
// patterns that match the path, the first in that order that has a handler for the method answers.
// A path that some pattern matches, but for other methods only, is answered 405
// {"message":"Method Not Allowed"} with an "Allow" header (after the middleware of a group whose prefix
// holds it, as for 404 below); a path that none matches 404
// {"message":"Not Found"}. A HEAD request without a HEAD route is answered by the GET route (the body
// is not sent).
//
// Middleware: Use() adds middleware that wraps every request, the 404 and 405 answers included
// (recovery, CORS, logging). A group has a prefix and middleware of its own, which wraps the routes
// added to it afterwards, and each route may carry more. A group with middleware also answers every
// other path under its prefix (and the prefix itself) 404 after its middleware, so a token check runs
// before "Not Found" is told.
//
//   auto router = std::make_shared<http::Router>();
//   router->Use(http::Recover(on_panic));
//   router->Use(http::Cors({}));
//   router->GET("/isalive", IsAlive);
//   auto v1 = router->Group("/v1", {TokenCheck});
//   v1.GET("/devices/:id", GetDevice);
//   v1.GET("/rlog/westore", ListStore, {http::Gzip({})});
//   server = http::Server::Listen(options, router->AsHandler());
//
// A route added with Inline runs on the I/O thread of a server that allows it
// (ServerOptions::inline_routes), with Request::on_io_thread set: its handler and every middleware
// around it (the router's too) must not block there, and answer ToWorkers() to run on a worker instead;
// the middleware then runs once more around the handler on the worker. Every other route, and the 404
// and 405 answers, run on a worker as always.
//
// Build the table first, then serve: adding routes is not synchronised with Serve. Once built, Serve
// may be called from any number of threads at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace vaxo::platform::http {

class Router;

// Routes added through a group get its prefix and middleware. A cheap handle: copy it freely while the
// router lives.
class RouteGroup {
 public:
  // Middleware for the routes added to this group from now on.
  void Use(Middleware mw);
  void Add(std::string_view method, std::string_view path, Handler handler, std::vector<Middleware> mw = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("GET", path, std::move(h), std::move(mw)); }
  void POST(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("POST", path, std::move(h), std::move(mw)); }
  void PUT(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("PUT", path, std::move(h), std::move(mw)); }
  void PATCH(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("PATCH", path, std::move(h), std::move(mw)); }
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("DELETE", path, std::move(h), std::move(mw)); }
  // A sub-group: prefix appended, this group's middleware first, then `mw`.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> mw = {});

  const std::string& Prefix() const { return prefix_; }

 private:
  friend class Router;
  RouteGroup(Router* router, std::string prefix, std::vector<Middleware> mw);
  void AddFallbacks();

  Router* router_;
  std::string prefix_;
  std::vector<Middleware> mw_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Middleware around every request (outermost first in the order added).
  void Use(Middleware mw);

  // Registers `handler` for `method` and `pattern`, wrapped by `mw` (outermost first). A second
  // registration of the same method and pattern replaces the first. "*" anywhere but last, or an empty
  // parameter name, is a programming error that stops the program.
  void Add(std::string_view method, std::string_view pattern, Handler handler, std::vector<Middleware> mw = {});
  void GET(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("GET", path, std::move(h), std::move(mw)); }
  void POST(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("POST", path, std::move(h), std::move(mw)); }
  void PUT(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("PUT", path, std::move(h), std::move(mw)); }
  void PATCH(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("PATCH", path, std::move(h), std::move(mw)); }
  void DELETE(std::string_view path, Handler h, std::vector<Middleware> mw = {}) { Add("DELETE", path, std::move(h), std::move(mw)); }
  // Add, for a handler cheap enough to run on the I/O thread first (see above).
  void Inline(std::string_view method, std::string_view pattern, Handler handler, std::vector<Middleware> mw = {});
  // The same handler for every method.
  void Any(std::string_view pattern, Handler handler, std::vector<Middleware> mw = {});

  // A group of routes under `prefix` ("/v1") with its own middleware.
  RouteGroup Group(std::string_view prefix, std::vector<Middleware> mw = {});

  // Answers `req`: sets req.params and req.route, runs the middleware and the handler. Exceptions of
  // handlers pass through unless a middleware (Recover) catches them; the server answers 500 then.
  // With req.on_io_thread set, only an Inline route runs; any other request is answered ToWorkers().
  Response Serve(Request& req) const;

  // A handler that serves through this router and keeps it alive.
  static Handler AsHandler(std::shared_ptr<const Router> router);

  // One registered route, as the table lists it.
  struct RouteInfo {
    std::string method;   // "GET", ...; "*" for a route of every method (Any)
    std::string pattern;  // as registered, group prefix included ("/v1/device/:deviceId")
    // Middleware of the route's own or of the group it was added through runs before the handler
    // (middleware of the whole router, added with Use, does not count).
    bool wrapped = false;
    bool operator==(const RouteInfo&) const = default;
  };
  // Every route registered so far, sorted by pattern and method; the catch-all answers that groups with
  // middleware add under their prefix are not listed.
  std::vector<RouteInfo> Routes() const;

 private:
  friend class RouteGroup;
  struct Node;
  struct Match;
  void Insert(std::string_view method, std::string_view pattern, Handler handler, bool fallback,
              bool wrapped = false, std::vector<Middleware> fallback_mw = {}, bool on_io = false);
  bool Find(const Node& node, const std::vector<std::string>& segs, size_t i, std::string_view raw_rest_path,
            const std::vector<size_t>& offsets, std::string_view method, Match* m, Match* path_only) const;

  std::unique_ptr<Node> root_;
  std::vector<Middleware> mw_;
};

}  // namespace vaxo::platform::http
