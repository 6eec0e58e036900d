/*
 * Runs the data cache's REST routes through a real router without a network. Each test fills the
 * cache directly or over a route, sends hand-built requests through Call, and compares the status,
 * body and headers that come back. History reads end in a fake store whose text repeats what it
 * was asked, so those checks cover how the request body is turned into store arguments. Most
 * bodies are compared whole, which makes spacing, number form and time format part of what is
 * tested.
 */
#include "datacache/handlers.h"

#include <gtest/gtest.h>

#include "datacache/datacache.h"
#include "datacache/test_support.h"
#include "platform/http/router.h"

namespace vaxo::datacache {
namespace {

using base::Time;

using testing::kT10;

// GoogleTest builds a new fixture for each test, so streams written in one are not seen by
// another.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cache = std::make_shared<DataCache>(history, base::Duration::Milliseconds(20));
    auto v1 = router.Group("/v1");
    // v1 is a local group, yet the routes registered through it must still answer from `router`
    // after SetUp returns.
    RegisterRoutes(router, v1, cache);
  }

  struct Answer {
    int status;
    std::string body;
    std::string type;
    std::string connection;
  };

  // Sets path and target to the same text, so a query string is not split off here. The default
  // content type suits the JSON routes; passing "" leaves the header out.
  Answer Call(std::string method, std::string path, std::string body = "",
              std::string content_type = "application/json") {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    req.body = std::move(body);
    if (!content_type.empty()) req.headers.Set("Content-Type", content_type);
    http::Response res = router.Serve(req);
    // The header values are copied into strings because res ends with this call.
    return {res.status, res.body, std::string(res.headers.Get("Content-Type")),
            std::string(res.headers.Get("Connection"))};
  }

  std::shared_ptr<testing::FakeHistory> history = std::make_shared<testing::FakeHistory>();
  std::shared_ptr<DataCache> cache;
  http::Router router;
};

// The steps build on each other: the streams added first are the ones later reset, deleted and
// cleared, so their order matters.
TEST_F(RoutesTest, DataStreamAdministration) {
  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {R"({"targetID":"dev1","propertyName":"temp","propertyType":"number"})", 200,
       R"("Data source added successfully")"},
      {R"({"targetIP":"dev2","propertyName":"on","propertyType":"boolean"})", 200,
       R"("Data source added successfully")"},
      {R"({"targetID":"dev1","targetIP":"system","propertyName":"t","propertyType":"number"})", 500,
       R"("Error in crearting datasource - system node is reserved by software")"},
      {R"({"targetID":"system","propertyName":"t","propertyType":"number"})", 500,
       R"("Error in crearting datasource - system node is reserved by software")"},
  };
  for (const auto& c : cases) {
    auto a = Call("POST", "/v1/datacache", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.body, c.answer) << c.body;
  }
  // A number where a string is expected makes the binding fail. Only the start of the answer is
  // compared, as the rest is the binder's own error text.
  auto bad = Call("POST", "/v1/datacache", R"({"targetID":5})");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body.rfind("\"Error in reading datasource data:code=", 0), 0u) << bad.body;
  // A stream that was only added already holds the zero of its type: 0 for "number", false for
  // "boolean". The refused "system" requests must leave no stream behind.
  EXPECT_EQ(cache->Get("/dev1/temp")->Data(), metric::Any(0.0));
  EXPECT_EQ(cache->Get("/dev2/on")->Data(), metric::Any(false));
  EXPECT_FALSE(cache->Get("/system/t"));

  // A value other than zero, so that the reset has a visible effect.
  cache->Set("/dev1/temp", metric::Any(21.5));
  auto reset = Call("POST", "/v1/datacache/reset/data/target/dev1/metric/temp");
  EXPECT_EQ(reset.body, R"("Delete data stream successful")");
  EXPECT_EQ(cache->Get("/dev1/temp")->Data(), metric::Any(0.0));
  auto del = Call("DELETE", "/v1/datacache/data/target/dev1/metric/temp");
  EXPECT_EQ(del.status, 200);
  // temp was the only metric of dev1, so deleting it removes the node as well. dev2 is still there
  // for the clear that follows.
  EXPECT_EQ(cache->Cache().getNode("dev1"), nullptr);
  EXPECT_EQ(Call("DELETE", "/v1/datacache/data").body, R"("Cleared all metrics successfully")");
  EXPECT_TRUE(cache->Cache().NodeNames().empty());
}

TEST_F(RoutesTest, LatestValueObject) {
  // Puts kT10, 10:00 UTC, in a zone 7200 seconds ahead, so the answers must read 12:00 with +0200.
  // Calls that need just the time pass 0.0 and use only .second.
  auto at = [](metric::Any v) {
    return std::pair<metric::Any, Time>{std::move(v), Time::UnixMilli(kT10).InZone(7200, "CEST")};
  };
  cache->SetWithTime("/d/num", at(21.5).first, at(21.5).second);
  cache->SetWithTime("/d/big", metric::Any(1e6), at(0.0).second);
  cache->SetWithTime("/d/text", metric::Any(std::string("say \"hi\"")), at(0.0).second);
  cache->SetWithTime("/d/flag", metric::Any(true), at(0.0).second);
  struct Case {
    std::string path, body;
  };
  // Covers the number, exponent, escaped text and boolean forms. A metric never written still
  // answers 200, with an empty text and the year 1 time.
  const std::vector<Case> cases = {
      {"/v1/dashboard/data/d/num", R"({"Val": 21.5, "Timestamp": "2024-05-01T12:00:00+0200"})"},
      {"/v1/dashboard/data/d/big", R"({"Val": 1e+06, "Timestamp": "2024-05-01T12:00:00+0200"})"},
      {"/v1/dashboard/data/d/text", R"({"Val": "say \"hi\"", "Timestamp": "2024-05-01T12:00:00+0200"})"},
      {"/v1/dashboard/data/d/flag", R"({"Val": true, "Timestamp": "2024-05-01T12:00:00+0200"})"},
      {"/v1/dashboard/data/d/never", R"({"Val": "", "Timestamp": "0001-01-01T00:00:00+0000"})"},
  };
  for (const auto& c : cases) {
    auto a = Call("GET", c.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body) << c.path;
    EXPECT_EQ(a.connection, "close");
  }
}

TEST_F(RoutesTest, LatestValuesOfAList) {
  cache->SetWithTime("/d/num", metric::Any(3.0), Time::UnixMilli(kT10).UTC());
  // The val and time sent in are replaced, while the other fields come back as given: null becomes
  // 3 for the cached metric, and 1 and "t" become "" and "NA" for the unknown one. Times here end
  // in +00:00, with a colon, unlike the single-value route.
  const std::string body =
      R"([{"name":"/d/num","disp_name":"N","desc":"x","val":null,"time":"","disp_unit":"C"},)"
      R"({"name":"/d/none","disp_name":"M","desc":"","val":1,"time":"t","disp_unit":""}])";
  auto a = Call("POST", "/v1/dashboard/data", body);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"([{"name":"/d/num","disp_name":"N","desc":"x","val":3,"time":"2024-05-01T10:00:00+00:00","disp_unit":"C"},)"
            R"({"name":"/d/none","disp_name":"M","desc":"","val":"","time":"NA","disp_unit":""}])");
  // Three separate refusals: a valid body whose content type carries a charset parameter, a list
  // holding null, and an object in place of a list.
  for (const auto& [type, payload] : std::vector<std::pair<std::string, std::string>>{
           {"application/json; charset=utf-8", body}, {"application/json", "[null]"}, {"application/json", "{}"}}) {
    auto refused = Call("POST", "/v1/dashboard/data", payload, type);
    EXPECT_EQ(refused.status, 500) << type << payload;
    EXPECT_EQ(refused.body, R"("Invalid request body provided")");
  }
}

TEST_F(RoutesTest, BufferAndHistoryViews) {
  cache->SetWithTime("/d/t", metric::Any(1.0), Time::UnixMilli(kT10).UTC());
  auto ring = Call("GET", "/v1/dashboard/data/buffer/d/t");
  EXPECT_EQ(ring.body, "{\n \"name\": \"d\",\n \"data\": [\n    [\"2024-05-01T10:00:00+00:00\", 1]\n  ]\n}");
  auto table = Call("POST", "/v1/dashboard/data/buffer/stacked", R"({"metrics":["/d/t"]})");
  // The table gives the time as milliseconds in a text, 1714557600000 being the same 10:00 UTC
  // that the ring view spells out.
  EXPECT_EQ(table.body, R"([["timestamp","/d/t"],["1714557600000",1]])");
  EXPECT_EQ(table.type.rfind("application/json", 0), 0u);

  auto hist = Call("POST", "/v1/dashboard/data/history/d/t",
                   R"({"from":"2024-05-01:10:00","to":"2024-05-01:10:05","resolution":2,"downsampling":3})");
  // Shows that source, type, range, resolution and downsampling all reach the store, in this
  // order.
  EXPECT_EQ(hist.body, "read d t 2024-05-01:10:00 2024-05-01:10:05 2 3");
  auto stacked = Call("POST", "/v1/dashboard/data/history/stacked", R"({"metrics":["/d/t","/d/u"]})");
  EXPECT_EQ(stacked.body, "stacked 2");
  // An empty metric list answers with an empty body, not with the fake's "stacked" text.
  EXPECT_EQ(Call("POST", "/v1/dashboard/data/history/stacked", R"({"metrics":[]})").body, "");
  EXPECT_EQ(Call("POST", "/v1/dashboard/data/history/d/t", R"({"from":5})").body,
            R"("Invalid request body provided")");
}

}  // namespace
}  // namespace vaxo::datacache
