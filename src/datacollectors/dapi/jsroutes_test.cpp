// The decoder routes through the listener's route table served in-process, with decoder files in a
// temporary codecs folder: the reply tables with their exact texts, what each request publishes, and the
// hand-off map and status document on their own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/decoded.h"
#include "datacollectors/javascriptmanager/javascriptmanager.h"
#include "datacollectors/listener/test_support.h"
#include "platform/json/codec.h"
#include "platform/json/path.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dapi {
namespace {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;
namespace jsm = datacollectors::javascriptmanager;

// Each test writes its decoder scripts, posts bodies through the route table and reads what
// reached the queue with Published(). The tests count on Published() returning just what came
// since the last call: a case that publishes is followed by cases that expect nothing.
class JSRoutesTest : public listener::testing::ListenerFixture<DAPI> {
 protected:
  // The decoder manager is put into deps_ before Make and Route, so the listener under test has it
  // from the start. Init runs while the tests have written no script yet; they add theirs
  // afterwards and expect them to be found.
  void SetUp() override {
    ListenerFixture::SetUp();
    auto decoders = std::make_shared<jsm::JSManager>(dir_ + "/codecs");
    decoders->Init();
    deps_.decoders = decoders;
    Make(4, "listener", queue_);
    Route();
  }
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before the next request. ofstream creates no folders and its failure is not checked here: a
  // script that could not be written shows up as "decoder not found".
  void Decoder(const std::string& name, const std::string& source) {
    std::ofstream(dir_ + "/codecs/" + name + ".js") << source;
  }

  http::Response Post(const std::string& path, std::string body) { return Serve("POST", path, std::move(body)); }
};

// Gives the status as compact JSON, or words saying why there is none, so that a failed comparison
// prints the reason.
std::string StatusOf(const std::string& document) {
  auto v = json::Decode(document);
  if (!v) return "not JSON: " + document;
  const base::Value* s = json::Lookup(*v, "trellivox_context.status");
  if (s == nullptr) return "no status";
  return *json::Encode(*s);
}

// Walks the outcomes of the Node-RED route, one decoder or body for each, then looks closer at
// which document the status was put on.
TEST_F(JSRoutesTest, NodeRedReplies) {
  // Adds its reading to the message it was given and returns that message, so the reply can be
  // checked for both the reading and the original payload.
  Decoder("nodered-flow1", R"(
    function decode(context, msg) {
      msg.trellivox_context.tr = {nodeID: "room1", metrics: {t: {value: msg.payload, ptype: "float64", precision: 1}}};
      return msg;
    })");
  // Each of these decoders leaves the route at a different point: no context, a context without
  // readings, a nodeID that is a number, metrics that are a number, and a timestamp metric that
  // passes HandOffMap but is refused by the publish step.
  Decoder("nodered-plain", "function decode(c, m) { return {other: 1}; }");
  Decoder("nodered-notr", "function decode(c, m) { return {trellivox_context: {flow: 'x'}, z: 1}; }");
  Decoder("nodered-noid", "function decode(c, m) { return {trellivox_context: {tr: {nodeID: 5, metrics: {}}}}; }");
  Decoder("nodered-badmetrics", "function decode(c, m) { return {trellivox_context: {tr: {nodeID: 'a', metrics: 5}}}; }");
  Decoder("nodered-badstamp",
          "function decode(c, m) { return {trellivox_context: {tr: {nodeID: 'a', metrics: {timestamp: {value: 5}}}}}; }");
  const std::string flow1 = R"({"payload":21.57,"trellivox_context":{"unique_identifier":"flow1"}})";
  // A body with nothing but the identifier, enough to choose the decoder.
  auto with = [](const std::string& id) { return R"({"trellivox_context":{"unique_identifier":")" + id + R"("}})"; };

  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply_status;  // the status object, "no status", or the exact reply for the others
    bool publishes = false;
  } cases[] = {
      {"plain words", "not json at all", 200, R"({"code":"codec-nodered-002","message":"invalid request body"})"},
      {"no identifier", R"({"trellivox_context":{}})", 200,
       R"({"code":"codec-nodered-002","message":"unique identifier not found"})"},
      {"numeric identifier", R"({"trellivox_context":{"unique_identifier":7}})", 200,
       R"({"code":"codec-nodered-002","message":"invalid request payload - invalid unique_identifier provided"})"},
      {"missing decoder", with("nope"), 200,
       R"({"code":"codec-nodered-003","message":"error while loading decoder: decoder not found"})"},
      {"nodeID not text", with("noid"), 200,
       R"({"code":"codec-nodered-004","message":"invalid result from decoder - nodeID not provided"})"},
      {"metrics not object", with("badmetrics"), 200,
       R"({"code":"codec-nodered-004","message":"invalid result from decoder - invalid metrics format"})"},
      {"publish refused", with("badstamp"), 200,
       R"({"code":"codec-nodered-005","message":"Failed to send data for processing : Invalid data provided"})"},
      {"no tr part", with("notr"), 200, R"({"code":"codec-nodered-001","message":"Success"})"},
      {"success", flow1, 200, R"({"code":"codec-nodered-001","message":"Success"})", true},
      {"no context", R"({"a":1})", 200, "{\n  \"a\": 1\n}"},
      {"no context in result", with("plain"), 200, "{\n  \"other\": 1\n}"},
      {"array body", "[1,2]", 500, R"("Unknown server error")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response r = Post("/v1/node-red/msg", c.body);
    EXPECT_EQ(r.status, c.status);
    // Expectations that begin with a status object are compared with the status inside the reply;
    // the others, such as the 500 text, with the whole body.
    if (c.reply_status.starts_with("{\"code\"")) {
      EXPECT_EQ(StatusOf(r.body), c.reply_status) << r.body;
      // The line break and two spaces before the name show both the indentation and that the
      // context sits at the top level.
      EXPECT_NE(r.body.find("\n  \"trellivox_context\": {"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, c.reply_status);
    }
    // The 005 case got as far as the send before it was refused, so its connection is closed
    // although nothing was published. "no tr part" is the reverse: a success that sent nothing and
    // leaves the header unset.
    const bool handed_on = c.publishes || c.reply_status.find("005") != std::string::npos;
    EXPECT_EQ(r.headers.Get("Connection"), handed_on ? "close" : "");
    auto sent = Published();
    // An assertion that stops the test, because the lines below read sent[0], which an empty list
    // does not have.
    ASSERT_EQ(sent.size(), c.publishes ? 1u : 0u);
    if (c.publishes) {
      EXPECT_EQ(sent[0]["(device)"], base::Value("room1"));
      // Precision cuts digits off and does not round: 21.57 at one decimal gives 21.5, where
      // rounding would give 21.6.
      EXPECT_EQ(sent[0]["t"], base::Value(21.5));
    }
  }

  // The status goes on the decoder's result, which keeps everything the flow put there.
  http::Response r = Post("/v1/node-red/msg", flow1);
  auto doc = json::Decode(r.body);
  ASSERT_TRUE(doc.has_value()) << r.body;
  EXPECT_NE(json::Lookup(*doc, "trellivox_context.tr.metrics.t"), nullptr) << r.body;
  // The payload keeps its full 21.57; the cut applies to the published reading alone.
  EXPECT_EQ(*json::Lookup(*doc, "payload"), base::Value(21.57));
  // A body of plain words carries only the status.
  r = Post("/v1/node-red/msg", "not json");
  // Decoding and encoding again removes the indentation, so the expected text can be written
  // compactly.
  EXPECT_EQ(*json::Encode(*json::Decode(r.body)),
            R"({"trellivox_context":{"status":{"code":"codec-nodered-002","message":"invalid request body"}}})");
}

// Runs the failures first, each with a decoder of its own, then two good requests to one script,
// to see what it is given and what it keeps between runs.
TEST_F(JSRoutesTest, JavaScriptReplies) {
  // Besides the temperature, each metric reports on the run: calls counts runs in a global of the
  // script, ctx shows the type of the timestamp, its fraction and the source address, and empty
  // tells whether the message was the empty string.
  Decoder("csvtemp", R"(
    var calls = 0;
    function decode(context, msg) {
      calls++;
      var p = msg.split(",");
      return {nodeID: p[0], metrics: {t: {value: parseFloat(p[1]), ptype: "float64", precision: 1},
                                      calls: {value: calls},
                                      ctx: {value: typeof context.timestamp + ":" + (context.timestamp % 1) + ":" + context.source_ip},
                                      empty: {value: msg === ""}}};
    })");
  // A list, a number and a string are all valid JSON, so these three show that the result has to
  // be an object, not merely decodable.
  Decoder("arr", "function decode() { return [1]; }");
  Decoder("num", "function decode() { return 5; }");
  Decoder("txt", "function decode() { return 'abc'; }");
  Decoder("noid", "function decode() { return {metrics: {}}; }");
  Decoder("nometrics", "function decode() { return {nodeID: 'a'}; }");
  // Has a valid nodeID and metrics object, so it passes HandOffMap and fails in the publish step,
  // which wants text for a timestamp.
  Decoder("badstamp", "function decode() { return {nodeID: 'a', metrics: {timestamp: {value: 5}}}; }");
  Decoder("throws", "function decode() { throw new Error('bad payload'); }");

  const std::string f = "invalid result from decoder - ";
  struct Case {
    std::string decoder;
    std::string code;
    std::string message;
  } cases[] = {
      {"missing", "codec-javascript-002", "error while loading decoder: decoder not found"},
      {"..%2Fcodecs%2Fcsvtemp", "codec-javascript-002", "error while loading decoder: decoder not found"},
      {"throws", "codec-javascript-002", "error calling decoder function, Error: bad payload"},
      {"arr", "codec-javascript-004", f + "not json object"},
      {"num", "codec-javascript-004", f + "not json object"},
      {"txt", "codec-javascript-004", f + "not json object"},
      {"noid", "codec-javascript-004", f + "nodeID not provided"},
      {"nometrics", "codec-javascript-004", f + "invalid metrics format"},
      {"badstamp", "codec-javascript-005", "Failed to send data for processing : Invalid data provided"},
  };
  // All of these fail, yet answer 200 with the status object as the entire body. The name with
  // %2F, the escaped slash, spells a way to the existing csvtemp.js through its parent folder and
  // must still be answered as not found.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.decoder);
    http::Response r = Post("/v1/javascript/" + c.decoder, "room1,21.57");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "{\n  \"code\": \"" + c.code + "\",\n  \"message\": \"" + c.message + "\"\n}");
    // Of these failures the 005 one alone had reached the send, which is what closes the
    // connection.
    EXPECT_EQ(r.headers.Get("Connection"), c.code.ends_with("005") ? "close" : "");
    EXPECT_TRUE(Published().empty());
  }

  http::Response r = Post("/v1/javascript/csvtemp", "room1,21.57");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Connection"), "close");
  // rfind from position 0 can match at the very start and nowhere else, so this is a prefix test.
  // It also pins the decoder's member order and the value 21.57 as the script returned it.
  EXPECT_EQ(r.body.rfind("{\n  \"nodeID\": \"room1\",\n  \"metrics\": {\n    \"t\": {\n      \"value\": 21.57,", 0), 0u)
      << r.body;
  auto sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["(device)"], base::Value("room1"));
  EXPECT_EQ(sent[0]["t"], base::Value(21.5));
  // No case in the table ran csvtemp under its own name, so this is its first run.
  EXPECT_EQ(sent[0]["calls"], base::Value(1.0));
  // The timestamp is a number, has no fraction (its remainder by 1 is 0), and the address is that
  // of the in-process client.
  EXPECT_EQ(sent[0]["ctx"], base::Value("number:0:127.0.0.1"));
  EXPECT_EQ(sent[0]["empty"], base::Value(false));

  // Splitting "" gives one empty part, so nodeID is "". That is accepted as text, and the publish
  // step then uses the client address as the device.
  r = Post("/v1/javascript/csvtemp", "");
  sent = Published();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["calls"], base::Value(2.0));  // the script's globals live on
  EXPECT_EQ(sent[0]["empty"], base::Value(true));
}

// Rules the rows pin down: precision applies when the type is "float64" and both value and
// precision are numbers. 2.9 counts as 2, the text "2" and 1e308 leave the value alone, and
// -3.14159 becomes -3.14, cut toward zero. A metric that is not an object is left out, and one
// without a value becomes null.
TEST(HandOffMap, Table) {
  // One fixed time is passed in and formatted here, so rows that fall back to it can be compared
  // as exact text.
  const base::Time now = base::Time::Now();
  const std::string now_text = platform::timefmt::Format(now, platform::timefmt::kOffsetTime);
  // Wraps the text as metric "m" of node "n", for the rows that are about a single metric.
  auto metric = [](const char* v) { return "{\"nodeID\":\"n\",\"metrics\":{\"m\":" + std::string(v) + "}}"; };
  struct Case {
    std::string reading;
    std::string handoff;  // compact JSON of the map
  } cases[] = {
      {metric(R"({"value":3.14159,"ptype":"float64","precision":2})"), R"({"ID":"n","m":3.14})"},
      {metric(R"({"value":3.14159,"ptype":"float64","precision":2.9})"), R"({"ID":"n","m":3.14})"},
      {metric(R"({"value":-3.14159,"ptype":"float64","precision":2})"), R"({"ID":"n","m":-3.14})"},
      {metric(R"({"value":3.14159,"ptype":"float64","precision":"2"})"), R"({"ID":"n","m":3.14159})"},
      {metric(R"({"value":3.14159,"ptype":"float32","precision":2})"), R"({"ID":"n","m":3.14159})"},
      {metric(R"({"value":3.14159,"ptype":"float64","precision":1e308})"), R"({"ID":"n","m":3.14159})"},
      {metric(R"({"value":"x","ptype":"float64","precision":2})"), R"({"ID":"n","m":"x"})"},
      {metric(R"({"ptype":"float64"})"), R"({"ID":"n","m":null})"},
      {metric("5"), R"({"ID":"n"})"},
      {metric(R"({"value":[1,{"a":2}]})"), R"({"ID":"n","m":[1,{"a":2}]})"},
      {R"({"nodeID":"","metrics":{}})", R"({"ID":""})"},
      {R"({"nodeID":"n","timestamp":"2024-05-01T13:45:00+0200","metrics":{}})",
       R"({"ID":"n","timestamp":"2024-05-01T13:45:00+0200"})"},
      {R"({"nodeID":"n","timestamp":"2024-05-01T13:45:00.250+0200","metrics":{}})",
       R"({"ID":"n","timestamp":"2024-05-01T13:45:00.250+0200"})"},
      {R"({"nodeID":"n","timestamp":"yesterday","metrics":{}})", R"({"ID":"n","timestamp":")" + now_text + "\"}"},
      {R"({"nodeID":"n","timestamp":17,"metrics":{}})", R"({"ID":"n","timestamp":")" + now_text + "\"}"},
      {R"({"nodeID":"n","timestamp":"2024-05-01T13:45:00+02:00","metrics":{}})",
       R"({"ID":"n","timestamp":")" + now_text + "\"}"},
      {R"({"nodeID":"n","timestamp":"2024-05-01T13:45:00+0200","metrics":{"ID":{"value":"x"},"timestamp":{"value":1}}})",
       R"({"ID":"x","timestamp":1})"},
  };
  // In the timestamp rows, text in the +0200 form is kept as written, while "yesterday", 17 and
  // the +02:00 form are replaced by the time passed in. The last row shows metrics named "ID" and
  // "timestamp" overwriting the reading's own entries.
  for (const Case& c : cases) {
    auto reading = json::Decode(c.reading);
    ASSERT_TRUE(reading.has_value()) << c.reading;
    auto out = HandOffMap(*reading->IfMap(), now);
    ASSERT_TRUE(out.has_value()) << c.reading;
    EXPECT_EQ(*json::Encode(base::Value(*out)), c.handoff) << c.reading;
  }
  // A missing nodeID and a numeric one are the same fault; an empty text, as the table shows, is
  // none.
  for (const char* bad : {R"({"metrics":{}})", R"({"nodeID":1,"metrics":{}})"}) {
    EXPECT_EQ(HandOffMap(*json::Decode(bad)->IfMap(), now).error(), ReadingFault::kNodeID) << bad;
  }
  // Missing, a list and null all count as no metrics, whereas an empty object is accepted in the
  // table above.
  for (const char* bad : {R"({"nodeID":"a"})", R"({"nodeID":"a","metrics":[]})", R"({"nodeID":"a","metrics":null})"}) {
    EXPECT_EQ(HandOffMap(*json::Decode(bad)->IfMap(), now).error(), ReadingFault::kMetrics) << bad;
  }
}

// Objects along the path keep their other members and order ("z" stays before "a"), and an old
// status is replaced. Text, null, a number or broken JSON on the path gives way to a new object,
// while an array is refused.
TEST(WithStatus, SetsThePathKeepingTheRest) {
  const std::string st = R"({"code":"c","message":"m"})";
  struct Case {
    std::string doc;
    std::string out;  // compact; empty: refused
  } cases[] = {
      {R"({"z":1,"a":2,"trellivox_context":{"keep":true}})",
       R"({"z":1,"a":2,"trellivox_context":{"keep":true,"status":)" + st + "}}"},
      {R"({"trellivox_context":{"status":[1]}})", R"({"trellivox_context":{"status":)" + st + "}}"},
      {R"({"trellivox_context":"text"})", R"({"trellivox_context":{"status":)" + st + "}}"},
      {R"({"trellivox_context":null})", R"({"trellivox_context":{"status":)" + st + "}}"},
      {"plain words", R"({"trellivox_context":{"status":)" + st + "}}"},
      {"{broken", R"({"trellivox_context":{"status":)" + st + "}}"},
      {"42", R"({"trellivox_context":{"status":)" + st + "}}"},
      {"[1]", ""},
      {R"({"trellivox_context":[1]})", ""},
  };
  for (const Case& c : cases) {
    auto out = WithStatus(c.doc, "c", "m");
    if (c.out.empty()) {
      EXPECT_FALSE(out.has_value()) << c.doc;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.doc;
    std::string compact;
    // Drops spaces and line breaks outside strings, turning "keep": true into "keep":true, so that
    // the member order is compared as well. Flipping at every quote is enough because no text in
    // the table contains an escaped quote.
    bool in_string = false;
    for (char ch : *out) {
      if (ch == '"') in_string = !in_string;
      if (in_string || (ch != ' ' && ch != '\n')) compact.push_back(ch);
    }
    EXPECT_EQ(compact, c.out) << c.doc;
  }
}

}  // namespace
}  // namespace vaxo::datacollectors::dapi
