/*
 * Keeps routes in a tree with one level per path segment and answers requests from it. Insert
 * walks or creates the nodes of a pattern; Serve splits and decodes the path, lets Find search the
 * tree, and then runs the handler or answers 404 or 405. Route and group middleware is wrapped
 * around a handler when it is added, the router's own middleware when it is first served.
 * Registration changes the tree without a lock, so it must be finished before requests are served.
 */
#include "platform/http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <tuple>

namespace vaxo::platform::http {
namespace {

constexpr std::string_view kAnyMethod = "*";

// A bad pattern ends the process at registration. The length is passed to the format because a
// string_view need not end in a zero byte.
[[noreturn]] void BadPattern(std::string_view pattern, const char* why) {
  std::fprintf(stderr, "http: route pattern %.*s: %s\n", static_cast<int>(pattern.size()), pattern.data(), why);
  std::abort();
}

// Splits "/a/b" into {"a", "b"} and records where each segment starts in the text.
std::vector<std::string_view> Split(std::string_view path, std::vector<size_t>* offsets) {
  std::vector<std::string_view> segs;
  // The result is never empty: "/" gives {""} and "/a/" gives {"a", ""}, so a trailing slash makes
  // a different path.
  size_t pos = path.starts_with('/') ? 1 : 0;
  for (;;) {
    size_t slash = path.find('/', pos);
    if (offsets != nullptr) offsets->push_back(pos);
    segs.push_back(path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return segs;
}

// Wraps from the last to the first, so the first middleware is outermost: {a, b} around h gives
// a(b(h)), and a sees the request first and the response last.
Handler Wrap(Handler h, const std::vector<Middleware>& mw) {
  for (auto it = mw.rbegin(); it != mw.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

Response NotFound(Request&) { return StatusError(404); }

}  // namespace

// One position in the tree. A node without routes is only a step on the way to longer patterns.
struct Router::Node {
  struct Route {
    Handler handler;
    std::vector<std::string> param_names;  // one per ":name" and "*" of the pattern, in order
    std::string pattern;
    bool fallback = false;
    bool wrapped = false;        // the route has middleware of its own or of its group
    std::vector<Middleware> mw;  // a fallback's group middleware, which also wraps a 405 under it
    bool on_io = false;          // added with Inline: may run on the I/O thread
    // The handler inside the router's middleware, made by the first request that needs it.
    struct Full {
      std::once_flag once;
      Handler handler;
    };
    // Held by pointer because a once_flag can be neither copied nor moved, while a Route is moved
    // into the map.
    std::shared_ptr<Full> full = std::make_shared<Full>();
  };
  std::map<std::string, std::unique_ptr<Node>, std::less<>> fixed;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> wildcard;
  std::map<std::string, Route, std::less<>> routes;  // by method; kAnyMethod for every method

  // An exact method wins, then GET stands in for HEAD, then the entry for every method. A HEAD
  // request thus prefers a GET route to an Any route on the same node.
  const Route* ForMethod(std::string_view method) const {
    auto it = routes.find(method);
    if (it == routes.end() && method == "HEAD") it = routes.find(std::string_view("GET"));
    if (it == routes.end()) it = routes.find(kAnyMethod);
    return it == routes.end() ? nullptr : &it->second;
  }
};

// What Find has gathered so far; `values` grows and shrinks as the search goes down and backs out.
struct Router::Match {
  const Node* node = nullptr;
  const Node::Route* route = nullptr;
  std::vector<std::string> values;
};

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

void Router::Use(Middleware mw) {
  mw_.push_back(std::move(mw));
  // Handlers wrapped before this middleware came must be wrapped again.
  std::vector<Node*> todo{root_.get()};
  while (!todo.empty()) {
    Node* n = todo.back();
    todo.pop_back();
    // A used once_flag cannot be reset, so each route gets a fresh one.
    for (auto& [method, route] : n->routes) route.full = std::make_shared<Node::Route::Full>();
    for (auto& [seg, child] : n->fixed) todo.push_back(child.get());
    if (n->param) todo.push_back(n->param.get());
    if (n->wildcard) todo.push_back(n->wildcard.get());
  }
}

// Wraps the route's own middleware now; the router's is left to Serve, so a later Use still
// reaches this route.
void Router::Add(std::string_view method, std::string_view pattern, Handler handler, std::vector<Middleware> mw) {
  const bool wrapped = !mw.empty();
  Insert(method, pattern, Wrap(std::move(handler), mw), false, wrapped);
}

void Router::Inline(std::string_view method, std::string_view pattern, Handler handler, std::vector<Middleware> mw) {
  const bool wrapped = !mw.empty();
  Insert(method, pattern, Wrap(std::move(handler), mw), false, wrapped, {}, true);
}

void Router::Any(std::string_view pattern, Handler handler, std::vector<Middleware> mw) {
  const bool wrapped = !mw.empty();
  Insert(kAnyMethod, pattern, Wrap(std::move(handler), mw), false, wrapped);
}

// Parameter names stay with the route and not the node, so "/d/:id" and "/d/:name/x" can share one
// node. Adding the same method and pattern shape again replaces the earlier route.
void Router::Insert(std::string_view method, std::string_view pattern, Handler handler, bool fallback,
                    bool wrapped, std::vector<Middleware> fallback_mw, bool on_io) {
  if (!pattern.starts_with('/')) BadPattern(pattern, "must begin with /");
  Node* node = root_.get();
  std::vector<std::string> names;
  auto segs = Split(pattern, nullptr);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view s = segs[i];
    if (s == "*") {
      if (i + 1 != segs.size()) BadPattern(pattern, "* must be the last segment");
      if (!node->wildcard) node->wildcard = std::make_unique<Node>();
      node = node->wildcard.get();
      names.emplace_back("*");
    } else if (s.starts_with(':')) {
      if (s.size() == 1) BadPattern(pattern, "parameter without a name");
      if (!node->param) node->param = std::make_unique<Node>();
      node = node->param.get();
      names.emplace_back(s.substr(1));
    } else {
      auto it = node->fixed.find(s);
      if (it == node->fixed.end()) it = node->fixed.emplace(std::string(s), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  auto existing = node->routes.find(method);
  // A group's catch-all never displaces a real route, whichever came first, but a real route does
  // replace a catch-all.
  if (fallback && existing != node->routes.end() && !existing->second.fallback) return;
  node->routes[std::string(method)] =
      Node::Route{std::move(handler), std::move(names), std::string(pattern), fallback, wrapped,
                  std::move(fallback_mw), on_io};
}

std::vector<Router::RouteInfo> Router::Routes() const {
  std::vector<RouteInfo> out;
  std::vector<const Node*> todo{root_.get()};
  while (!todo.empty()) {
    const Node* n = todo.back();
    todo.pop_back();
    for (const auto& [method, route] : n->routes) {
      if (!route.fallback) out.push_back({method, route.pattern, route.wrapped});
    }
    for (const auto& [seg, child] : n->fixed) todo.push_back(child.get());
    if (n->param) todo.push_back(n->param.get());
    if (n->wildcard) todo.push_back(n->wildcard.get());
  }
  // The walk follows the tree and not the order of registration; sorting by pattern, then method,
  // gives a stable list.
  std::sort(out.begin(), out.end(), [](const RouteInfo& a, const RouteInfo& b) {
    return std::tie(a.pattern, a.method) < std::tie(b.pattern, b.method);
  });
  return out;
}

// Tries fixed text, then a parameter, then the wildcard, and backs out when a branch has no route
// for the method. With GET "/d/new" and POST "/d/:id", a POST to "/d/new" first records the fixed
// node in path_only, then matches the parameter with "new".
bool Router::Find(const Node& node, const std::vector<std::string>& segs, size_t i, std::string_view path,
                  const std::vector<size_t>& offsets, std::string_view method, Match* m, Match* path_only) const {
  if (i == segs.size()) {
    if (node.routes.empty()) return false;
    if (const Node::Route* r = node.ForMethod(method)) {
      m->node = &node;
      m->route = r;
      return true;
    }
    // Keeps the first node that had the path but not the method, which is the most specific one,
    // for the Allow list.
    if (path_only->node == nullptr) {
      path_only->node = &node;
      path_only->values = m->values;
    }
    return false;
  }
  if (auto it = node.fixed.find(segs[i]); it != node.fixed.end()) {
    if (Find(*it->second, segs, i + 1, path, offsets, method, m, path_only)) return true;
  }
  // An empty segment is no parameter value: "/d/" does not match "/d/:id".
  if (node.param && !segs[i].empty()) {
    m->values.push_back(segs[i]);
    if (Find(*node.param, segs, i + 1, path, offsets, method, m, path_only)) return true;
    m->values.pop_back();
  }
  if (node.wildcard && !node.wildcard->routes.empty()) {
    m->values.emplace_back(path.substr(offsets[i]));
    if (const Node::Route* r = node.wildcard->ForMethod(method)) {
      m->node = node.wildcard.get();
      m->route = r;
      return true;
    }
    if (path_only->node == nullptr) {
      path_only->node = node.wildcard.get();
      path_only->values = m->values;
    }
    m->values.pop_back();
  }
  return false;
}

Response Router::Serve(Request& req) const {
  std::vector<size_t> offsets;
  auto raw = Split(req.path, &offsets);
  std::vector<std::string> segs;
  segs.reserve(raw.size());
  // Decoding comes after splitting, so an escaped slash stays inside its segment. A segment that
  // cannot be decoded is matched as it was sent.
  for (std::string_view s : raw) {
    auto decoded = PathUnescape(s);
    segs.push_back(decoded ? std::move(*decoded) : std::string(s));
  }

  Match m, path_only;
  Handler h;
  bool found = Find(*root_, segs, 0, req.path, offsets, req.method, &m, &path_only);
  // A group's catch-all answers 404 only for paths that no route has: a path that exists under other
  // methods is answered 405, after the group's middleware (the token check) all the same.
  std::vector<Middleware> group_mw;
  if (found && m.route->fallback && path_only.node != nullptr) {
    found = false;
    group_mw = m.route->mw;
  }
  // Leaves before any middleware or handler has run. Answers of 404 and 405 go to the workers too,
  // since their middleware is not marked for the I/O thread.
  if (req.on_io_thread && !(found && m.route->on_io)) return ToWorkers();
  if (found) {
    req.route = m.route->pattern;
    req.params.clear();
    for (size_t i = 0; i < m.route->param_names.size() && i < m.values.size(); ++i) {
      req.params.emplace_back(m.route->param_names[i], std::move(m.values[i]));
    }
    Node::Route::Full& full = *m.route->full;
    // Requests may arrive here together; call_once lets one build the chain while the others wait
    // for it.
    std::call_once(full.once, [&] { full.handler = Wrap(m.route->handler, mw_); });
    return full.handler(req);
  } else if (path_only.node != nullptr) {
    std::string allow;
    // This node had no match for the method, so it holds no entry for every method and "*" cannot
    // end up in the Allow list.
    for (const auto& [method, route] : path_only.node->routes) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    h = Wrap(
        [allow](Request&) {
          Response r = StatusError(405);
          r.headers.Set("Allow", allow);
          return r;
        },
        group_mw);
  } else {
    h = NotFound;
  }
  // The router's middleware runs for 404 and 405 as well, so logging and CORS headers cover them.
  return Wrap(std::move(h), mw_)(req);
}

Handler Router::AsHandler(std::shared_ptr<const Router> router) {
  // The captured pointer keeps the router alive as long as the handler exists.
  return [router = std::move(router)](Request& req) { return router->Serve(req); };
}

RouteGroup Router::Group(std::string_view prefix, std::vector<Middleware> mw) {
  RouteGroup g(this, std::string(prefix), std::move(mw));
  g.AddFallbacks();
  return g;
}

// Trailing slashes go, so that "/api/" joined with "/x" gives "/api/x". The router is held by
// plain pointer and must outlive the group.
RouteGroup::RouteGroup(Router* router, std::string prefix, std::vector<Middleware> mw)
    : router_(router), prefix_(std::move(prefix)), mw_(std::move(mw)) {
  while (prefix_.ends_with('/')) prefix_.pop_back();
}

void RouteGroup::AddFallbacks() {
  if (mw_.empty()) return;
  Handler h = Wrap(NotFound, mw_);
  if (!prefix_.empty()) router_->Insert(kAnyMethod, prefix_, h, true, false, mw_);
  router_->Insert(kAnyMethod, prefix_ + "/*", h, true, false, mw_);
}

// Reaches only routes and subgroups added afterwards, as earlier ones were wrapped with the old
// list. The catch-alls are inserted again to take the new list.
void RouteGroup::Use(Middleware mw) {
  mw_.push_back(std::move(mw));
  AddFallbacks();
}

void RouteGroup::Add(std::string_view method, std::string_view path, Handler handler, std::vector<Middleware> mw) {
  const bool wrapped = !mw.empty() || !mw_.empty();
  // The group's middleware goes outside the route's own, so a group check runs first.
  router_->Insert(method, prefix_ + std::string(path), Wrap(Wrap(std::move(handler), mw), mw_), false, wrapped);
}

RouteGroup RouteGroup::Group(std::string_view prefix, std::vector<Middleware> mw) {
  // The subgroup works on a copy with the parent's middleware in front; a later Use on the parent
  // does not reach it.
  std::vector<Middleware> all = mw_;
  all.insert(all.end(), mw.begin(), mw.end());
  RouteGroup g(router_, prefix_ + std::string(prefix), std::move(all));
  g.AddFallbacks();
  return g;
}

}  // namespace vaxo::platform::http
