// The query and listing handlers over a store in memory: the answers of every format, byte for byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "metricapi/metricapi.h"
#include "metricapi/test_support.h"
#include "platform/http/router.h"

namespace vaxo::metricapi {
namespace {

namespace http = platform::http;
using testing_util::FakeStore;

// Runs the query and listing handlers against a small in-memory store and compares status and body
// as one string, so a change in key order or number format shows up as a failure. The fixture
// fills the store with history rows, latest values and a registry, and gives the handler a pointer
// to it; Query and Get build requests and call the handler without a router. Tests may alter the
// store between calls, since the handler reads it at the time of the request. The last test goes
// through a real router instead and checks which paths are mounted.
class HandlerTest : public ::testing::Test {
 protected:
  // History rows use keys such as "m1.t" and latest values use "m1/t". The row at 2000 has no
  // m1.s, which gives the null cells in the expected answers. The fourth registry field marks the
  // device "off" as disabled.
  HandlerTest() {
    store_.rows = {{1000, {{"m1.t", 10.0}, {"m1.s", std::string("x")}}}, {2000, {{"m1.t", 30.0}}}};
    store_.SetLatest("m1/t", 30.0, 2000);
    store_.SetLatest("m1/s", std::string("x"), 1500);
    store_.SetLatest("m2/pos", metric::LatLon{1.5, -2}, 1700);
    store_.registry = {{"m1", "s", "string"}, {"m1", "t", "number"}, {"m2", "pos", "latlon"},
                       {"off", "x", "number", true}};
  }

  // An empty content type leaves the header out altogether, which is a different case from a wrong
  // one.
  http::Response Query(std::string body, std::string content_type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.target = req.path = "/v1/query";
    if (!content_type.empty()) req.headers.Add("Content-Type", content_type);
    req.body = std::move(body);
    return handler_.GetData(req);
  }
  // The query goes in as raw text, so the percent escapes in the cases below are decoded by the
  // request itself.
  http::Response Get(bool nodes, std::string query) {
    http::Request req;
    req.method = "GET";
    req.raw_query = query;
    req.target = req.path = nodes ? "/v1/nodes" : "/v1/metrics";
    return nodes ? handler_.ListNodes(req) : handler_.ListMetrics(req);
  }

  FakeStore store_;
  // Declared after store_, so it is destroyed first and its pointer does not outlive the store.
  // The constructor body fills the store later, which works because the handler holds its address.
  MetricHandler handler_{Deps{.cache = &store_}};
};

std::string Answer(const http::Response& r) { return std::to_string(r.status) + " " + r.body; }

TEST_F(HandlerTest, FormatsOfEveryQuery) {
  // A fragment without outer braces: its last brace closes timeRange, and each case that appends
  // it adds the brace for the whole object.
  const std::string hist = R"("queryType":"history","timeRange":{"startTimestamp":0,"endTimestamp":5000})";
  // The paging cases fit together: limit 1 returns the row at 1000 with cursor 1000, and a query
  // with that cursor starts after it, at 2000, with no cursor left. In the aggregation case, 1000
  // ms and 2000 ms fall in the day starting at 0, giving [0,2]. In the data-point case, "m1/t"
  // repeats "/m1/t" and is dropped, as is the path of three parts, while a metric without a value
  // is listed with time 0 and null.
  const struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"latest data points", R"({"metrics":["/m1/t","m1/t","/m2/pos","/m1/none","/a/b/c"],"queryType":"latest",
         "dataFormat":"rows","sort":"desc","limit":1})",
       R"(200 {"data":[{"metric":"/m1/t","timestamp":2000,"value":30},{"metric":"/m2/pos","timestamp":1700,)"
       R"("value":[1.5,-2]},{"metric":"/m1/none","timestamp":0,"value":null}]})"},
      // A path without its leading slash is not read: its values are null.
      {"rows", R"({"metrics":["/m1/t","m1/s","/m1/none","/bad"],"dataFormat":"rows",)" + hist + "}",
       R"(200 {"metrics":["/m1/t","m1/s","/m1/none","/bad"],"data":[[1000,10,null,null,null],[2000,30,null,null,null]]})"},
      {"columns", R"({"metrics":["/m1/t","/m1/s"],"dataFormat":"columns",)" + hist + "}",
       R"(200 {"metrics":["/m1/t","/m1/s"],"timestamps":[1000,2000],"data":[[10,30],["x",null]]})"},
      {"paged rows with a further page", R"({"metrics":["/m1/t"],"dataFormat":"rows","limit":1,)" + hist + "}",
       R"(200 {"metrics":["/m1/t"],"data":[[1000,10]],"cursor":1000,"count":1})"},
      {"paged columns, last page", R"({"metrics":["/m1/t"],"dataFormat":"columns","cursor":1000,)" + hist + "}",
       R"(200 {"metrics":["/m1/t"],"timestamps":[2000],"data":[[30]],"count":1})"},
      {"empty result", R"({"metrics":["/m9/t"],"dataFormat":"columns","queryType":"history",)"
                       R"("timeRange":{"startTimestamp":8000,"endTimestamp":9000}})",
       R"(200 {"metrics":["/m9/t"],"timestamps":[],"data":[[]]})"},
      {"filter", R"({"metrics":["/m1/t"],"dataFormat":"rows","filters":{"expressions":["metric('/m1/t') > 20"]},)" +
                     hist + "}",
       R"(200 {"metrics":["/m1/t"],"data":[[2000,30]]})"},
      {"aggregation newest first", R"({"metrics":["/m1/t"],"dataFormat":"rows","sort":"desc",)"
                                   R"("aggregation":{"type":"count","interval":"1d"},)" + hist + "}",
       R"(200 {"metrics":["/m1/t"],"data":[[0,2]]})"},
      {"table", R"({"queryType":"latest","dataFormat":"table","devices":["m1","m2","m3"],"metricNames":["t","s"]})",
       R"(200 {"header":["Device","t","s"],"data":[["m1",30,"x"],["m2",null,null],["m3",null,null]],)"
       R"("metadata":[{"timestamps":[["",2000,1500],["",0,0],["",0,0]]}],"total":3,"limit":0,"offset":0})"},
      {"table page", R"({"queryType":"latest","dataFormat":"table","nodes":["m1","m2","m3"],"devices":["x"],)"
                     R"("metricNames":["pos"],"limit":1,"offset":1})",
       R"(200 {"header":["Device","pos"],"data":[["m2",[1.5,-2]]],"metadata":[{"timestamps":[["",1700]]}],)"
       R"("total":3,"limit":1,"offset":1})"},
      {"table offset at the end", R"({"queryType":"latest","dataFormat":"table","nodes":["m1"],"metricNames":["t"],)"
                                  R"("offset":1})",
       R"(200 {"header":["Device","t"],"data":[],"metadata":[{"timestamps":[]}],"total":1,"limit":0,"offset":1})"},
  };
  // In the table cases the total stays at the number of requested nodes, even when the offset
  // leaves no rows. The page case gives devices as well as nodes, and the devices have no effect.
  for (const auto& c : cases) EXPECT_EQ(Answer(Query(c.body)), c.want) << c.name;
}

TEST_F(HandlerTest, Failures) {
  const std::string bad_format = R"(400 {"status":"error","error":"Invalid request format"})";
  // The body is good JSON here, so the refusal comes from the content type.
  EXPECT_EQ(Answer(Query(R"({"metrics":["/m1/t"]})", "text/plain")), bad_format);
  EXPECT_EQ(Answer(Query(R"(metrics=/m1/t)", "application/x-www-form-urlencoded")), bad_format);
  EXPECT_EQ(Answer(Query(R"({"metrics":["/m1/t"]})", "")), bad_format);
  EXPECT_EQ(Answer(Query("")), bad_format);
  // A number in quotes is not converted; it fails the parse and gets the same general message as
  // an empty body.
  EXPECT_EQ(Answer(Query(R"({"limit":"5"})")), bad_format);
  // Unlike a parse error, a failed validation tells the client its reason.
  EXPECT_EQ(Answer(Query(R"({"metrics":["/m1/t"],"queryType":"history","dataFormat":"rows"})")),
            R"(400 {"status":"error","error":"time range required for history queries"})");
  // None of the six refusals above may have touched the store.
  EXPECT_EQ(store_.reads, 0);

  // The read runs before the data format is refused.
  EXPECT_EQ(Answer(Query(R"({"metrics":["/m1/t"],"queryType":"memory","dataFormat":"datapoint"})")),
            R"(400 {"status":"error","error":"Unsupported data format"})");
  // The refused format still costs one read, which fixes the order of the two steps.
  EXPECT_EQ(store_.reads, 1);
  // The store's message appears after the handler's own prefix, with status 500.
  store_.fail_read = "invalid query type";
  EXPECT_EQ(Answer(Query(R"({"metrics":["/m1/t"],"queryType":"memory","dataFormat":"rows"})")),
            R"(500 {"status":"error","error":"Failed to fetch metrics: invalid query type"})");
  // With no store set, a valid request must end in an answer and not in a null access.
  MetricHandler none(Deps{});
  http::Request req;
  // The extra parameter must be accepted too: were it refused, the status below would be 400.
  req.headers.Add("Content-Type", "application/json; charset=utf-8");
  req.body = R"({"metrics":["/m1/t"],"queryType":"latest","dataFormat":"rows"})";
  EXPECT_EQ(none.GetData(req).status, 500);
}

TEST_F(HandlerTest, ListMetrics) {
  // The expected records, with keys in the fixed order node, metric, path, type.
  const std::string m1s = R"({"node":"m1","metric":"s","path":"/m1/s","type":"string"})";
  const std::string m1t = R"({"node":"m1","metric":"t","path":"/m1/t","type":"number"})";
  const std::string m2 = R"({"node":"m2","metric":"pos","path":"/m2/pos","type":"latlon"})";
  // "total" counts the records in the answer: limit=1 gives 1 although three match. A limit of 0
  // falls back to the default, and 2147483648 is one past the 32-bit range. For devices=m2&limit=2
  // the first two records belong to m1, so nothing is left after the device filter. A list of
  // nothing but commas and spaces names no device and filters nothing.
  const struct {
    const char* query;
    std::string want;
  } cases[] = {
      {"", "200 {\"metrics\":[" + m1s + "," + m1t + "," + m2 + "],\"total\":3}"},
      {"limit=0", "200 {\"metrics\":[" + m1s + "," + m1t + "," + m2 + "],\"total\":3}"},
      {"limit=-1", "200 {\"metrics\":[" + m1s + "," + m1t + "," + m2 + "],\"total\":3}"},
      {"limit=1", "200 {\"metrics\":[" + m1s + "],\"total\":1}"},
      {"limit=x", R"(400 {"status":"error","error":"Invalid limit parameter"})"},
      {"limit=2147483648", R"(400 {"status":"error","error":"Invalid limit parameter"})"},
      {"type=number", "200 {\"metrics\":[" + m1t + "],\"total\":1}"},
      {"type=Number", R"(400 {"status":"error","error":"Invalid type filter. Must be: number, bool, string, or latlon"})"},
      {"pattern=M1%2FT", "200 {\"metrics\":[" + m1t + "],\"total\":1}"},
      {"devices=m1", "200 {\"metrics\":[" + m1s + "," + m1t + "],\"total\":2}"},
      {"devices=%20m2%20,,zz", "200 {\"metrics\":[" + m2 + "],\"total\":1}"},
      {"devices=,%20,", "200 {\"metrics\":[" + m1s + "," + m1t + "," + m2 + "],\"total\":3}"},
      {"devices=m2&limit=2", R"(200 {"metrics":[],"total":0})"},  // the limit applies first
      {"devices=off", R"(200 {"metrics":[],"total":0})"},         // disabled devices are left out
  };
  for (const auto& c : cases) EXPECT_EQ(Answer(Get(false, c.query)), c.want) << c.query;
}

TEST_F(HandlerTest, ListNodes) {
  // Names and details are set by hand and are independent of the registry filled by the fixture.
  store_.nodes.Names = {"m1", "m2"};
  store_.nodes.Details = {{"m1", base::ValueMap{{"metricCount", 2.0}}}, {"m2", base::ValueMap{{"metricCount", 1.0}}}};
  EXPECT_EQ(Answer(Get(true, "")),
            R"(200 {"nodes":["m1","m2"],"metadata":{"m1":{"metricCount":2},"m2":{"metricCount":1}},"total":2})");
  // Naming nodes switches to another answer, an object keyed by node with the metric records. The
  // disabled device is included here, unlike in the metric listing, and the unknown name has no
  // key.
  EXPECT_EQ(Answer(Get(true, "nodes=m2,%20off,nobody")),
            R"(200 {"m2":[{"node":"m2","metric":"pos","path":"/m2/pos","type":"latlon"}],)"
            R"("off":[{"node":"off","metric":"x","path":"/off/x","type":"number"}]})");
  EXPECT_EQ(Answer(Get(true, "nodes=nobody,nothing")), "200 {}");
  // With nothing to list, the answer keeps an empty array and an empty object rather than null.
  store_.nodes = {};
  EXPECT_EQ(Answer(Get(true, "")), R"(200 {"nodes":[],"metadata":{},"total":0})");
}

TEST(RegisterHandlers, MountsTheSixRoutes) {
  FakeStore store;
  store.SetLatest("m1/t", 30.0, 2000);
  http::Router router;
  // The router's handlers use the store through this pointer, so the store is declared before the
  // router and outlives it.
  RegisterHandlers(router, {.cache = &store});
  // Both paths must give the same query answer.
  for (const char* path : {"/api/v2/get/data", "/api/v2/query"}) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.headers.Add("Content-Type", "application/json");
    req.body = R"({"metrics":["/m1/t"],"queryType":"latest","dataFormat":"datapoint"})";
    EXPECT_EQ(Answer(router.Serve(req)), R"(200 {"data":[{"metric":"/m1/t","timestamp":2000,"value":30}]})") << path;
  }
  // The status is enough here; the contents are covered by the tests above.
  for (const char* path : {"/api/v2/metrics", "/api/v2/nodes"}) {
    http::Request req;
    req.method = "GET";
    req.target = req.path = path;
    EXPECT_EQ(router.Serve(req).status, 200) << path;
  }
  // These paths must lead to a different handler than the queries. The message shows it: GetData
  // says "Unsupported data format", with a capital and without the format's name.
  for (const char* path : {"/api/v2/set/data", "/api/v2/data"}) {
    http::Request req;
    req.method = "POST";
    req.target = req.path = path;
    req.headers.Add("Content-Type", "application/json");
    req.body = R"({"dataFormat":"rows"})";
    EXPECT_EQ(Answer(router.Serve(req)), R"(400 {"status":"error","error":"unsupported data format: rows"})") << path;
  }
}

}  // namespace
}  // namespace vaxo::metricapi
