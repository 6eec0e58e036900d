// The routes of the route table whose subsystem is not part of the server yet. Each is registered in its
// group with its middleware and answers 501 naming its route, so that the table, the token check and the
// precedence of patterns already hold. When a subsystem joins the server, its rows move from here to a
// registration of its handlers in routes.cpp (the comment on each row names the handler).

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

#include "platform/http/middleware.h"
#include "webm/internal.h"

namespace vaxo::webm {

namespace {

enum Access : uint8_t {
  kOpen,       // the root router, no token
  kToken,      // the token group /v1
  kInspector,  // its sub-group /v1/datainspector
};

struct PendingRoute {
  std::string_view method;
  std::string_view path;  // the whole path, group prefix included
  Access access;
  bool gzip = false;
};

// A list, not an array: it may be empty once every subsystem has joined.
constexpr std::initializer_list<PendingRoute> kPendingRoutes = {
    // Data inspector

    // Rules

    // Data submission for rules

    // Collectors

    // Field-bus diagnostics and timestamp formats

    // Plug-in commands and ping monitor

    // Simulator and profile packages
};

}  // namespace

void RegisterPendingRoutes(Groups& g) {
  for (const PendingRoute& r : kPendingRoutes) {
    std::vector<http::Middleware> mw;
    if (r.gzip) mw.push_back(http::Gzip({.level = 5}));
    http::Handler h = NotImplemented(r.method, r.path);
    http::RouteGroup* group = nullptr;
    switch (r.access) {
      case kOpen:
        g.root.Add(r.method, r.path, std::move(h), std::move(mw));
        continue;
      case kToken:
        group = &g.v1;
        break;
      case kInspector:
        group = &g.inspector;
        break;
    }
    group->Add(r.method, r.path.substr(group->Prefix().size()), std::move(h), std::move(mw));
  }
}

}  // namespace vaxo::webm
