/*
 * Checks the inspector's handlers from two sides. Most tests call HandlerSet methods directly on
 * an Inspector of their own, with a capacity picked for the case, and compare status and body
 * text. The last one goes through a Router to show that the mounted paths reach the right
 * handlers. That test works on the process-wide inspector, so unlike the others it shares state
 * outside itself and has to leave it empty.
 */
#include "datainspector/handlers.h"

#include <gtest/gtest.h>

#include "platform/json/codec.h"

namespace vaxo::datainspector {
namespace {

namespace http = platform::http;

// Leaves path and parameters unset, which is enough for a direct handler call; GetRecord also
// needs params, and the router test adds the path.
http::Request request(std::string method, std::string body = "") {
  http::Request req;
  req.method = std::move(method);
  req.body = std::move(body);
  return req;
}

std::string body(const http::Response& res) { return res.body; }

// An event with a fixed time, 2024-05-01T10:00:00Z, so that the Records test can compare the
// timestamp as text. No metadata is set, so a test that needs a device or collector name adds it.
Event captured(std::string source, std::string status = "ok") {
  Event e;
  e.Source = std::move(source);
  e.Label = "/dev/ttyUSB0";
  e.Status = std::move(status);
  e.Timestamp = base::Time::UnixMilli(1714557600000);
  return e;
}

TEST(InspectorRoutesTest, FreshInspector) {
  Inspector insp(1000);
  HandlerSet h(insp);
  auto req = request("GET");
  auto count = h.Count(req);
  EXPECT_EQ(count.status, 200);
  EXPECT_EQ(body(count), R"({"maxBufferSize":1000,"currentRecords":0,"evictedRecords":0})");
  EXPECT_EQ(body(h.Status(req)), R"({"enabled":false})");
  EXPECT_EQ(body(h.GetConfig(req)), R"({"enabled":false})");
  EXPECT_EQ(body(h.ListRecords(req)),
            R"j({"schema":{"defaultSort":{"column":"timestamp","direction":"desc"},"columns":[)j"
            R"j({"id":"timestamp","label":"Time","format":"datetime","width":"md","tooltip":"Emission time (UTC)"},)j"
            R"j({"id":"source","label":"Source","format":"chip","width":"md","tooltip":"Configured data collector name )j"
            R"j((e.g. DefaultHTTPListener, HiveMQClient, Modbus-Panel-1)"},)j"
            R"j({"id":"deviceID","label":"Device","format":"text","width":"md","tooltip":"Resolved device identifier"},)j"
            R"j({"id":"channel","label":"Channel","format":"code","width":"lg","tooltip":"Inbound channel within the )j"
            R"j(collector, written '\u003clocal\u003e \u003c- \u003cremote\u003e' (remote omitted when none, e.g. serial)"}]},)j"
            R"j("data":[]})j");
}

TEST(InspectorRoutesTest, SwitchingAndClearing) {
  Inspector insp(1000);
  HandlerSet h(insp);
  auto req = request("POST");
  struct Step {
    const char* name;
    http::Response (HandlerSet::*route)(http::Request&);
    bool enabled_after;
    int held_after;  // events held after the step; one event is offered before each step
  };
  // The steps run in order on one inspector. The event offered before "stop keeps" arrives while
  // capture is on, so one is held; the next arrives while it is off, so the count stays 1. Before
  // "enable empties" a second one is kept, and the handler then drops both.
  const Step steps[] = {
      {"start", &HandlerSet::Start, true, 0},  // offered while off: not kept
      {"stop keeps", &HandlerSet::Stop, false, 1},
      {"start keeps", &HandlerSet::Start, true, 1},
      {"enable empties", &HandlerSet::Enable, true, 0},
      {"clear keeps the switch", &HandlerSet::Clear, true, 0},
      {"disable empties", &HandlerSet::Disable, false, 0},
  };
  for (const auto& s : steps) {
    insp.Record(captured("serial"));
    auto res = (h.*s.route)(req);
    EXPECT_EQ(res.status, 204) << s.name;
    EXPECT_TRUE(res.body.empty()) << s.name;
    EXPECT_EQ(insp.Enabled(), s.enabled_after) << s.name;
    EXPECT_EQ(insp.Count(), s.held_after) << s.name;
  }
}

TEST(InspectorRoutesTest, Config) {
  Inspector insp(10);
  HandlerSet h(insp);
  struct Step {
    const char* name;
    const char* body;
    int status;
    const char* answer;
  };
  // Order matters here too: the first step sets the filter that the refused bodies must leave in
  // place, and the last one switches capture on and removes it. Two of the refused bodies ask for
  // "enabled": true, so a half-applied body would show in the switch.
  const Step steps[] = {
      {"filter only: switch off", R"({"filter":{"match":"any","conditions":[{"field":"source","operator":"eq","value":"a"}]}})",
       200, R"({"enabled":false,"filter":{"match":"any","conditions":[{"field":"source","operator":"eq","value":"a"}]}})"},
      {"bad match kept the old", R"({"enabled":true,"filter":{"match":"ANY","conditions":[]}})", 400,
       R"j({"error":"invalid match mode \"ANY\" (want \"all\" or \"any\")"})j"},
      {"bad operator", R"({"enabled":true,"filter":{"conditions":[{"field":"source","operator":"gt","value":"a"}]}})", 400,
       R"({"error":"condition 0: invalid operator \"gt\""})"},
      {"not a config", R"([])", 400, nullptr},
      {"empty body", "", 400, nullptr},
      {"enabled only: filter removed", R"({"enabled":true})", 200, R"({"enabled":true})"},
  };
  for (const auto& s : steps) {
    auto req = request("POST", s.body);
    auto res = h.SetConfig(req);
    EXPECT_EQ(res.status, s.status) << s.name;
    if (s.answer != nullptr) {
      EXPECT_EQ(body(res), s.answer) << s.name;
    } else {
      // Steps without an answer compare only the prefix, because the rest is the binder's own
      // error text.
      EXPECT_TRUE(body(res).starts_with(R"({"error":"invalid config body: )")) << s.name << ": " << body(res);
    }
    if (s.status == 400) {  // nothing changed
      EXPECT_FALSE(insp.Enabled()) << s.name;
      EXPECT_TRUE(insp.Filter()) << s.name;
    }
  }

  // Capture is still on from the last step, so the answer also shows that removing the filter
  // leaves the switch alone.
  insp.SetFilter(Filter{"", {{"device", "eq", "x"}}});
  auto req = request("DELETE");
  EXPECT_EQ(body(h.ClearFilter(req)), R"({"enabled":true})");
  EXPECT_FALSE(insp.Filter());
}

TEST(InspectorRoutesTest, Records) {
  // Room for two events, so the third one recorded pushes out number 1 and leaves 2 and 3.
  Inspector insp(2);
  HandlerSet h(insp);
  insp.SetEnabled(true);
  Event failed = captured("modbus", "error");
  failed.Message = "no reply";
  failed.Metadata = {{"dataCollector", "Panel-1"}, {"deviceID", "pump"}};
  insp.Record(captured("serial"));                 // 1, evicted below
  insp.Record(failed);                             // 2
  insp.Record(captured("tcp"));                    // 3

  auto list_req = request("GET");
  auto list = platform::json::Decode(body(h.ListRecords(list_req)));
  ASSERT_TRUE(list);
  const auto& rows = *list->IfMap()->at("data").IfList();
  ASSERT_EQ(rows.size(), 2u);
  const auto& newest = *rows[0].IfMap();
  // JSON numbers decode as floating point, hence 3.0 rather than 3.
  EXPECT_EQ(newest.at("sequenceNumber"), base::Value(3.0));
  // Only the failed event carries a badge; this one has status "ok".
  EXPECT_FALSE(newest.contains("badge"));
  const auto& older = *rows[1].IfMap();
  EXPECT_EQ(older.at("badge"), base::Value(base::ValueMap{{"label", "error"}, {"tooltip", "no reply"}}));
  // The collector and device names come from the metadata, so "Panel-1" is shown in place of the
  // event's Source "modbus", and the channel is its Label.
  EXPECT_EQ(older.at("master"), base::Value(base::ValueMap{{"timestamp", "2024-05-01T10:00:00Z"},
                                                           {"source", "Panel-1"},
                                                           {"deviceID", "pump"},
                                                           {"channel", "/dev/ttyUSB0"}}));

  struct Case {
    const char* param;
    int status;
    const char* answer;
  };
  // The first two are not unsigned decimals and give 400. The others parse but name no held event:
  // numbering starts at 1, number 1 was evicted, and 99 was not reached.
  const Case cases[] = {
      {"abc", 400, R"({"error":"invalid sequence: abc"})"},
      {"-1", 400, R"({"error":"invalid sequence: -1"})"},
      {"0", 404, ""},
      {"1", 404, ""},  // evicted
      {"99", 404, ""},
  };
  for (const auto& c : cases) {
    auto req = request("GET");
    req.params = {{"sequenceNumber", c.param}};
    auto res = h.GetRecord(req);
    EXPECT_EQ(res.status, c.status) << c.param;
    EXPECT_EQ(body(res), c.answer) << c.param;
  }
  auto req = request("GET");
  req.params = {{"sequenceNumber", "2"}};
  auto one = h.GetRecord(req);
  EXPECT_EQ(one.status, 200);
  // The detailed record shows the status as "ERROR", where the list row above has "error"; both
  // take the tooltip from Message.
  EXPECT_NE(body(one).find(R"("title":"Failure reason","badge":{"label":"ERROR","tooltip":"no reply"})"),
            std::string::npos)
      << body(one);
}

TEST(InspectorRoutesTest, RoutesServeTheProcessInspector) {
  http::Router router;
  auto v1 = router.Group("/v1");
  RegisterRoutes(router, v1);
  auto call = [&](std::string method, std::string path, std::string b = "") {
    http::Request req = request(std::move(method), std::move(b));
    req.path = path;
    req.target = path;
    return router.Serve(req);
  };
  // Enable empties the ring first, so the count of exactly 1 below holds whatever was captured
  // earlier in this process.
  EXPECT_EQ(call("POST", "/v1/datainspector/enable").status, 204);
  EXPECT_TRUE(IsEnabled());
  Capture(captured("serial"));
  EXPECT_EQ(body(call("GET", "/v1/datainspector/status")), R"({"enabled":true})");
  EXPECT_NE(body(call("GET", "/v1/datainspector/count")).find(R"("currentRecords":1)"), std::string::npos);
  const std::string records = body(call("GET", "/v1/datainspector/records"));
  EXPECT_NE(records.find(R"("source":"serial")"), std::string::npos) << records;
  EXPECT_EQ(call("POST", "/v1/datainspector/config", R"({"enabled":false})").status, 200);
  EXPECT_FALSE(IsEnabled());
  EXPECT_EQ(call("DELETE", "/v1/datainspector/config/filter").status, 200);
  // A 400 shows that the path reached GetRecord, since the list route would answer 200.
  EXPECT_EQ(call("GET", "/v1/datainspector/records/abc").status, 400);
  // Disable comes last on purpose: it switches capture off and empties the ring, which leaves the
  // shared inspector clear for other tests.
  for (const char* path : {"/v1/datainspector/start", "/v1/datainspector/stop", "/v1/datainspector/clear",
                           "/v1/datainspector/disable"}) {
    EXPECT_EQ(call("POST", path).status, 204) << path;
  }
  EXPECT_EQ(Default().Count(), 0);
}

}  // namespace
}  // namespace vaxo::datainspector
