/*
 * Runs the middleware through a real Router without a network: CallWithHeaders builds a Request,
 * passes it to Serve and hands back the Response for inspection. Some tests attach middleware to
 * single routes and others to the whole router, so the order of wrapping and the answers for
 * unmatched paths are exercised too. The last test checks the response helpers that the middleware
 * and handlers build on.
 */
#include "platform/http/middleware.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <stdexcept>

#include "platform/http/router.h"

namespace vaxo::platform::http {
namespace {

// Unpacks one gzip member in a single call. The output must fit the 65536-byte buffer; otherwise
// inflate does not reach Z_STREAM_END and the check at the end fails.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  // The added 16 makes zlib accept only the gzip format, so a body in the zlib format would fail
  // the test.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::vector<char> buf(1 << 16);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(buf.data());
  zs.avail_out = static_cast<uInt>(buf.size());
  int rc = inflate(&zs, Z_FINISH);
  // Built from total_out rather than from a terminator, so zero bytes in the data survive.
  std::string out(buf.data(), zs.total_out);
  inflateEnd(&zs);
  EXPECT_EQ(rc, Z_STREAM_END);
  return out;
}

// Serves on the calling thread, so handlers and callbacks have finished when it returns and tests
// may read captured variables directly.
Response CallWithHeaders(const Router& r, std::string method, std::string path,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  for (auto& [k, v] : headers) req.headers.Set(k, v);
  return r.Serve(req);
}

// Each skip reason has its own route, and "/plain" has no middleware at all, to show that Gzip on
// one route does not leak to another.
TEST(Gzip, NegotiationAndSkips) {
  const std::string big(2000, 'x');
  Router r;
  GzipOptions level5;
  r.GET("/big", [&](Request&) { return JSONString(200, big); }, {Gzip(level5)});
  r.GET("/empty", [](Request&) { return NoContent(200); }, {Gzip(level5)});
  r.GET("/plain", [&](Request&) { return JSONString(200, big); });
  // "tiny" becomes 6 bytes of JSON with its quotes, well under the limit of 100.
  r.GET("/small", [](Request&) { return JSONString(200, "tiny"); }, {Gzip({.level = 5, .min_length = 100})});
  r.GET("/stream", [](Request&) { return EventStream([](std::shared_ptr<Stream> s) { s->Close(); }); },
        {Gzip(level5)});

  // `vary` is checked in every case, so a skipped compression must still announce that the answer
  // depends on Accept-Encoding.
  struct Case {
    const char* path;
    const char* accept;
    bool compressed;
    const char* vary;
  } cases[] = {
      {"/big", "gzip, deflate, br", true, "Accept-Encoding"},
      {"/big", "deflate", false, "Accept-Encoding"},
      {"/big", "", false, "Accept-Encoding"},
      {"/empty", "gzip", false, "Accept-Encoding"},  // no body: no Content-Encoding
      {"/small", "gzip", false, "Accept-Encoding"},
      {"/stream", "gzip", false, "Accept-Encoding"},
      {"/plain", "gzip", false, ""},  // only routes that ask compress
  };
  for (const auto& c : cases) {
    Response res = CallWithHeaders(r, "GET", c.path, {{"Accept-Encoding", c.accept}});
    EXPECT_EQ(res.headers.Get("Vary"), c.vary) << c.path << " " << c.accept;
    EXPECT_EQ(res.headers.Get("Content-Encoding"), c.compressed ? "gzip" : "") << c.path << " " << c.accept;
    if (c.compressed) {
      // 2000 equal characters shrink far below their length, so a body that was labelled gzip but
      // left unpacked fails here.
      EXPECT_LT(res.body.size(), big.size());
      // JSONString adds the quotes, so the unpacked text is 2002 bytes.
      EXPECT_EQ(Gunzip(res.body), "\"" + big + "\"");
    }
  }
}

TEST(Cors, PreflightAndSimpleRequests) {
  Router r;
  // Only the allowed headers are set; origins, methods, credentials and max_age keep their
  // defaults, which the checks below rely on.
  r.Use(Cors({.allow_headers = {"Origin", "Content-Type", "Accept"}}));
  r.GET("/x", [](Request&) { return Text(200, "x"); });

  // A preflight never reaches the route (there is no OPTIONS route at all).
  Response pre = CallWithHeaders(r, "OPTIONS", "/x",
                      {{"Origin", "http://ui.example"}, {"Access-Control-Request-Method", "DELETE"},
                       {"Access-Control-Request-Headers", "Authorization"}});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  // The configured list wins: the "Authorization" that the preflight asked for is not in the
  // answer.
  EXPECT_EQ(pre.headers.Get("Access-Control-Allow-Headers"), "Origin,Content-Type,Accept");
  EXPECT_FALSE(pre.headers.Has("Access-Control-Max-Age"));
  EXPECT_FALSE(pre.headers.Has("Access-Control-Allow-Credentials"));

  // No Origin is sent here, yet "*" is answered, because a "*" entry matches without comparing the
  // origin.
  Response simple = CallWithHeaders(r, "GET", "/x");
  EXPECT_EQ(simple.status, 200);
  EXPECT_EQ(simple.headers.Get("Access-Control-Allow-Origin"), "*");
  // Unmatched paths carry the header too (the middleware wraps the 404).
  EXPECT_EQ(CallWithHeaders(r, "GET", "/nope").headers.Get("Access-Control-Allow-Origin"), "*");

  // A listed origin is echoed; others get no allow header; without allowed headers the asked ones are.
  Router listed;
  // allow_headers is left empty on purpose, so that the preflight below takes the branch that
  // echoes the asked headers.
  listed.Use(Cors({.allow_origins = {"https://a.example"}, .max_age = 600}));
  listed.GET("/x", [](Request&) { return Text(200, "x"); });
  Response ok = CallWithHeaders(listed, "OPTIONS", "/x", {{"Origin", "https://a.example"}, {"Access-Control-Request-Headers", "X-A"}});
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Origin"), "https://a.example");
  EXPECT_EQ(ok.headers.Get("Access-Control-Allow-Headers"), "X-A");
  EXPECT_EQ(ok.headers.Get("Access-Control-Max-Age"), "600");
  // The request still reaches the route; only the allow header is missing, and it is the browser
  // that acts on that.
  Response other = CallWithHeaders(listed, "GET", "/x", {{"Origin", "https://evil.example"}});
  EXPECT_FALSE(other.headers.Has("Access-Control-Allow-Origin"));
}

TEST(Recover, ExceptionBecomes500AndIsReported) {
  std::string reported;
  Router r;
  // `what` is a view, so it is copied into a string before the exception is gone.
  r.Use(Recover([&](const Request& req, std::string_view what) { reported = req.path + ": " + std::string(what); }));
  r.GET("/boom", [](Request&) -> Response { throw std::runtime_error("nil map"); });
  Response res = CallWithHeaders(r, "GET", "/boom");
  EXPECT_EQ(res.status, 500);
  // The client gets the general message only; the exception's own text goes to the callback.
  EXPECT_EQ(res.body, R"({"message":"Internal Server Error"})");
  EXPECT_EQ(reported, "/boom: nil map");
}

TEST(RequestLog, SeesRouteAndStatus) {
  std::vector<std::string> lines;
  Router r;
  r.Use(RequestLog([&](const RequestLogEntry& e) {
    // The entry holds views of a Request that lives only inside CallWithHeaders, so the line is
    // built from copies.
    lines.push_back(std::string(e.method) + " " + std::string(e.path) + " " + std::string(e.route) + " " +
                    std::to_string(e.status));
  }));
  r.GET("/d/:id", [](Request&) { return Text(200, "ok"); });
  CallWithHeaders(r, "GET", "/d/4");
  CallWithHeaders(r, "POST", "/d/4");
  // The POST finds the path but no method, so Serve answers 405 without setting the route. The
  // empty route leaves two blanks in the second line.
  EXPECT_EQ(lines, (std::vector<std::string>{"GET /d/4 /d/:id 200", "POST /d/4  405"}));
}

TEST(Responses, HelpersAndErrorText) {
  EXPECT_EQ(JSONString(200, "Upload <ok>").body, R"("Upload \u003cok\u003e")");
  // JSON has no way to write NaN, so the helper must answer 500 instead of a broken body.
  EXPECT_EQ(JSON(200, base::Value(std::nan(""))).status, 500);
  EXPECT_EQ((HttpError{415, "Unsupported Media Type"}.Text()), "code=415, message=Unsupported Media Type");
  // The text looks like JSON, but the type must follow the helper used and not the content.
  Response t = Text(200, "{\"isSSL\":false}");
  EXPECT_EQ(t.headers.Get("Content-Type"), "text/plain; charset=UTF-8");
}

}  // namespace
}  // namespace vaxo::platform::http
