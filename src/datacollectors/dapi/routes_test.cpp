// The configured routes and the catch-all: their value maps and device identifiers as tables, then the
// routes served in-process through the listener's route table (what is published and what is answered).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/routevalues.h"
#include "datacollectors/javascriptmanager/javascriptmanager.h"
#include "datacollectors/listener/test_support.h"
#include "platform/json/codec.h"

namespace vaxo::datacollectors::dapi {
namespace {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;
namespace jsm = datacollectors::javascriptmanager;

// A map as compact JSON (keys sorted), for readable comparisons.
std::string J(const base::ValueMap& m) { return *json::Encode(base::Value(m)); }

// Adds the fields in the order given, so a table row can offer one name twice in different case
// and check which value is kept.
http::Headers H(std::initializer_list<std::pair<std::string, std::string>> fields) {
  http::Headers h;
  for (const auto& [k, v] : fields) h.Add(k, v);
  return h;
}

// Each row compares the whole map as JSON, so an unexpected extra entry fails a row just as a
// missing one does.
TEST(RouteValuesTest, FamiliesOfAConfiguredRoute) {
  struct Case {
    std::string name;
    std::string path;
    http::Params params;
    std::string query;
    http::Headers headers;
    std::string body;
    std::string want;
  } cases[] = {
      {"root path gives one empty piece", "/", {}, "", {}, "", R"({"u_0":""})"},
      {"empty pieces keep their place", "/a//b/", {}, "", {}, "", R"({"u_0":"a","u_1":"","u_2":"b"})"},
      {"path parameters and the wildcard", "/s/A7/x/y", {{"id", "A7"}, {"*", "x/y"}}, "", {}, "",
       R"({"p_*":"x/y","p_id":"A7","u_0":"s","u_1":"A7","u_2":"x","u_3":"y"})"},
      {"query typing: numbers, words, text; first value wins", "/q", {},
       "n=42&h=0x1p4&g=0x10&b=True&f=F&t=yes&n=7&e=", {}, "",
       R"({"q_b":true,"q_e":"","q_f":false,"q_g":"0x10","q_h":16,"q_n":42,"q_t":"yes","u_0":"q"})"},
      {"headers lower-cased, credentials left out, first value wins", "/h", {}, "",
       H({{"X-Api-Key", "k1"}, {"x-api-key", "k2"}, {"Authorization", "Bearer s"}, {"Cookie", "c=1"},
          {"Proxy-Authorization", "p"}}),
       "", R"({"h_x-api-key":"k1","u_0":"h"})"},
  };
  // In the typing row, 0x1p4 becomes 1 times 2 to the 4th, 16, while 0x10 has no exponent and
  // stays text. True and F become booleans, yes does not, and e= is kept as empty text. Of n=42
  // and n=7 the map holds 42.
  for (const auto& c : cases) {
    base::ValueMap v = RouteRequestValues(c.path, c.params, http::ParseQuery(c.query), c.headers);
    EXPECT_EQ(J(v), c.want) << c.name;
  }
  // The words for infinity and not-a-number are numbers too (they cannot be written as JSON).
  base::ValueMap v = RouteRequestValues("/", {}, http::ParseQuery("x=NaN&y=-Inf&z=infinity"), {});
  EXPECT_TRUE(v.at("q_x").IsFloat());
  EXPECT_TRUE(v.at("q_y").IsFloat());
  EXPECT_TRUE(v.at("q_z").IsFloat());
}

// Only a body that parses completely as a JSON object is flattened. The first row shows that empty
// objects and lists leave no entry while a null does; text after the closing brace sends the whole
// body to "body", and a bare 21.5 stays text there instead of becoming a number.
TEST(RouteValuesTest, BodyFlatteningAndTextFallback) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {R"({"a":{"b":1},"c":[5,6],"e":{},"l":[],"n":null})", R"({"a_b":1,"c_0":5,"c_1":6,"n":null})"},
      {"  \n{\"s\":\"x\"}", R"({"s":"x"})"},
      {"[1,2]", R"({"body":"[1,2]"})"},
      {"{\"a\":1} trailing", R"({"body":"{\"a\":1} trailing"})"},
      {"21.5", R"({"body":"21.5"})"},
      {"", "{}"},
  };
  for (const auto& c : cases) {
    // AddBodyValues adds to whatever the map already holds, so each row starts from a fresh one.
    base::ValueMap v;
    AddBodyValues(c.body, &v);
    EXPECT_EQ(J(v), c.want) << c.body;
  }
}

// The rows cover the sources RouteDeviceID knows, then the ways a source can miss: an empty fixed
// value, an entry that is a number, a missing header, an index past the end and a name in the
// wrong case.
TEST(RouteValuesTest, DeviceIdentifierOfAConfiguredRoute) {
  // This map has neither nodeID nor target, so a row whose source misses here must end at the
  // client address. The key "id" exists as the number q_id and as the text p_id: the query row
  // therefore falls back, while the url_param row finds P1.
  const base::ValueMap values{{"u_0", base::Value("sensors")}, {"u_1", base::Value("A7")},
                              {"p_id", base::Value("P1")},      {"q_id", base::Value(42.0)},
                              {"q_dev", base::Value("Q1")},     {"h_x-dev", base::Value("H1")},
                              {"sensor_id", base::Value("B7")}, {"num", base::Value(5.0)}};
  // Both fallback entries are text here, so N1 shows that nodeID is asked before target.
  const base::ValueMap with_node{{"nodeID", base::Value("N1")}, {"target", base::Value("T1")}};
  // Here nodeID is a number and is passed over, which makes target the answer.
  const base::ValueMap with_target{{"nodeID", base::Value(3.0)}, {"target", base::Value("T1")}};
  struct Case {
    std::string name;
    RouteConfig rc;
    // Points at one of the three maps above, so a row picks its fallback without repeating the
    // entries.
    const base::ValueMap* values;
    std::string want;
  } cases[] = {
      {"ip", {.DeviceIDSource = "ip"}, &values, "10.0.0.5"},
      {"fixed", {.DeviceIDSource = "fixed", .DeviceIDFixed = "F1"}, &values, "F1"},
      {"fixed but empty falls back", {.DeviceIDSource = "fixed"}, &with_node, "N1"},
      {"query text", {.DeviceIDSource = "query", .DeviceIDKey = "dev"}, &values, "Q1"},
      {"query typed as a number does not count", {.DeviceIDSource = "query", .DeviceIDKey = "id"}, &values, "10.0.0.5"},
      {"header, key in any case", {.DeviceIDSource = "header", .DeviceIDKey = "X-Dev"}, &values, "H1"},
      {"missing header", {.DeviceIDSource = "header", .DeviceIDKey = "X-None"}, &with_target, "T1"},
      {"payload flat key", {.DeviceIDSource = "payload", .DeviceIDKey = "sensor_id"}, &values, "B7"},
      {"payload entry that is a number", {.DeviceIDSource = "payload", .DeviceIDKey = "num"}, &values, "10.0.0.5"},
      {"url index", {.DeviceIDSource = "url_index", .DeviceIDURLIndex = 1}, &values, "A7"},
      {"url index beyond the end", {.DeviceIDSource = "url_index", .DeviceIDURLIndex = 9}, &with_node, "N1"},
      {"url param", {.DeviceIDSource = "url_param", .DeviceIDKey = "id"}, &values, "P1"},
      {"unknown source (case-sensitive)", {.DeviceIDSource = "IP"}, &with_target, "T1"},
  };
  for (const auto& c : cases) EXPECT_EQ(RouteDeviceID(c.rc, *c.values, "10.0.0.5"), c.want) << c.name;
}

// The map built for a row is also the one its identifier is taken from, so a row shows the order
// nodeID, target, url_segment_0, source_ip at work. The empty target row expects an empty
// identifier and not the client address, because empty text still counts as found.
TEST(CatchAllValuesTest, ValuesAndDeviceIdentifier) {
  struct Case {
    std::string name;
    std::string rest;
    std::string query;
    std::string body;
    std::string want_values;
    std::string want_id;
  } cases[] = {
      {"pieces and typed query", "lamp/3", "on=true", "", R"({"on":true,"url_segment_0":"lamp","url_segment_1":"3"})",
       "lamp"},
      {"empty pieces keep their number", "a//b/", "", "", R"({"url_segment_0":"a","url_segment_2":"b"})", "a"},
      {"body nodeID names the device", "anything", "", R"({"nodeID":"dev-1","t":21.5})",
       R"({"nodeID":"dev-1","t":21.5,"url_segment_0":"anything"})", "dev-1"},
      {"a body key replaces a query value", "x", "t=1", R"({"t":"b"})", R"({"t":"b","url_segment_0":"x"})", "x"},
      {"numeric nodeID does not count", "", "nodeID=12", "", R"({"nodeID":12})", "10.0.0.5"},
      {"empty target text still counts", "", "target=", "", R"({"target":""})", ""},
      {"source_ip from the body", "", "", R"({"source_ip":"1.2.3.4"})", R"({"source_ip":"1.2.3.4"})", "1.2.3.4"},
      {"list body", "", "", "[1]", R"({"body":"[1]"})", "10.0.0.5"},
  };
  for (const auto& c : cases) {
    // A Cookie header goes with each row and appears in no expected map, which checks the
    // credential filter on the catch-all as well.
    base::ValueMap v = CatchAllValues(c.rest, http::ParseQuery(c.query), H({{"Cookie", "s=1"}}), c.body);
    EXPECT_EQ(J(v), c.want_values) << c.name;
    EXPECT_EQ(CatchAllDeviceID(v, "10.0.0.5"), c.want_id) << c.name;
  }
}

// ---- Served through the route table ----

class RoutesTest : public listener::testing::ListenerFixture<DAPI> {
 protected:
  // The scripts and the decoder manager have to be in place before MakeListener, whose routes name
  // the scripts by file name without .js.
  void SetUp() override {
    ListenerFixture::SetUp();
    std::filesystem::create_directories(dir_ + "/codecs");
    // Each temporary stream closes at the end of its statement, so the script is completely
    // written before the manager is set up on the directory.
    std::ofstream(dir_ + "/codecs/fails.js") << "function decode(c, m) { throw new Error('bad frame'); }";
    // A list has no keys to merge, so this script shows that the request entries are published
    // without any from the decoder.
    std::ofstream(dir_ + "/codecs/list.js") << "function decode(c, m) { return [1, 2]; }";
    // Copies the path parameter into dev, the key the /js/:id route reads its device from. A POST
    // of 7 to /js/D9 gives v = 7 and device D9.
    std::ofstream(dir_ + "/codecs/obj.js") << "function decode(c, m) { return {v: Number(m), dev: c.p_id}; }";
    auto decoders = std::make_shared<jsm::JSManager>(dir_ + "/codecs");
    decoders->Init();
    deps_.decoders = decoders;
    MakeListener();
  }
  // A listener with the routes above that publishes to queue_.
  void MakeListener() {
    // The collector is built with the queue_ of this moment, so a test that replaces queue_ has to
    // call MakeListener again.
    Make(4, "", queue_);
    // "v1/custom" is written without its leading slash and lies below the catch-all's /v1/, so it
    // checks both that the path is still served as /v1/custom and that the configured route takes
    // the request ahead of the catch-all. If the configuration is refused, the helper returns here
    // and no routes are set up.
    ASSERT_TRUE(collector_->UpdateConfig("", R"({"controller":{"options":{"routes":[
        {"path":"/sensors/:id","deviceIdSource":"url_param","deviceIdKey":"id"},
        {"path":"v1/custom","deviceIdSource":"fixed","deviceIdFixed":"C1","timestampKey":"ts"},
        {"path":"/js/:id","decoderType":"javascript","javascriptName":"obj","deviceIdSource":"payload","deviceIdKey":"dev"},
        {"path":"/jsfail","decoderType":"javascript","javascriptName":"fails"},
        {"path":"/jslist","decoderType":"javascript","javascriptName":"list","deviceIdSource":"fixed","deviceIdFixed":"L"}]}}})"));
    Route();
  }
  // Each request carries an Authorization header, so a test can check that it is not among the
  // published values.
  http::Response Send(const std::string& method, const std::string& target, std::string body) {
    http::Headers headers;
    headers.Add("Authorization", "Bearer secret");
    return Serve(method, target, std::move(body), std::move(headers), "10.0.0.5:50312");
  }
};

// Each row sends one POST and checks the reply together with what reached the queue, since a 500
// must leave nothing published. In the timestamp rows the same key passes as text and fails as the
// number 5.
TEST_F(RoutesTest, ConfiguredRoutes) {
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int status;
    std::string reply;
    std::string device;     // of the one published message; empty: nothing published
    std::string metric;     // a metric it must carry, with its value as JSON
    std::string value;
  } cases[] = {
      {"path parameter names the device; body flattened", "/sensors/A7", R"({"t":{"v":1}})", 200,
       R"("Data sent successfully")", "A7", "t_v", "1"},
      {"no body still publishes the request entries", "/sensors/B1?on=true", "", 200, R"("Data sent successfully")",
       "B1", "q_on", "true"},
      {"configured /v1 path is served by its own route", "/v1/custom", R"({"ts":"2024-05-01T10:00:00+0000"})", 200,
       R"("Data sent successfully")", "C1", "ts", R"("2024-05-01T10:00:00+0000")"},
      {"a number under the timestamp key fails the publish step", "/v1/custom", R"({"ts":5})", 500,
       R"("Failed to process data: Invalid data provided")", "", "", ""},
      {"decoder result entries join the map", "/js/D9", "7", 200, R"("Data sent successfully")", "D9", "v", "7"},
      {"decoder failure", "/jsfail", "x", 500, "", "", "", ""},
      {"decoder list result publishes the request entries", "/jslist", "x", 200, R"("Data sent successfully")", "L",
       "u_0", R"("jslist")"},
  };
  for (const auto& c : cases) {
    http::Response res = Send("POST", c.target, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    // The decoder failure row leaves its reply empty; that body is examined separately after the
    // loop.
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply) << c.name;
    }
    // Takes the messages out of the queue, so the count for the next row starts from nothing.
    auto pub = Published();
    if (c.device.empty()) {
      EXPECT_TRUE(pub.empty()) << c.name;
      continue;
    }
    // Stops the test on a wrong count, because the lines below read pub[0].
    ASSERT_EQ(pub.size(), 1u) << c.name;
    EXPECT_EQ(res.headers.Get("Connection"), "close") << c.name;
    EXPECT_EQ(*pub[0].at("(device)").IfString(), c.device) << c.name;
    // Checked before the at() below, so a missing metric is reported with the whole map instead of
    // ending in an exception.
    ASSERT_TRUE(pub[0].contains(c.metric)) << c.name << ": " << J(pub[0]);
    EXPECT_EQ(*json::Encode(pub[0].at(c.metric)), c.value) << c.name;
    EXPECT_FALSE(pub[0].contains("h_authorization")) << c.name;
  }
  http::Response res = Send("POST", "/jsfail", "x");
  EXPECT_EQ(res.status, 500);
  auto err = json::Decode(res.body);
  // Guards the dereferences below in case the reply is not a JSON object.
  ASSERT_TRUE(err && err->IfMap() != nullptr);
  ASSERT_EQ(err->IfMap()->size(), 1u);
  // Only the prefix is compared, so the check does not depend on how the script's own error is
  // worded after it.
  EXPECT_TRUE(err->IfMap()->at("error").IfString()->starts_with("JS decoder error: ")) << res.body;
}

// With neither nodeID nor target in the request, the first path piece names the device: /v1/lamp/3
// is published for lamp, and on=true arrives as a boolean.
TEST_F(RoutesTest, CatchAll) {
  http::Response res = Send("GET", "/v1/lamp/3?on=true", "");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"("Data sent successfully")");
  auto pub = Published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(J(pub[0]), R"x({"(device)":"lamp","on":true,"url_segment_0":"lamp","url_segment_1":"3"})x");

  // The catch-all answers these methods too. The body's nodeID wins over the path piece "site", so
  // the device is dev-1.
  for (const char* method : {"PUT", "DELETE", "PATCH", "PROPFIND"}) {
    EXPECT_EQ(Send(method, "/v1/site/7", R"({"nodeID":"dev-1"})").status, 200) << method;
    pub = Published();
    ASSERT_EQ(pub.size(), 1u) << method;
    EXPECT_EQ(*pub[0].at("(device)").IfString(), "dev-1") << method;
  }

  // The query value is typed as a number, and a number under timestamp fails the publish step, as
  // the number under ts does on /v1/custom. The wording of the error differs between the two
  // routes.
  res = Send("POST", "/v1/anything?timestamp=1714557600", "");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body, R"("Failed to send data for processing : Invalid data provided")");
  EXPECT_TRUE(Published().empty());
}

// This path also lies below /v1/, yet it gets its own reply and a map without url_segment entries.
// The "5" in the reply matches the five entries of the published map with (device) among them;
// rssi and snr come out of the rxInfo list.
TEST_F(RoutesTest, ChirpStackUplinkIsPublished) {
  http::Response res = Send("POST", "/v1/chirpstack/app/7", R"({"deduplicationId":"d","time":"2024-05-01T12:30:45Z",
      "deviceInfo":{"deviceName":"cs-node-1"},"object":{"temperature":21.5,"humidity":40},"rxInfo":[{"rssi":-57,"snr":9.5}]})");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"status":"success","target":"cs-node-1","metrics":"5","version":"v4"})");
  auto pub = Published();
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(J(pub[0]), R"x({"(device)":"cs-node-1","humidity":40,"rssi":-57,"snr":9.5,"temperature":21.5})x");
}

// A data path that stays full (storage behind): each data route waits, then tells the client to come
// back instead of answering success for a reading it did not take.
TEST_F(RoutesTest, AFullDataPathAnswers503WithRetryAfter) {
  // One place is enough to make the path full with a single message. The queue is replaced before
  // MakeListener so that the new collector publishes to it.
  queue_ = std::make_shared<MsgChan>(1);
  MakeListener();
  // Proves that the route works while there is room, and leaves the one reading expected at the
  // end.
  ASSERT_EQ(Send("POST", "/sensors/A1", R"({"t":1})").status, 200);
  // From here on the data path takes nothing: its one place is taken.
  take_published_ = false;
  ASSERT_TRUE(queue_->TrySend(msg::GetMsg()));
  // One target for each way in: a configured route, the catch-all and a route with a JavaScript
  // decoder.
  const std::string targets[] = {"/sensors/A2", "/v1/lamp/3?on=true", "/js/D9"};
  for (const std::string& target : targets) {
    // The obj script turns its message into a number, so it is sent a plain 7 and the others a
    // JSON object.
    http::Response res = Send("POST", target, target == "/js/D9" ? "7" : R"({"t":2})");
    EXPECT_EQ(res.status, 503) << target;
    EXPECT_EQ(res.headers.Get("Retry-After"), "1") << target;
    EXPECT_TRUE(res.body.starts_with(R"("Server busy: )")) << target << ": " << res.body;
  }
  // The filler has to go first, or it would be counted among the readings. After that, a reading
  // that was answered 503 but queued anyway would show up as a second message.
  ASSERT_TRUE(queue_->TryReceive());  // the message that kept the place
  auto pub = Published();
  ASSERT_EQ(pub.size(), 1u) << "only the reading answered 200 was taken";
  EXPECT_EQ(*pub[0].at("(device)").IfString(), "A1");
}

}  // namespace
}  // namespace vaxo::datacollectors::dapi
