/*
 * Checks SendRequest end to end against a real HTTP server on the loopback address. Each test
 * starts its own EchoServer, sends through SendRequest and then compares two sides: the returned
 * response or error, and the request as the server recorded it. The recorded request is only
 * replaced by a later call to /echo, so a test must read last() before it sends again. Refused
 * calls are checked by the server's request count instead, as there is no recorded request to look
 * at.
 */
#include "httpclient/httpclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/http/bind.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace vaxo::httpclient {
namespace {

namespace http = platform::http;
using base::Value;
using base::ValueMap;

// A loopback server that echoes what it received: method, query, content type and body.
class EchoServer {
 public:
  // Both handlers capture this, so the object has to stay at its address for as long as the server
  // runs. Port 0 lets the system pick a free port, which keeps servers that run at the same time
  // from colliding.
  EchoServer() {
    auto router = std::make_shared<http::Router>();
    auto echo = [this](http::Request& req) {
      ++requests_;
      std::lock_guard lock(mu_);
      // The request is stored before the answer is returned, so last() already holds it when
      // SendRequest comes back.
      last_ = req;
      return http::Text(200, req.method + " " + req.raw_query);
    };
    for (const char* m : {"GET", "POST", "PUT"}) router->Add(m, "/echo", echo);
    router->GET("/missing", [this](http::Request&) {
      ++requests_;
      return http::Text(404, "gone");
    });
    http::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    auto s = http::Server::Listen(opts, http::Router::AsHandler(router));
    EXPECT_TRUE(s.has_value()) << s.error().Text();
    server_ = std::move(*s);
  }
  // Stopping here, in the destructor body, comes before any member is destroyed. Members go in
  // reverse order, so without it mu_ and last_ would be gone while server_ could still run a
  // handler that uses them.
  ~EchoServer() { (void)server_->Stop(base::Duration::Seconds(2)); }

  // The port is known only once the server listens, so it is asked for here and not fixed in the
  // tests.
  std::string URL(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", server_->Port(), path); }
  int requests() const { return requests_.load(); }
  // Returns a copy made under the lock, so the caller can examine it while the handler is free to
  // write last_ again.
  http::Request last() {
    std::lock_guard lock(mu_);
    return last_;
  }

 private:
  std::unique_ptr<http::Server> server_;
  std::atomic<int> requests_{0};
  std::mutex mu_;
  http::Request last_;
};

TEST(SendRequestTest, OptionsShapeTheRequest) {
  EchoServer srv;
  struct Case {
    const char* name;
    const char* method;
    std::vector<ValueMap> options;
    // The raw query, still encoded: a space arrives as "+", and the degree sign as its two UTF-8
    // bytes, %C2%B0. The GET case gives b before a but expects a first.
    std::string query;
    std::string content_type;
    std::string body;
  } cases[] = {
      {"plain GET", "GET", {}, "", "", ""},
      {"param goes into the query of a GET", "GET", {{{"param", ValueMap{{"b", "x y"}, {"a", 1.5}}}}}, "a=1.5&b=x+y", "", ""},
      {"param is a form body for POST", "POST", {{{"param", ValueMap{{"k", "a&b"}}}}}, "",
       "application/x-www-form-urlencoded; charset=UTF-8", "k=a%26b"},
      {"queryparams for every method", "PUT", {{{"queryparams", ValueMap{{"q", "°C"}}}}}, "q=%C2%B0C", "", ""},
      {"json body", "POST", {{{"json", ValueMap{{"n", 1000000}, {"s", "<a>"}}}}}, "",
       "application/json; charset=UTF-8", R"({"n":1000000,"s":"\u003ca\u003e"})"},
      {"options add up", "PUT", {{{"json", true}}, {{"queryparams", ValueMap{{"z", 0}}}}}, "z=0",
       "application/json; charset=UTF-8", "true"},
  };
  for (const auto& c : cases) {
    auto r = SendRequest(srv.URL("/echo"), c.method, {}, c.options);
    // Ends the test on a failure, because the lines below read the response through r.
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->StatusCode, 200) << c.name;
    http::Request got = srv.last();
    EXPECT_EQ(got.method, c.method) << c.name;
    EXPECT_EQ(got.raw_query, c.query) << c.name;
    EXPECT_EQ(std::string(got.Header("Content-Type")), c.content_type) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
  }
}

TEST(SendRequestTest, QueryIsAddedToTheURLsOwn) {
  EchoServer srv;
  auto r = SendRequest(srv.URL("/echo?x=1"), "GET", {{"X-Test", "yes"}}, {{{"queryparams", ValueMap{{"y", "2"}}}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  // The echo answers with the method and raw query, so this shows x=1 kept in front and y=2 joined
  // to it with "&".
  EXPECT_EQ(r->Body, "GET x=1&y=2");
  EXPECT_EQ(srv.last().Header("X-Test"), "yes");
}

TEST(SendRequestTest, MultipartCarriesOneFilePart) {
  EchoServer srv;
  auto r = SendRequest(srv.URL("/echo"), "POST", {}, {{{"multipart", "line one\nline two"}}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  http::Request got = srv.last();
  // The part has a file name, empty, so servers read it as a plain field.
  EXPECT_NE(got.body.find("Content-Disposition: form-data; name=\"thread_input\"; filename=\"\"\r\n"
                          "Content-Type: application/octet-stream\r\n"),
            std::string::npos)
      << got.body;
  // The raw body is checked first, then read back with the platform's own parser to show that the
  // line break inside the value survives.
  auto form = http::ParseMultipart(got);
  ASSERT_TRUE(form.has_value()) << form.error().Text();
  const std::string* value = http::FindParam(form->values, "thread_input");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(*value, "line one\nline two");
}

TEST(SendRequestTest, RefusalsSendNothing) {
  EchoServer srv;
  struct Case {
    const char* method;
    std::map<std::string, std::string> headers;
    std::vector<ValueMap> options;
    // The exact error text. Methods are matched by case, so "get" is refused like DELETE, and a
    // bad header is reported by its name without its value.
    std::string want;
  } cases[] = {
      {"GET", {}, {{{"param", "a=b"}}}, "Invalid request data provided"},
      {"POST", {}, {{{"queryparams", Value::NewList()}}}, "Invalid request data provided"},
      {"PUT", {}, {{{"multipart", 5}}}, "Invalid request data provided"},
      {"get", {}, {}, R"(unsupported request method "get")"},
      {"DELETE", {}, {}, R"(unsupported request method "DELETE")"},
      {"GET", {{"X-A", "v\r\nInjected: 1"}}, {}, R"(invalid request header "X-A")"},
  };
  for (const auto& c : cases) {
    auto r = SendRequest(srv.URL("/echo"), c.method, c.headers, c.options);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  // One count for the whole table: a single case that reached the server would make it nonzero.
  EXPECT_EQ(srv.requests(), 0);
}

TEST(SendRequestTest, ErrorStatusIsAnAnswerButNoConnectionIsAnError) {
  EchoServer srv;
  auto r = SendRequest(srv.URL("/missing"), "GET", {}, {});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(r->StatusCode, 404);
  EXPECT_EQ(r->Body, "gone");

  // A port nobody listens on: take one from a server that has stopped.
  std::string url;
  {
    // The block's end destroys this server and closes its port, so the URL has to be built inside
    // the block while Port() can still be asked.
    EchoServer gone;
    url = gone.URL("/echo");
  }
  auto refused = SendRequest(url, "GET", {}, {});
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared, since the rest describes the connection failure in words that can
  // differ between systems.
  EXPECT_TRUE(refused.error().Text().starts_with("GET \"" + url + "\": ")) << refused.error().Text();
}

}  // namespace
}  // namespace vaxo::httpclient
