// The route table served in process: which route answers, the token check, compression, the static
// routes and the uploads.

#include <sys/stat.h>

#include "platform/http/router.h"
#include "webm/test_fixture.h"
#include "webui/webui.h"

namespace vaxo::webm {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::MakeRequest;

class RoutesTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    if (HasFatalFailure()) return;
    // The folders as Initialize prepares them, without a listener.
    configs::SetString("webm", "Port", "127.0.0.1:0");
    Initialize();
    Stop();
    ASSERT_TRUE(configRoutes(router_));
    token_ = Token();
  }

  http::Response Serve(const std::string& method, const std::string& target, bool with_token,
                       std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    if (with_token) headers.emplace_back("Authorization", "Bearer " + token_);
    http::Request req = MakeRequest(method, target, std::move(headers), std::move(body));
    return http::Resolve(router_.Serve(req));
  }

  http::Router router_;
  std::string token_;
};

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
    http::Response r = Serve(c.method, c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    }
  }
}

TEST_F(RoutesTest, SinglePageFallbackAnswersTheIndexPage) {
  const webui::WebFile* index = webui::Find("/index.html");
  ASSERT_NE(index, nullptr);
  for (const char* target : {"/", "/any/page", "/users", "/v1x/devices"}) {
    http::Response r = Serve("GET", target, false);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, index->data) << target;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=UTF-8") << target;
  }
}

TEST_F(RoutesTest, CompressionOnlyWhereTheTableSaysSo) {
  struct Case {
    const char* target;
    bool gzip;
  } cases[] = {{"/v1/rlog/westore", true}, {"/v1/rlog/westore/stats", false}, {"/v1/rlog/westore/diagstats", false}};
  for (const auto& c : cases) {
    http::Response r = Serve("GET", c.target, true, {{"Accept-Encoding", "gzip, deflate"}});
    ASSERT_FALSE(r.body.empty()) << c.target;
    EXPECT_EQ(r.headers.Get("Content-Encoding"), c.gzip ? "gzip" : "") << c.target;
    EXPECT_EQ(r.headers.Get("Vary"), c.gzip ? "Accept-Encoding" : "") << c.target;
  }
  // Without "gzip" accepted only the Vary header.
  http::Response plain = Serve("GET", "/v1/rlog/westore", true);
  EXPECT_EQ(plain.headers.Get("Content-Encoding"), "");
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
}

TEST_F(RoutesTest, ResourcesNeedATokenAndStayInsideTheApplicationFolder) {
  testing::WriteFile(dir_ + "/notes.txt", "inside");
  const std::string secret = dir_ + "-secret.txt";  // beside the application folder, not in it
  testing::WriteFile(secret, "outside");
  const std::string escape = "/resources/../" + fs::path(secret).filename().string();
  struct Case {
    std::string target;
    bool token;
    int status;
  } cases[] = {
      {"/resources/notes.txt", false, 400},
      {"/resources/notes.txt", true, 200},
      {escape, true, 404},
      {"/resources/%2e%2e/" + fs::path(secret).filename().string(), true, 404},
      {"/webapps/../notes.txt", false, 404},
  };
  for (const auto& c : cases) {
    http::Response r = Serve("GET", c.target, c.token);
    EXPECT_EQ(r.status, c.status) << c.target;
  }
  fs::remove(secret);
}

TEST_F(RoutesTest, UploadsKeepTheLastNameElementPrivately) {
  const std::string cert_dir = dir_ + "/certificates/webm";
  struct Case {
    const char* route;
    const char* field;
    const char* filename;
    int status;
    const char* answer;
    const char* stored;  // the file in the certificate folder and the setting's value; "" when refused
  } cases[] = {
      {"/v1/webm/cert", "file", "../../etc/server.crt", 200, R"("Upload certificate successful")", "server.crt"},
      {"/v1/webm/key", "file", "C:/keys/server.key", 200, R"("Upload key successful")", "server.key"},
      {"/v1/webm/cert", "upload", "other.crt", 500, R"("Upload certificate failed")", ""},
      {"/v1/webm/key", "file", "..", 500, R"("Upload key failed")", ""},
      {"/v1/webm/key", "file", "dir/", 200, R"("Upload key successful")", "dir"},
  };
  for (const auto& c : cases) {
    std::string body;
    std::string type = testing::MultipartBody(c.field, c.filename, "PEM DATA", &body);
    http::Response r = Serve("POST", c.route, true, {{"Content-Type", type}}, body);
    EXPECT_EQ(r.status, c.status) << c.filename;
    EXPECT_EQ(r.body, c.answer) << c.filename;
    if (*c.stored == '\0') continue;
    std::string path = cert_dir + "/" + c.stored;
    EXPECT_EQ(testing::ReadFile(path), "PEM DATA") << c.filename;
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.filename;
    EXPECT_EQ(configs::GetString("webm", std::string_view(c.route).ends_with("cert") ? "SSLCert" : "SSLKey"), c.stored);
  }
  EXPECT_FALSE(fs::exists(dir_ + "/etc"));
}

TEST_F(RoutesTest, UploadNeverWritesThroughASymbolicLink) {
  const std::string outside = dir_ + "/outside.pem";
  testing::WriteFile(outside, "keep me");
  fs::create_symlink(outside, dir_ + "/certificates/webm/link.pem");
  std::string body;
  std::string type = testing::MultipartBody("file", "link.pem", "EVIL", &body);
  http::Response r = Serve("POST", "/v1/webm/cert", true, {{"Content-Type", type}}, body);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"("Upload certificate failed")");
  EXPECT_EQ(testing::ReadFile(outside), "keep me");
}

TEST(LastElementTest, Table) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"cert.pem", "cert.pem"}, {"a/b/c.pem", "c.pem"}, {"/abs/k.pem", "k.pem"}, {"../x", "x"},
               {"dir//", "dir"},         {"", ""},               {".", ""},             {"..", ""},
               {"a/..", ""},             {"///", ""},            {"a\\b.pem", "a\\b.pem"}};
  for (const auto& c : cases) EXPECT_EQ(LastElement(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vaxo::webm
