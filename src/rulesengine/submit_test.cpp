// The data submission route through an in-process router: its answers, the message it puts on the
// engine's input queue, the values of query parameters and the time forms of "timestamp".
#include "rulesengine/submit.h"

#include <gtest/gtest.h>

#include "platform/http/router.h"
#include "platform/timefmt/timefmt.h"
#include "rulesengine/engine.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine {
namespace {

namespace http = platform::http;
namespace timefmt = platform::timefmt;

// Gives each test a fresh router and queue. No engine runs here, so a sent message stays in in_
// until Take removes it.
class SubmitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // v1 is gone when SetUp returns, so the tests rely on the routes living on in router_.
    auto v1 = router_.Group("/v1");
    RegisterDataRoutes(v1, &in_);
  }

  // Declared before router_ and so destroyed after it: the routes hold a pointer to this queue.
  MsgChan in_{kInputQueueSize};

  // Serves one request in the calling thread, splitting `target` as a server would:
  // "/v1/data/for/n?v=1" gives the path "/v1/data/for/n" and the raw query "v=1". Without a '?',
  // find returns npos and substr keeps the whole text as the path.
  http::Response Post(const std::string& target, std::string body = "", http::Headers headers = {}) {
    http::Request req;
    req.method = "POST";
    req.target = target;
    auto q = target.find('?');
    req.path = target.substr(0, q);
    if (q != std::string::npos) req.raw_query = target.substr(q + 1);
    req.body = std::move(body);
    req.headers = std::move(headers);
    req.remote_addr = "192.0.2.7:50312";
    return router_.Serve(req);
  }

  // The one message the route sent, taken from the input queue (nullptr when none).
  struct Sent {
    msg::MsgPtr m;
  };
  // The returned pointer is never null; an empty queue shows as a null `m` inside it. A second
  // message fails the test, so call this after each post whose message matters, or leftovers are
  // counted against the next one.
  std::unique_ptr<Sent> Take() {
    auto s = std::make_unique<Sent>();
    if (auto m = in_.TryReceive()) s->m = std::move(*m);
    EXPECT_FALSE(in_.TryReceive().has_value()) << "more than one message";
    return s;
  }

 private:
  http::Router router_;
};

TEST_F(SubmitTest, QueryParametersBecomeOneMessageForTheTarget) {
  const base::Time before = base::Time::Now();
  auto r = Post("/v1/data/for/pump7?flow=12.5&on=true&mode=auto&flow=99");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("Data sent successfully")");
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  const msg::Msg& m = *sent->m;
  EXPECT_EQ(m.Opcode, msg::kOpData);
  // Plain numbers and key texts are used from here on instead of the named constants, so a changed
  // constant fails the test.
  EXPECT_EQ(m.SrcID, 4);
  EXPECT_EQ(m.DstID, 10);
  EXPECT_EQ(m.CtxMap.at("DeviceID"), base::Value("pump7"));
  EXPECT_EQ(m.CtxMap.at("DeviceIP"), base::Value("192.0.2.7"));
  EXPECT_EQ(m.CtxMap.at("DataCollectorName"), base::Value("Portal"));
  EXPECT_EQ(m.CtxMap.at("DeviceIPAsID"), base::Value(false));
  EXPECT_FALSE(m.CtxMap.contains("IsUpdateDataToCache"));  // the engine caches it
  // The fallback is the zero Time, which would fail the lower bound below.
  const base::Time at = m.GetCtxTimestamp("Timestamp", base::Time{});
  EXPECT_TRUE(at.IsUTC());
  // The bound is cut to the whole second, so a stamp without fractions passes: with `before` at
  // 10:00:00.7, a stamp of 10:00:00 is still accepted.
  EXPECT_FALSE(at.Before(before.Truncate(base::Duration::Seconds(1))));
  // Four parameters give three metrics, because the two `flow` entries share one name.
  EXPECT_EQ(m.DataMap.size(), 3u);
  EXPECT_EQ(m.DataMap.at("flow"), base::Value(12.5));  // the first value of a repeated name
  EXPECT_EQ(m.DataMap.at("on"), base::Value(true));
  EXPECT_EQ(m.DataMap.at("mode"), base::Value("auto"));
}

// The number reading is tried first, then the Boolean words, and what is left stays text. 0x1p4 is
// a hexadecimal float, 1 times 2 to the 4th, so 16. %20 decodes to a space, and " 12" with that
// space is no number. A bare "v" counts as a parameter with an empty text, so the body is not
// used.
TEST_F(SubmitTest, QueryValueKinds) {
  struct Case {
    const char* query;
    base::Value want;
  } cases[] = {
      {"v=1", base::Value(1.0)},          {"v=0", base::Value(0.0)},
      {"v=-2.5e3", base::Value(-2500.0)}, {"v=0x1p4", base::Value(16.0)},
      {"v=t", base::Value(true)},         {"v=False", base::Value(false)},
      {"v=yes", base::Value("yes")},      {"v=", base::Value("")},
      {"v", base::Value("")},             {"v=1e400", base::Value("1e400")},  // beyond the float range
      {"v=%2012", base::Value(" 12")},     {"v=a+b", base::Value("a b")},
  };
  for (const auto& c : cases) {
    auto r = Post(std::string("/v1/data/for/n?") + c.query);
    EXPECT_EQ(r.status, 200) << c.query << ": " << r.body;
    auto sent = Take();
    ASSERT_NE(sent->m, nullptr) << c.query;
    EXPECT_EQ(sent->m->DataMap.at("v"), c.want) << c.query;
  }
}

TEST_F(SubmitTest, JSONBodyWithItsTime) {
  auto r = Post("/v1/data/for/pump7",
                R"({"flow":3,"state":{"a":[1,"x"]},"none":null,"timestamp":"2024-03-01T10:00:00+0100","ID":"x","id":"kept"})");
  EXPECT_EQ(r.status, 200) << r.body;
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  const msg::Msg& m = *sent->m;
  EXPECT_EQ(m.GetCtxTimestamp("Timestamp", base::Time{}), timefmt::DateUTC(2024, 3, 1, 9, 0, 0, 0));
  EXPECT_TRUE(m.GetCtxTimestamp("Timestamp", base::Time{}).IsUTC());
  EXPECT_EQ(m.DataMap.at("flow"), base::Value(3.0));  // JSON numbers are floats
  // Numbers nested in maps and lists become floats too, so the 1 inside "a" is compared with 1.0.
  EXPECT_EQ(m.DataMap.at("state"), base::Value(base::ValueMap{
                                       {"a", base::Value(base::ValueList{base::Value(1.0), base::Value("x")})}}));
  // A JSON null is kept as a metric with a null value; were it dropped, at() would throw.
  EXPECT_TRUE(m.DataMap.at("none").IsNull());
  EXPECT_EQ(m.DataMap.at("id"), base::Value("kept"));  // only "ID" and "timestamp" are left out
  EXPECT_FALSE(m.DataMap.contains("ID"));
  EXPECT_FALSE(m.DataMap.contains("timestamp"));
}

// The offset must be numeric, so a trailing Z is refused, as is a missing offset, while a
// one-digit hour is accepted. For 10:00:00.250-0530 the offset is taken away, giving 15:30 UTC and
// 250000000 nanoseconds.
TEST_F(SubmitTest, TimeForms) {
  struct Case {
    const char* text;
    base::Time want;  // the zero Time: refused
  } cases[] = {
      {"2024-03-01T10:00:00+0100", timefmt::DateUTC(2024, 3, 1, 9, 0, 0, 0)},
      {"2024-03-01T10:00:00+01:00", timefmt::DateUTC(2024, 3, 1, 9, 0, 0, 0)},
      {"2024-03-01T10:00:00.250-0530", timefmt::DateUTC(2024, 3, 1, 15, 30, 0, 250000000)},
      {"2024-03-01T9:00:00+0000", timefmt::DateUTC(2024, 3, 1, 9, 0, 0, 0)},
      {"2024-03-01T10:00:00Z", {}},
      {"2024-03-01T10:00:00", {}},
      {"2024-03-01 10:00:00+0100", {}},
      {"1709283600000", {}},
      {"2024-13-01T10:00:00+0100", {}},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/data/for/n", std::string(R"({"v":1,"timestamp":")") + c.text + "\"}");
    // Taken before the branch, so refused times are also shown to leave the queue empty.
    auto sent = Take();
    if (c.want.IsZero()) {
      EXPECT_EQ(r.status, 500) << c.text;
      // The answer is a JSON string, and plain joining matches it because none of these texts
      // holds a character that JSON escapes.
      EXPECT_EQ(r.body, std::string(R"("Failed to send data for processing : Invalid timestamp format: )") + c.text +
                            "\"")
          << c.text;
      EXPECT_EQ(sent->m, nullptr) << c.text;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.text << ": " << r.body;
    ASSERT_NE(sent->m, nullptr) << c.text;
    EXPECT_EQ(sent->m->GetCtxTimestamp("Timestamp", base::Time{}), c.want) << c.text;
  }
}

// Failures inside SendData close the connection, while a query that cannot be encoded is answered
// earlier, without that header. One bad value refuses the whole request, so a=1 beside v=-Inf is
// not sent. A form-style body such as flow=1 is read as JSON, not as parameters.
TEST_F(SubmitTest, RefusedRequests) {
  struct Case {
    const char* what;
    std::string target;
    std::string body;
    int status;
    std::string answer;
    bool closes;
  } cases[] = {
      {"timestamp not a text", "/v1/data/for/n", R"({"v":1,"timestamp":1709283600})", 500,
       R"("Failed to send data for processing : Invalid data provided")", true},
      {"a list", "/v1/data/for/n", "[1,2]", 500, R"("Failed to send data for processing : Invalid data provided")",
       true},
      {"no body, no query", "/v1/data/for/n", "", 500,
       R"("Failed to send data for processing : Invalid data provided")", true},
      {"not JSON", "/v1/data/for/n", "flow=1", 500, R"("Failed to send data for processing : Invalid data provided")",
       true},
      {"NaN in the query", "/v1/data/for/n?v=NaN", "", 500, R"("Invalid data in query params")", false},
      {"infinity in the query", "/v1/data/for/n?a=1&v=-Inf", "", 500, R"("Invalid data in query params")", false},
  };
  for (const auto& c : cases) {
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
    // An absent header reads as an empty text, which is how the cases that do not close are told
    // apart.
    EXPECT_EQ(r.headers.Get("Connection"), c.closes ? "close" : "") << c.what;
    EXPECT_EQ(Take()->m, nullptr) << c.what;
  }
  // Without a target (the router never matches an empty segment, but the handler stands alone too).
  http::Request req;
  req.method = "POST";
  // Called directly, so no route has filled in "target" and the handler's own check gives the 400.
  auto r = HandleSubmitData(req, &in_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"("Invalid request URL")");
}

TEST_F(SubmitTest, QueryWinsOverTheBody) {
  auto r = Post("/v1/data/for/n?q=1", R"({"b":2})");
  EXPECT_EQ(r.status, 200);
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  // Both names are checked, since a merge of query and body would also contain "q".
  EXPECT_TRUE(sent->m->DataMap.contains("q"));
  EXPECT_FALSE(sent->m->DataMap.contains("b"));
}

// The route feeds the running engine: the posted reading fires a rule and reaches the data cache as
// posted, not normalised.
class SubmitToEngineTest : public testing::EngineFixture {};

TEST_F(SubmitToEngineTest, PostedReadingIsEvaluatedAndCached) {
  // The condition's path joins the posted target and metric name, so 12.5 for flow on pump7 makes
  // it true.
  Rule("pump", "[/pump7/flow] > 10");
  // The fixture's engine is closed before another is made over the same store and queues.
  engine->Close();
  engine = Engine::New(store, queues, Options());
  engine->Start();
  http::Router router;
  auto v1 = router.Group("/v1");
  RegisterDataRoutes(v1, &in);
  http::Request req;
  req.method = "POST";
  req.target = req.path = "/v1/data/for/pump7";
  // The two names differ just in case, and both must reach the cache as separate entries.
  req.raw_query = "flow=12.5&Flow=1";
  ASSERT_EQ(router.Serve(req).status, 200);
  EXPECT_TRUE(runs.AwaitCount("pump", 1));
  std::vector<testing::RecordingCache::Written> written;
  // The engine works on its own time, so the cache is polled. Take may come back empty at first,
  // so results are gathered in `written`, and the assertion guards the written[0] reads below.
  ASSERT_TRUE(testing::Eventually([&] {
    for (auto& w : cache.Take()) written.push_back(std::move(w));
    return !written.empty();
  }));
  EXPECT_EQ(written[0].node, "pump7");
  // The whole table is compared, so an added, renamed or missing metric fails.
  EXPECT_EQ(written[0].data, (msg::ValueTable{{"flow", base::Value(12.5)}, {"Flow", base::Value(1.0)}}));
}

}  // namespace
}  // namespace vaxo::rulesengine
