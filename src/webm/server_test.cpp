// The web server over loopback: start, stop, HTTP or HTTPS from the settings, the restart route, the
// news feed relay and the shutdown route.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <future>

#include "httpclient/httpclient.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/testing/eventually.h"
#include "utils/fatal.h"
#include "webm/test_fixture.h"

namespace vaxo::webm {
namespace {

namespace fs = std::filesystem;
using testing::AppFixture;
using testing::Fetch;
using platform::testing::Eventually;

class ServerTest : public AppFixture {
 protected:
  std::string URL(const std::string& path, bool tls = false) const {
    return fmt::format("{}://127.0.0.1:{}{}", tls ? "https" : "http", BoundPort(), path);
  }
  std::vector<std::string> Auth() { return {"Authorization: Bearer " + Token()}; }
};

TEST_F(ServerTest, ServesAndStops) {
  ASSERT_TRUE(Initialize());
  ASSERT_NE(BoundPort(), 0);
  auto alive = Fetch("GET", URL("/isalive"));
  EXPECT_EQ(alive.status, 200);
  EXPECT_EQ(alive.body, R"({"ServerStatus":true,"Build":"ec53871c-0003","UsersCount":0})");
  EXPECT_EQ(alive.headers["access-control-allow-origin"], "*");

  auto preflight = Fetch("OPTIONS", URL("/v1/devices"),
                         {"Origin: http://ui.example", "Access-Control-Request-Method: PUT",
                          "Access-Control-Request-Headers: Authorization"});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(preflight.headers["access-control-allow-methods"], "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(preflight.headers["access-control-allow-headers"], "Origin,Content-Type,Accept");

  types::ServiceStatus st = GetStatus();
  EXPECT_TRUE(st.Running);
  EXPECT_EQ(st.Name, "Web Management UI");
  EXPECT_EQ(st.Info, "http://localhost127.0.0.1:0");
  EXPECT_EQ(st.Details, (std::map<std::string, std::string>{{"Port", "127.0.0.1:0"}, {"SSL", "Disabled"}}));

  const std::string url = URL("/isalive");
  Stop();
  EXPECT_FALSE(GetStatus().Running);
  EXPECT_EQ(Fetch("GET", url).status, 0);  // the listener is gone
  EXPECT_TRUE(fs::is_directory(dir_ + "/certificates/webm"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/webapps"));
}

TEST_F(ServerTest, MissingCertificateFallsBackToHTTP) {
  configs::SetBool("webm", "isSSL", true);
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(Fetch("GET", URL("/isalive")).status, 200);
  EXPECT_FALSE(configs::GetBool("webm", "isSSL"));
  auto info = Fetch("GET", URL("/v1/webm/sslinfo"), Auth());
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body, R"({"isSSL":false, "certPath":"", "keyPath":""})");
  EXPECT_EQ(info.headers["content-type"], "text/plain; charset=UTF-8");
}

TEST_F(ServerTest, PairLeftInTheApplicationFolderIsAdoptedAndServedOverHTTPS) {
  std::string cert, key;
  testing::MakeKeyPair(&cert, &key);
  testing::WriteFile(dir_ + "/cert.pem", cert);
  testing::WriteFile(dir_ + "/key.pem", key);
  // The first start moves the pair into the certificate folder; the next one names it in the settings.
  ASSERT_TRUE(Initialize());
  Stop();
  EXPECT_TRUE(fs::exists(dir_ + "/certificates/webm/cert.pem"));
  configs::SetBool("webm", "isSSL", true);
  ASSERT_TRUE(Initialize());
  EXPECT_EQ(Fetch("GET", URL("/isalive", true)).status, 200);
  EXPECT_TRUE(configs::GetBool("webm", "isSSL"));
  EXPECT_EQ(GetStatus().Info, "https://localhost127.0.0.1:0");
}

TEST_F(ServerTest, RestartAnswersThenSwitchesBetweenHTTPAndHTTPS) {
  ASSERT_TRUE(Initialize());
  std::string cert, key, body;
  testing::MakeKeyPair(&cert, &key);
  std::string type = testing::MultipartBody("file", "site.crt", cert, &body);
  auto auth = Auth();
  auto with_type = auth;
  with_type.push_back("Content-Type: " + type);
  EXPECT_EQ(Fetch("POST", URL("/v1/webm/cert"), with_type, body).body, R"("Upload certificate successful")");
  type = testing::MultipartBody("file", "site.key", key, &body);
  with_type.back() = "Content-Type: " + type;
  EXPECT_EQ(Fetch("POST", URL("/v1/webm/key"), with_type, body).body, R"("Upload key successful")");

  // A bad "secure" changes nothing but the flag.
  const uint16_t http_port = BoundPort();
  auto bad = Fetch("POST", URL("/v1/webm/restart?secure=maybe"), auth);
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"message":"Internal Server Error"})");
  EXPECT_EQ(BoundPort(), http_port);

  // The caller gets the answer; then the server comes back over HTTPS (on a new port: the address is :0).
  auto restart = Fetch("POST", URL("/v1/webm/restart?secure=true"), auth);
  EXPECT_EQ(restart.status, 200);
  EXPECT_EQ(restart.body, R"("Restart Management interface successful")");
  ASSERT_TRUE(Eventually([&] { return Fetch("GET", URL("/isalive", true)).status == 200; }));
  EXPECT_EQ(Fetch("GET", URL("/isalive", false)).status, 0);
  EXPECT_EQ(Fetch("GET", URL("/v1/webm/sslinfo", true), auth).body,
            R"({"isSSL":true, "certPath":"site.crt", "keyPath":"site.key"})");
  EXPECT_EQ(GetStatus().Details["SSL"], "Enabled");

  // And back to HTTP.
  EXPECT_EQ(Fetch("POST", URL("/v1/webm/restart?secure=0", true), auth).status, 200);
  ASSERT_TRUE(Eventually([&] { return Fetch("GET", URL("/isalive")).status == 200; }));
  EXPECT_FALSE(configs::GetBool("webm", "isSSL"));
}

TEST_F(ServerTest, StopWaitsForARestartInProgress) {
  ASSERT_TRUE(Initialize());
  auto auth = Auth();
  EXPECT_EQ(Fetch("POST", URL("/v1/webm/restart?secure=false"), auth).status, 200);
  Stop();
  // Whatever the restart had reached, nothing serves after the stop.
  EXPECT_FALSE(GetStatus().Running);
  EXPECT_EQ(BoundPort(), 0);
}

// A listener that cannot open is fatal: a restart asks for the end of the program with status 1 through
// the exit hook, whose stop sequence then joins the task; a start returns the failure.
TEST_F(ServerTest, RestartThatCannotListenEndsTheProgramWithStatusOne) {
  ASSERT_TRUE(Initialize());
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  configs::SetString("webm", "Port", fmt::format("127.0.0.1:{}", ntohs(addr.sin_port)));

  std::promise<int> ended;
  utils::SetExitHook([&](int status) { ended.set_value(status); });
  EXPECT_EQ(Fetch("POST", URL("/v1/webm/restart?secure=false"), Auth()).status, 200);
  auto status = ended.get_future();
  ASSERT_EQ(status.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(status.get(), 1);
  Stop();
  utils::SetExitHook(nullptr);
  EXPECT_FALSE(GetStatus().Running);
  // A start on the taken address hands the failure back to its caller (the start sequence).
  EXPECT_FALSE(Start());
  Stop();
  ::close(taken);
}

// A loopback server that answers every path with a fixed status and body.
class FeedServer {
 public:
  FeedServer(int status, std::string body) {
    auto router = std::make_shared<http::Router>();
    router->GET("/*", [status, body](http::Request&) { return http::Blob(status, "application/rss+xml", body); });
    http::ServerOptions opts;
    opts.address = "127.0.0.1:0";
    server_ = std::move(*http::Server::Listen(opts, http::Router::AsHandler(router)));
  }
  std::string URL() const { return fmt::format("http://127.0.0.1:{}/feed.xml", server_->Port()); }

 private:
  std::unique_ptr<http::Server> server_;
};

TEST(RelayFeedTest, FirstFeedThatAnswers) {
  FeedServer missing(404, "no"), ok(200, "<rss>news</rss>"), busy(503, "later");
  std::string unreachable;
  {
    FeedServer gone(200, "");
    unreachable = gone.URL();
  }
  struct Case {
    std::vector<std::string> feeds;
    int status;
    std::string body;
    std::string content_type;
  } cases[] = {
      {{missing.URL(), ok.URL()}, 200, "<rss>news</rss>", "application/xml"},
      {{unreachable, ok.URL()}, 500, "No Live Feed", "text/plain; charset=UTF-8"},
      {{busy.URL()}, 503, "No Live Feed", "text/plain; charset=UTF-8"},
      {{busy.URL(), unreachable, ok.URL()}, 503, "No Live Feed", "text/plain; charset=UTF-8"},
      {{}, 500, "No Live Feed", "text/plain; charset=UTF-8"},
  };
  auto fetch = [](const std::string& url) -> base::Result<FetchedPage> {
    auto r = httpclient::SendRequest(url, "GET", {}, {});
    if (!r) return base::Fail(r.error());
    return FetchedPage{r->StatusCode, std::move(r->Body)};
  };
  for (const auto& c : cases) {
    http::Response r = RelayFeed(c.feeds, fetch);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.headers.Get("Content-Type"), c.content_type);
  }
}

TEST(ShutdownTest, RunsTheStopSequenceAndEndsWithStatusOne) {
  // The death test starts this program again, which an emulated program cannot exec.
  if (std::getenv("VAXO_EMULATED") != nullptr) GTEST_SKIP() << "no re-exec under user-mode emulation";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        utils::SetStopHook([] { std::fputs("stop sequence ran\n", stderr); });
        http::Request req;
        http::Response r = shutdown(req);
        std::fprintf(stderr, "answered %d\n", r.status);
        static std::promise<void> never;
        never.get_future().wait();  // the process ends from the shutdown task
      },
      ::testing::ExitedWithCode(1), "stop sequence ran");
}

}  // namespace
}  // namespace vaxo::webm
