// The web server's whole route table, with every package's routes as start-up lists them: which route
// answers, the token check and compression.

#include "start/routes.h"

#include "datacollectors/manager.h"
#include "platform/http/router.h"
#include "start/collector_types.h"
#include "webm/test_fixture.h"

namespace vaxo::start {
namespace {

namespace http = platform::http;

// Runs requests against the registrars that start-up uses, with a device registry that was not
// opened and a collector manager without added collectors. The fixture's base obtains the routes
// through the Registrars override.
class RoutesTest : public webm::testing::RoutesFixture {
 protected:
  // The collector manager as start-up makes it, with the server's types.
  std::vector<webm::Registrar> Registrars() override {
    // The expected answer of /v1/datacollector/types contains type 16, which the type list leaves
    // out for product TR-TEST. Only `types` is replaced here, so that answer depends on the other
    // options Defaults() supplies.
    datacollectors::ManagerOptions o = datacollectors::ManagerOptions::Defaults();
    o.types = CollectorTypes();
    collectors_ = std::make_shared<datacollectors::DataCollectors>(std::move(o));
    // The cache, the rules queues, the transform engine and the publisher stay empty, so the
    // routes that use them are tested as they answer without these objects. The routes get a plain
    // pointer to `devices_`, which lives as long as the test object.
    return RouteRegistrars({.devices = &devices_, .collectors = collectors_});
  }
  std::shared_ptr<datacollectors::DataCollectors> collectors_;
  devicemgr::Registry devices_;  // not opened: no device
};

// Each row gives a request, whether it carries a token, and the expected answer. Pairs that differ
// only in the token show the order of the checks: /v1/nothing gives 400 without one and 404 with
// one, so a caller without a token does not learn whether a path exists. The same path with
// another method can be a different case: DELETE on /v1/users is expected to be not found.
TEST_F(RoutesTest, EachRequestReachesItsRoute) {
  struct Case {
    const char* method;
    const char* target;
    bool token;
    int status;
    std::string body;  // the whole body
  } cases[] = {
      {"GET", "/isalive", false, 200, R"({"ServerStatus":true,"Build":"ec53871c-0003","UsersCount":0})"},
      {"GET", "/v1/isalive", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/v1/isalive", true, 200, R"({"ServerStatus":true,"Build":"ec53871c-0003","UsersCount":0})"},
      // The metric API sits on the open root router although its paths begin with /v1/.
      {"GET", "/v1/metrics?limit=x", false, 400, R"({"status":"error","error":"Invalid limit parameter"})"},
      {"POST", "/v1/data", false, 400, R"({"status":"error","error":"Invalid request format"})"},
      {"POST", "/v1/data/for/boiler", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"POST", "/v1/data/for/boiler", true, 500, R"("Failed to send data for processing : Invalid data provided")"},
      {"GET", "/v1/devices", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/v1/devices", true, 200, "[]"},
      // Fixed segments win over parameters, parameters over shorter patterns.
      {"GET", "/v1/device/dashboard", true, 500, R"({"error":"device dashboard manager not initialized"})"},
      {"PUT", "/v1/device/dashboard", true, 500, R"({"error":"device dashboard manager not initialized"})"},
      {"GET", "/v1/device/pump7", true, 404, R"({"error":"device not found"})"},
      {"GET", "/v1/system/dashboard/3", true, 500, R"("Dashboard not found")"},
      {"GET", "/v1/datacollector/types", true, 200,
       R"x({"10":"Seeed Studio SenseCAP","11":"SparkFun OpenLog Serial","12":"Serial","13":"MQTT Client","14":"Modbus Client","15":"Labjack Client","16":"Qualcomm Arduino Bridge (Preview)","4":"HTTP Listener","6":"TCP CSV","7":"Custom Plug-In","8":"MQTT Broker","9":"Virtual Sensor"})x"},
      {"GET", "/v1/datacollector/types2", true, 500, R"("Datacollector not found")"},
      {"GET", "/v1/memorylogger/signatures", true, 200, "[]"},
      {"GET", "/v1/profiles/onboarding", true, 200, R"({"state":"not_initialized"})"},
      {"GET", "/v1/profiles/factory", true, 404, R"({"error":"profile not found: factory"})"},
      {"GET", "/v1/user/dashboard-list", true, 500, R"("Error getting user")"},
      {"GET", "/v1/user/ids", true, 200, "[]"},
      {"GET", "/v1/datainspector/records/12", false, 400, R"({"message":"missing or malformed jwt"})"},
      // Anything else under /v1 is not found, but only after the token check.
      {"GET", "/v1/nothing", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/v1/nothing", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/v1", true, 404, R"({"message":"Not Found"})"},
      {"DELETE", "/v1/users", true, 404, R"({"message":"Not Found"})"},
      {"GET", "/v1/datainspector", false, 400, R"({"message":"missing or malformed jwt"})"},
      {"GET", "/v1/webm/sslinfo", true, 200, R"({"isSSL":false, "certPath":"", "keyPath":""})"},
      {"POST", "/v1/webm/restart", true, 500, R"({"message":"Internal Server Error"})"},
      {"POST", "/v1/webm/restart?secure=yes", true, 500, R"({"message":"Internal Server Error"})"},
      // Application core handlers.
      {"GET", "/oeminfo", false, 400, R"("OEM Branding not available")"},
      {"POST", "/v1/rlog/westore/diagstats/clear", true, 200, R"("Reset Stats successful")"},
      {"GET", "/onboarding", false, 200, ""},
      {"POST", "/users/signin", false, 500, ""},
  };
  for (const auto& c : cases) {
    // The checks in this loop do not end the test, so one wrong route does not hide the others;
    // the message names the request, and for a wrong status also shows the body.
    http::Response r = Serve(c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    // An empty expected body means that the body is not compared, as for /onboarding and
    // /users/signin, where just the status is checked.
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

// Compression belongs to the exact route, not to a path prefix: /v1/rlog/westore is compressed,
// while the two routes below it are not, though all three requests accept gzip.
TEST_F(RoutesTest, CompressionOnlyWhereTheTableSaysSo) {
  struct Case {
    const char* target;
    bool gzip;
  } cases[] = {{"/v1/rlog/westore", true}, {"/v1/rlog/westore/stats", false}, {"/v1/rlog/westore/diagstats", false}};
  for (const auto& c : cases) {
    http::Response r = Serve("GET", c.target, true, {{"Accept-Encoding", "gzip, deflate"}});
    // Ends the test on an empty body, so that the header checks below are about a reply with real
    // content.
    ASSERT_FALSE(r.body.empty()) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "") << c.target;
    // Vary is expected just on the route that can compress; an empty string here stands for a
    // reply without the header.
    EXPECT_EQ(r.headers.Get("Vary"), c.gzip ? "Accept-Encoding" : "") << c.target;
  }
  // Without "gzip" accepted only the Vary header.
  http::Response plain = Serve("GET", "/v1/rlog/westore", true);
  EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");
  // The header is needed on the uncompressed reply too: it tells an HTTP cache that the answer
  // depends on Accept-Encoding, so the cache does not reuse one form for clients that asked for
  // the other.
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
}

}  // namespace
}  // namespace vaxo::start
