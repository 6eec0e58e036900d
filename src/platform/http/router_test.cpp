#include "platform/http/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vaxo::platform::http {
namespace {

// A handler that answers with its own name and the parameters it received.
Handler Named(std::string name) {
  return [name](Request& req) {
    std::string out = name;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    return Text(200, out);
  };
}

Response Call(const Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  return r.Serve(req);
}

// Routes registered with the broader patterns first, so that order cannot be what decides.
std::shared_ptr<Router> Table() {
  auto r = std::make_shared<Router>();
  r->GET("/*", Named("spa"));
  r->GET("/v1/:type/dashboard/:id", Named("typed-dashboard"));
  r->GET("/v1/device/:deviceId", Named("device"));
  r->PUT("/v1/device/:deviceId", Named("save-device"));
  r->GET("/v1/device/dashboard", Named("device-dashboard"));
  r->PUT("/v1/device/dashboard", Named("save-device-dashboard"));
  r->GET("/v1/datacollector/:id", Named("collector"));
  r->GET("/v1/datacollector/types", Named("collector-types"));
  r->GET("/v1/profiles/:name", Named("profile"));
  r->GET("/v1/profiles/onboarding", Named("setup-state"));
  r->GET("/static/*", Named("static"));
  r->POST("/v1/query", Named("query"));
  r->GET("/v1/rules/trigger/:trigger/action", Named("trigger-actions"));
  r->GET("/v1/rules/trigger/:id", Named("trigger"));
  return r;
}

TEST(Router, PrecedenceIsFixedThenParamThenWildcard) {
  auto r = Table();
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/datacollector/types", 200, "collector-types"},
      {"GET", "/v1/datacollector/c1", 200, "collector id=c1"},
      {"GET", "/v1/profiles/onboarding", 200, "setup-state"},
      {"GET", "/v1/profiles/p%20x", 200, "profile name=p x"},
      {"GET", "/v1/device/dashboard", 200, "device-dashboard"},
      {"PUT", "/v1/device/dashboard", 200, "save-device-dashboard"},
      {"GET", "/v1/device/d7", 200, "device deviceId=d7"},
      // One more segment is needed for the typed dashboard.
      {"GET", "/v1/user/dashboard/9", 200, "typed-dashboard type=user id=9"},
      {"GET", "/v1/rules/trigger/t1/action", 200, "trigger-actions trigger=t1"},
      {"GET", "/v1/rules/trigger/t1", 200, "trigger id=t1"},
      // A parameter never matches an empty segment; the wildcard takes the rest, still escaped.
      {"GET", "/v1/device/", 200, "spa *=v1/device/"},
      {"GET", "/static/js/app%2ejs", 200, "static *=js/app%2ejs"},
      {"GET", "/", 200, "spa *="},
      {"GET", "/some/page", 200, "spa *=some/page"},
      // HEAD falls back to GET.
      {"HEAD", "/v1/device/d7", 200, "device deviceId=d7"},
  };
  for (const auto& c : cases) {
    Response res = Call(*r, c.method, c.path);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
  }
}

TEST(Router, MethodNotAllowedAndNotFound) {
  auto r = std::make_shared<Router>();
  r->POST("/v1/query", Named("query"));
  r->GET("/v1/device/:id", Named("device"));
  r->PUT("/v1/device/:id", Named("save"));

  Response res = Call(*r, "GET", "/v1/query");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, R"({"message":"Method Not Allowed"})");
  EXPECT_EQ(res.headers.Get("Allow"), "POST");

  res = Call(*r, "DELETE", "/v1/device/1");
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.headers.Get("Allow"), "GET, PUT");

  res = Call(*r, "GET", "/nothing/here");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"message":"Not Found"})");
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/json; charset=UTF-8");
}

// A middleware that refuses requests without the header "X-Token", like a token check.
Middleware Guard(std::vector<std::string>* seen) {
  return [seen](Handler next) -> Handler {
    return [seen, next](Request& req) {
      seen->push_back(req.path);
      if (req.Header("X-Token").empty()) return ErrorJSON(400, "missing or malformed jwt");
      return next(req);
    };
  };
}

TEST(Router, GroupMiddlewareRunsBeforeNotFoundUnderItsPrefix) {
  std::vector<std::string> seen;
  auto r = std::make_shared<Router>();
  r->GET("/*", Named("spa"));
  r->GET("/v1/metrics", Named("open-metrics"));  // the root router's routes under /v1 stay open
  auto v1 = r->Group("/v1", {Guard(&seen)});
  v1.GET("/devices", Named("devices"));
  auto users = v1.Group("/users");
  users.GET("/get/:id", Named("user"));

  struct Case {
    const char* method;
    const char* path;
    bool token;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/v1/metrics", false, 200, "open-metrics"},
      {"GET", "/v1/devices", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/v1/devices", true, 200, "devices"},
      {"GET", "/v1/users/get/u1", true, 200, "user id=u1"},
      {"GET", "/v1/users/get/u1", false, 400, R"({"message":"missing or malformed jwt"})"},
      // Unknown paths under the group: the check first, then 404, for every method.
      {"GET", "/v1/nothing", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/v1/nothing", true, 404, R"({"message":"Not Found"})"},
      // A path that exists under another method: the check first, then 405 with the methods it has.
      {"POST", "/v1/devices", true, 405, R"({"message":"Method Not Allowed"})"},
      {"DELETE", "/v1/devices", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"PUT", "/v1/users/get/u1", true, 405, R"({"message":"Method Not Allowed"})"},
      {"GET", "/v1", true, 404, R"({"message":"Not Found"})"},
      {"DELETE", "/v1/users", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/v1/users/other", false, 400, R"({"message":"missing or malformed jwt"})"},
      // Outside the group the single-page fallback answers.
      {"GET", "/v1x/page", false, 200, "spa *=v1x/page"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    if (c.token) req.headers.Set("X-Token", "t");
    Response res = r->Serve(req);
    EXPECT_EQ(res.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    if (c.status == 405) {
      EXPECT_EQ(res.headers.Get("Allow"), "GET") << c.method << " " << c.path;
    }
  }
}

// The table lists what was registered, once per method, marks the routes behind middleware of their own
// or of their group, and leaves out the not-found answers that such a group adds under its prefix.
TEST(Router, RoutesListsTheTableAndWhatIsWrapped) {
  std::vector<std::string> seen;
  auto r = std::make_shared<Router>();
  r->GET("/*", Named("spa"));
  r->POST("/v1/data", Named("open-data"));
  auto v1 = r->Group("/v1", {Guard(&seen)});
  v1.GET("/device/:deviceId", Named("device"));
  v1.PUT("/device/:deviceId", Named("save-device"));
  v1.Group("/users").DELETE("/delete/:id", Named("delete-user"));
  r->Group("/plain").GET("/x", Named("plain"));  // a group without middleware wraps nothing
  r->GET("/resources/*", Named("files"), {Guard(&seen)});
  r->Use(Guard(&seen));  // the router's own middleware wraps every route alike

  using RI = Router::RouteInfo;
  std::vector<RI> want = {
      {"GET", "/*", false},
      {"GET", "/plain/x", false},
      {"GET", "/resources/*", true},
      {"POST", "/v1/data", false},
      {"GET", "/v1/device/:deviceId", true},
      {"PUT", "/v1/device/:deviceId", true},
      {"DELETE", "/v1/users/delete/:id", true},
  };
  EXPECT_EQ(r->Routes(), want);
}

TEST(Router, MiddlewareOrderAndRouteMiddleware) {
  std::string trace;
  auto mark = [&trace](std::string name) -> Middleware {
    return [&trace, name](Handler next) -> Handler {
      return [&trace, name, next](Request& req) {
        trace += name + ">";
        return next(req);
      };
    };
  };
  auto r = std::make_shared<Router>();
  r->Use(mark("root1"));
  r->Use(mark("root2"));
  auto g = r->Group("/g", {mark("group")});
  g.GET("/x", [&trace](Request&) {
    trace += "handler";
    return NoContent();
  }, {mark("route")});

  Call(*r, "GET", "/g/x");
  EXPECT_EQ(trace, "root1>root2>group>route>handler");
  // Root middleware also wraps answers for unmatched paths.
  trace.clear();
  EXPECT_EQ(Call(*r, "GET", "/none").status, 404);
  EXPECT_EQ(trace, "root1>root2>");
}

TEST(Router, LaterRegistrationReplacesSameRoute) {
  auto r = std::make_shared<Router>();
  r->GET("/a/:x", Named("first"));
  r->GET("/a/:y", Named("second"));
  EXPECT_EQ(Call(*r, "GET", "/a/1").body, "second y=1");
}

// On the I/O thread only an Inline route runs, inside the router's middleware; everything else (other
// routes, other methods of an Inline path, 404, 405) is handed to a worker before any middleware or
// handler runs. Off the I/O thread an Inline route is an ordinary one.
TEST(Router, OnTheIOThreadOnlyInlineRoutesRun) {
  Router r;
  std::vector<std::string> ran;
  r.Use([&](Handler next) -> Handler {
    return [&ran, next](Request& req) {
      ran.push_back("mw " + req.path);
      return next(req);
    };
  });
  r.Inline("POST", "/v1/data/:node", Named("write"));
  r.GET("/v1/data/:node", Named("read"));
  auto guarded = r.Group("/v2", {[&](Handler next) -> Handler {
                            return [&ran, next](Request& req) {
                              ran.push_back("token " + req.path);
                              return next(req);
                            };
                          }});
  guarded.GET("/x", Named("x"));

  struct Case {
    const char* method;
    const char* path;
    bool to_workers;
    const char* body;
  } cases[] = {
      {"POST", "/v1/data/n1", false, "write node=n1"},
      {"GET", "/v1/data/n1", true, ""},
      {"PUT", "/v1/data/n1", true, ""},  // 405 on a worker
      {"GET", "/nowhere", true, ""},     // 404 on a worker
      {"GET", "/v2/y", true, ""},        // the group's 404 after its token check, on a worker
  };
  for (const auto& c : cases) {
    ran.clear();
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.on_io_thread = true;
    Response res = r.Serve(req);
    EXPECT_EQ(res.to_workers, c.to_workers) << c.method << " " << c.path;
    EXPECT_EQ(res.body, c.body) << c.method << " " << c.path;
    if (c.to_workers) {
      EXPECT_TRUE(ran.empty()) << c.method << " " << c.path << ": " << ran.front();
    } else {
      EXPECT_EQ(ran, std::vector<std::string>{"mw " + std::string(c.path)});
    }
  }
  Response off = Call(r, "POST", "/v1/data/n2");
  EXPECT_FALSE(off.to_workers);
  EXPECT_EQ(off.body, "write node=n2");
}

}  // namespace
}  // namespace vaxo::platform::http
