// The four REST handlers, called as the router calls them, in the order a user's session would.
#include "sensorsim/handlers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "sensorsim/test_util.h"

namespace vaxo::sensorsim {
namespace {

using nlohmann::json;

// Calls the handlers directly with hand-built requests, so no router or socket takes part. The
// helpers are static, which lets the step table below store Stop as a plain function and call
// Start from lambdas that capture nothing.
class HandlersTest : public SimulatorFixture {
 protected:
  static http::Request Post(const char* body, const char* type = "application/json") {
    http::Request req;
    req.method = "POST";
    req.body = body;
    // An empty body is sent without a Content-Type, so Post("") stands for a request that carries
    // nothing at all; a null type leaves the header out for a filled body too.
    if (type != nullptr && *body != 0) req.headers.Set("Content-Type", type);
    return req;
  }
  static http::Response Start(const char* body, const char* type = "application/json") {
    http::Request req = Post(body, type);
    return HandleStart(req);
  }
  static http::Response Stop() {
    http::Request req = Post("");
    return HandleStop(req);
  }
  static json Status() {
    http::Request req;
    req.method = "GET";
    http::Response res = HandleGetStatus(req);
    // EXPECT and not ASSERT, because the ASSERT macros need a function returning void. A body that
    // is not JSON makes parse throw, which fails the test.
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.headers.Get("Connection"), "close");
    return json::parse(res.body);
  }
};

// Each step's status and exact body; 200 answers close the connection, error answers do not.
TEST_F(HandlersTest, StartStopSession) {
  // The rows share one simulator and run top to bottom, so an expected status rests on the rows
  // before it: the second start gets 409 because the {} start succeeded, and the refused periods
  // are tried while nothing runs.
  struct Step {
    const char* what;
    std::function<http::Response()> call;
    int status;
    std::string body;
  };
  // The refusal text shows the parsed period formatted again, not the text that was sent: 61s
  // comes back as 1m1s.
  const std::string range = "frequency must be between 100ms and 60s, got: ";
  const Step steps[] = {
      {"stop before any start", Stop, 409, R"({"error":"Simulator is not running"})"},
      {"start with {}", [] { return Start("{}"); }, 200,
       R"({"frequency":"1s","message":"Simulator started successfully"})"},
      {"start while running", [] { return Start(R"({"frequency":"200ms"})"); }, 409,
       R"({"error":"Simulator is already running"})"},
      {"stop", Stop, 200, R"({"message":"Simulator stopped successfully"})"},
      {"stop again", Stop, 409, R"({"error":"Simulator is not running"})"},
      {"abc", [] { return Start(R"({"frequency":"abc"})"); }, 400,
       R"({"error":"Invalid frequency format: time: invalid duration \"abc\""})"},
      {"10ms", [] { return Start(R"({"frequency":"10ms"})"); }, 400,
       R"({"error":"Failed to start simulator: )" + range + R"(10ms"})"},
      {"61s", [] { return Start(R"({"frequency":"61s"})"); }, 400,
       R"({"error":"Failed to start simulator: )" + range + R"(1m1s"})"},
      {"no body", [] { return Start(""); }, 400,
       R"({"error":"Invalid request body: code=400, message=Request body can't be empty"})"},
      {"a number", [] { return Start(R"({"frequency":200})"); }, 400, ""},
      {"form body", [] { return Start("frequency=200ms", "application/x-www-form-urlencoded"); }, 200,
       R"({"frequency":"200ms","message":"Simulator started successfully"})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    http::Response res = s.call();
    EXPECT_EQ(res.status, s.status) << res.body;
    // An empty expected body, as in the row with a number, means that just the start of the error
    // text is compared; the status is still checked exactly.
    if (!s.body.empty()) {
      EXPECT_EQ(res.body, s.body);
    } else {
      EXPECT_TRUE(res.body.starts_with(R"({"error":"Invalid request body: code=400, )")) << res.body;
    }
    EXPECT_EQ(res.headers.Get("Connection"), s.status == 200 ? "close" : "");
    EXPECT_TRUE(res.headers.Get("Content-Type").starts_with("application/json"));
  }
}

// The status before and after a stop: the last period stays, the stored flag follows the routes.
TEST_F(HandlersTest, StatusFollowsTheSimulator) {
  ASSERT_EQ(Start(R"({"frequency":"200ms"})").status, 200);
  json st = Status();
  EXPECT_EQ(st["running"], true);
  EXPECT_EQ(st["frequency"], "200ms");
  EXPECT_EQ(st["deviceID"], "vSensor");
  EXPECT_EQ(st["metricsCount"], 27);
  EXPECT_EQ(st["config"]["enabled"], true);
  EXPECT_TRUE(st["config"]["updatedAt"].is_string());

  ASSERT_EQ(Stop().status, 200);
  // The stopped simulator object stays in place, so GetStatus still takes the period from it.
  st = Status();
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["frequency"], "200ms");
  EXPECT_EQ(st["deviceID"], "vSensor");
  // StopSimulator itself leaves the stored flag alone; the stop route is what clears it.
  EXPECT_EQ(st["config"]["enabled"], false);
  EXPECT_FALSE(GetConfig().Enabled);
}

// The catalogue as 27 objects with the seven keys in order.
TEST_F(HandlersTest, Metrics) {
  http::Request req;
  req.method = "GET";
  http::Response res = HandleGetMetrics(req);
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Connection"), "close");
  // Compared as raw text because nlohmann::json sorts object keys when parsing, so the parsed rows
  // could not show the key order.
  EXPECT_TRUE(res.body.starts_with(
      R"([{"Name":"bme680_temp_c","Path":"/vSensor/bme680_temp_c","Type":"number","Description":"Temperature",)"
      R"("Range":"20.0 - 35.0","Units":"°C","Features":"Daily sinusoidal cycles, smooth transitions"},)"))
      << res.body.substr(0, 300);
  json rows = json::parse(res.body);
  ASSERT_EQ(rows.size(), 27u);
  EXPECT_EQ(rows[26]["Name"], "tilt_deg");
  EXPECT_EQ(rows[11]["Units"], "");
  for (const auto& r : rows) EXPECT_EQ(r["Path"], "/vSensor/" + r["Name"].get<std::string>());
}

}  // namespace
}  // namespace vaxo::sensorsim
