// The collector record of type 4 (its JSON form, configuration and targets) and the listener itself over
// loopback: start, a bind failure, and a stop while a request waits on a full input queue.
#include <curl/curl.h>

#include <future>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/processor/test_datapath.h"
#include "flags/flags.h"
#include "platform/http/router.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::dapi {
namespace {

namespace base = platform::base;

TEST(DAPIConfigTest, MemberOrderAndNulls) {
  DAPI d;
  d.Init(4);
  d.SetName("L");
  EXPECT_EQ(*d.GetConfig(), R"({"id":")" + d.GetID() +
                                R"(","name":"L","isEnabled":false,"type":4,"controller":{"status":false,"dcName":"L","options":null,"sessions":{}}})");
  ASSERT_TRUE(d.UpdateConfig("", R"({"controller":{"options":{"addr":"Any","port":"8100","tls":true},
      "sessions":{"b1":{"id":"b1","addr":"192.168.1.20","Features":null}}}})"));
  EXPECT_EQ(*d.GetConfig(),
            R"({"id":")" + d.GetID() +
                R"(","name":"L","isEnabled":false,"type":4,"controller":{"status":false,"dcName":"L","options":{"addr":"Any","port":"8100","key":"","readTimeout":0,"writeTimeout":0,"routes":null},"sessions":{"b1":{"id":"b1","name":"","dcName":"","addr":"192.168.1.20","port":"","Features":null}}}})");
  EXPECT_EQ(*d.GetTarget("b1"), R"({"id":"b1","name":"","dcName":"","addr":"192.168.1.20","port":"","Features":null})");
  EXPECT_EQ(d.GetTarget("never").error().Text(), "Getting target information failed");
  auto added = d.ControllerObj().AddSession(true, "gw", {.Addr = "10.1.1.1", .Port = "502"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->size(), 20u);
  EXPECT_EQ(*d.GetTarget(*added), R"({"id":")" + *added + R"(","name":"gw","dcName":"L","addr":"10.1.1.1","port":"502","Features":null})");
  EXPECT_EQ(d.ControllerObj().ListSessions().size(), 2u);
  d.ClearTargets();
  EXPECT_TRUE(d.ListTargets()->empty());
}

TEST(DAPIConfigTest, UpdateConfigAppliesTheRestAndFails) {
  DAPI d;
  d.Init(4);
  auto st = d.UpdateConfig("x", R"({"controller":{"options":{"addr":"127.0.0.1","port":8100,"readTimeout":5,
      "routes":[{"path":"/in","deviceIdSource":"ip"}]}}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid configuration provided");
  const auto& o = d.ControllerObj().Options();
  ASSERT_TRUE(o);
  EXPECT_EQ(o->Addr, "127.0.0.1");
  EXPECT_EQ(o->Port, "");
  EXPECT_EQ(o->ReadTimeout, 5);
  ASSERT_EQ(o->Routes.size(), 1u);
  EXPECT_EQ(o->Routes[0].DeviceIDSource, "ip");
  // Text that is not JSON changes nothing.
  EXPECT_FALSE(d.UpdateConfig("x", "{"));
  EXPECT_EQ(d.ControllerObj().Options()->Addr, "127.0.0.1");
}

TEST(DAPIConfigTest, ConfiguredRoutesThatCannotBeMountedAreSkipped) {
  DAPI d;
  d.Init(4);
  ASSERT_TRUE(d.UpdateConfig("", R"({"controller":{"options":{"routes":[{"path":"/a/*/b"},{"path":"/x/:"},
      {"path":""},{"path":"in/:dev"},{"path":"/all/*"}]}}})"));
  platform::http::Router router;
  d.ControllerObj().configRoutes(router);  // would stop the program on a bad pattern
  platform::http::Request req;
  req.method = "POST";
  req.path = "/in/d1";
  EXPECT_EQ(router.Serve(req).status, 200);
  EXPECT_EQ(req.route, "/in/:dev");  // mounted with a leading "/"
  req.path = "/all/x/y";
  EXPECT_EQ(router.Serve(req).status, 200);
  EXPECT_EQ(req.route, "/all/*");
}

TEST(DAPIConfigTest, NoOptionsValidatesButDoesNotStart) {
  DAPI d;
  d.Init(4);
  EXPECT_TRUE(d.ValidateConfig(R"({"controller":{"status":true}})"));
  auto st = d.Start();
  EXPECT_FALSE(st);
  EXPECT_FALSE(d.ControllerObj().Running());
}

TEST(DAPIConfigTest, StartDebugKeepsTheFirstHook) {
  DAPI d;
  d.Init(4);
  int first = 0, second = 0;
  ASSERT_TRUE(d.StartDebug([&](std::string_view, std::string_view, bool) { ++first; }));
  ASSERT_TRUE(d.StartDebug([&](std::string_view, std::string_view, bool) { ++second; }));
  ASSERT_TRUE(d.StopDebug());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(d.GetDebugStatus());
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// POSTs `body` to the URL; the HTTP status, or a negative curl code.
long Post(const std::string& url, const std::string& body, long timeout_s = 20) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout_s);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return rc == CURLE_OK ? status : -static_cast<long>(rc);
}

class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    flags::Get().AppDir = dir_;
  }

  // The device registry and the normaliser the listeners' readings go through.
  datacollectors::processor::testing::TestDataPath path_;

  std::shared_ptr<DAPI> Listener(const std::string& port, std::shared_ptr<MsgChan> queue) {
    auto d = std::make_shared<DAPI>(CollectorDeps{.publisher = path_.PublisherOn(std::move(queue))});
    d->Init(4);
    d->SetName("L");
    EXPECT_TRUE(d->UpdateConfig("", R"({"controller":{"options":{"addr":"127.0.0.1","port":")" + port + R"("}}})"));
    return d;
  }

  platform::testing::TempDir tmp_{"dapi-listener"};
  std::string dir_ = tmp_.Path();
};

TEST_F(ListenerTest, ServesAndABindFailureComesBackAtOnce) {
  auto queue = std::make_shared<MsgChan>(16);
  auto a = Listener("0", queue);
  ASSERT_TRUE(a->Start());
  const std::string port = std::to_string(a->ControllerObj().BoundPort());
  // The answer comes once the reading is written: the test takes the message and says so.
  auto posted = std::async(std::launch::async,
                           [&] { return Post("http://127.0.0.1:" + port + "/v1/data/for/boiler-1?temp=21.5", ""); });
  auto m = queue->ReceiveFor(base::Duration::Seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DataMap.at("temp"), base::Value(21.5));
  (*m)->ack.Done();
  msg::PutMsg(std::move(*m));
  EXPECT_EQ(posted.get(), 200);
  posted = std::async(std::launch::async, [&] { return Post("http://127.0.0.1:" + port + "/v1/unknown/route", "{}"); });
  m = queue->ReceiveFor(base::Duration::Seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->DataMap.at("url_segment_1"), base::Value("route"));  // the catch-all
  msg::PutMsg(std::move(*m));  // not written: the reading is lost, and the answer says so
  EXPECT_EQ(posted.get(), 503);

  auto b = Listener(port, queue);
  b->Status(true);
  auto st = b->Start();
  ASSERT_FALSE(st);
  EXPECT_TRUE(b->GetStatus());  // isEnabled stays set until the manager resets it
  EXPECT_NE(b->GetConfig()->find(R"("controller":{"status":false)"), std::string::npos);

  ASSERT_TRUE(a->Stop());
  EXPECT_TRUE(a->ListTargets()->empty());  // a successful stop empties the table
}

TEST_F(ListenerTest, StopEndsARequestWaitingOnAFullQueue) {
  auto queue = std::make_shared<MsgChan>(0);  // nobody takes the message: the hand-off waits
  auto d = Listener("0", queue);
  d->ControllerObj().SetStopBound(base::Duration::Milliseconds(200));
  ASSERT_TRUE(d->Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(d->ControllerObj().BoundPort()) + "/v1/data/for/w1";
  long status = 0;
  std::thread client([&] { status = Post(url, R"({"t":1})"); });
  // The session is stored before the hand-off: once it is there, the request is waiting.
  ASSERT_TRUE(platform::testing::Eventually([&] { return static_cast<bool>(d->GetTarget("w1")); }));
  const auto before = std::chrono::steady_clock::now();
  auto st = d->Stop();
  EXPECT_FALSE(st);  // the graceful part ran out
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(5));
  client.join();
  EXPECT_LT(status, 200);  // the connection was closed without an answer
  EXPECT_TRUE(d->GetTarget("w1"));  // a forced stop keeps the sessions
  // The waiting hand-off gave up, so the worker is free again: destroying the collector does not hang.
  d.reset();
}

}  // namespace
}  // namespace vaxo::datacollectors::dapi
