// The webhook's replies as one table over version 3 and 4 events, and the transformer's tables (times,
// SenseCAP lists, dropped keys, join fields), with a recording data sender in place of the listener.
#include "datacollectors/dapi/chirpstack/chirpstack.h"

#include <gtest/gtest.h>

#include "datacollectors/processor/processor.h"
#include "platform/json/codec.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dapi::chirpstack {
namespace {

namespace base = platform::base;
namespace http = platform::http;
namespace json = platform::json;

// Encodes a whole map so one comparison covers keys, values and kinds that print differently. The
// expected texts list keys in alphabetical order, and the dereference presumes that encoding
// succeeded.
std::string J(const base::ValueMap& m) { return *json::Encode(base::Value(m)); }

// Records what it is given; refuses a "timestamp" that is not text, as the publish step does.
class Recorder : public DataSender {
 public:
  // A refused map returns before it is recorded, so calls stays empty after a failure. The row
  // that expects status 500 depends on that. A map without a timestamp is accepted.
  base::Status SendDataToPubCh(const std::string& target, const std::string& address,
                               const base::ValueMap& metrics, base::Ack*) override {
    if (auto it = metrics.find("timestamp"); it != metrics.end() && !it->second.IsString()) {
      return base::Fail("Invalid data provided");
    }
    // Call owns its strings and its map, so a test can inspect them after the handler's locals are
    // gone.
    calls.push_back({target, address, metrics});
    return base::Ok();
  }
  struct Call {
    std::string target, address;
    base::ValueMap metrics;
  };
  std::vector<Call> calls;
};

// Yields five metrics: timestamp, temperature, humidity, rssi and snr. The second rxInfo entry has
// no gatewayId or location, which shows that missing fields are accepted, and its -99 must not
// reach the result.
const std::string kV4Uplink = R"({"deduplicationId":"d-1","time":"2024-05-01T12:30:45.123Z",
  "deviceInfo":{"tenantId":"t1","applicationId":"a1","deviceName":"cs-node-1","devEui":"0102030405060708","tags":{"k":"v"}},
  "devAddr":"00aabbcc","adr":true,"dr":5,"fCnt":12,"fPort":2,"data":"AQI=",
  "object":{"temperature":21.5,"humidity":40},
  "rxInfo":[{"gatewayId":"gw1","uplinkId":7,"rssi":-57,"snr":9.5,"location":{"latitude":1.5}},{"rssi":-99,"snr":1}],
  "txInfo":{"frequency":868100000,"modulation":{"lora":{"bandwidth":125000,"spreadingFactor":7,"codeRate":"CR_4_5"}}}})";

// Yields four metrics: timestamp, t, rssi and snr, because err is dropped. The objectJSON member
// is text that itself holds JSON, hence the escaped quotes and a second decoding.
const std::string kV3Uplink = R"({"applicationID":"1","applicationName":"app","deviceName":"v3-node","devEUI":"0a0b",
  "rxInfo":[{"gatewayID":"gw","rssi":-80,"loRaSNR":7.25}],"txInfo":{"frequency":868100000,"dr":5},
  "adr":false,"fCnt":3,"fPort":1,"data":"AQ==","objectJSON":"{\"t\":1.5,\"err\":0}","tags":{},
  "publishedAt":"2024-05-01T14:30:45+02:00"})";

// Without a deviceName the target has to fall back to devEui, here "eui-9". The empty devAddr
// checks that dev_addr is still written as a metric.
const std::string kV4Join = R"({"deduplicationId":"j","time":"2024-05-01T12:00:00Z",
  "deviceInfo":{"tenantId":"t1","applicationId":"a1","deviceProfileId":"p1","devEui":"eui-9"},"devAddr":""})";

// Carries both a name and an EUI, so the name "j3" must win as target. There is no tenant or
// profile, so those metrics must be missing.
const std::string kV3Join = R"({"applicationID":"5","deviceName":"j3","devEUI":"e3","devAddr":"0011",
  "publishedAt":"2024-05-01T12:00:00+00:00"})";

// Drives every row through the public webhook entry with a fresh recorder, so calls from one row
// cannot leak into the next.
TEST(ChirpStackTest, DetectVersionAndWebhookReplies) {
  struct Case {
    std::string name;
    std::string event;  // query value; "-" = no query
    std::string body;
    // Checked apart from the reply, because an acknowledged event does not report a version: the
    // "UP" row detects v4 yet its reply has no version member.
    std::string version;  // DetectVersion's answer
    int status;
    // Compared as exact text, so it also pins the member order and the leaving out of empty
    // members.
    std::string reply;
  } cases[] = {
      {"v4 uplink", "up", kV4Uplink, "v4", 200,
       R"({"status":"success","target":"cs-node-1","metrics":"5","version":"v4"})"},
      {"v3 uplink, no event parameter", "-", kV3Uplink, "v3", 200,
       R"({"status":"success","target":"v3-node","metrics":"4","version":"v3"})"},
      {"uplink spelled out", "uplink", R"({"deviceInfo":{"devEui":"e1"}})", "v4", 200,
       R"({"status":"success","target":"e1","metrics":"0","version":"v4"})"},
      {"v4 join", "join", kV4Join, "v4", 200, R"({"status":"success","target":"eui-9","event":"join","version":"v4"})"},
      {"v3 join", "join", kV3Join, "v3", 200, R"({"status":"success","target":"j3","event":"join","version":"v3"})"},
      {"other event is acknowledged whatever the body", "status", "not json", "unknown", 200,
       R"({"status":"acknowledged","event":"status"})"},
      {"event compared exactly", "UP", kV4Uplink, "v4", 200, R"({"status":"acknowledged","event":"UP"})"},
      {"top-level list", "up", "[1]", "unknown", 400,
       R"({"status":"error","error":"Unknown payload format - could not detect ChirpStack version"})"},
      {"no marker key (case matters)", "join", R"({"DeviceInfo":{}})", "unknown", 400,
       R"({"status":"error","error":"Unknown payload format - could not detect ChirpStack version"})"},
      {"fractional rssi", "up", R"({"deduplicationId":"x","rxInfo":[{"rssi":-57.5}]})", "v4", 400,
       R"({"status":"error","version":"v4","error":"Invalid v4 uplink payload"})"},
      {"negative fCnt", "up", R"({"deviceInfo":{},"fCnt":-1})", "v4", 400,
       R"({"status":"error","version":"v4","error":"Invalid v4 uplink payload"})"},
      {"tag that is not text", "up", R"({"deviceInfo":{"tags":{"a":1}}})", "v4", 400,
       R"({"status":"error","version":"v4","error":"Invalid v4 uplink payload"})"},
      {"v3 uplink with a wrong kind", "up", R"({"applicationID":1})", "v3", 400,
       R"({"status":"error","version":"v3","error":"Invalid v3 uplink payload"})"},
      {"v3 join with a wrong kind", "join", R"({"objectJSON":"","devAddr":5})", "v3", 400,
       R"({"status":"error","version":"v3","error":"Invalid v3 join payload"})"},
      {"v4 join with a wrong kind", "join", R"({"deviceInfo":[]})", "v4", 400,
       R"({"status":"error","version":"v4","error":"Invalid v4 join payload"})"},
      {"object with its own numeric timestamp", "up", R"({"deviceInfo":{"deviceName":"n"},"object":{"timestamp":5}})",
       "v4", 500,
       R"({"status":"error","target":"n","version":"v4","error":"Failed to process data: Invalid data provided"})"},
      {"no name and no EUI: target left out", "up", R"({"deviceInfo":{},"object":{"a":1}})", "v4", 200,
       R"({"status":"success","metrics":"1","version":"v4"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DetectVersion(c.body), c.version) << c.name;
    Recorder rec;
    Handler h(&rec);
    http::Request req;
    req.method = "POST";
    req.path = "/v1/chirpstack";
    // With "-" the query stays unset, which takes the handler's empty-event branch and is treated
    // as an uplink.
    if (c.event != "-") req.raw_query = "event=" + c.event;
    req.body = c.body;
    req.remote_addr = "10.1.1.1:4000";
    http::Response res = h.HandleWebhook(req);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_EQ(res.body, c.reply) << c.name;
    // Expected on error replies too, since the header is set after the dispatch.
    EXPECT_EQ(res.headers.Get("Connection"), "close") << c.name;
    // Status 200 covers both processed and acknowledged events, so the reply text tells them
    // apart. Just the processed ones may have reached the sender.
    if (c.status == 200 && c.reply.find("success") != std::string::npos) {
      // Has to stop the test on a mismatch, since the next line indexes the first call.
      ASSERT_EQ(rec.calls.size(), 1u) << c.name;
      EXPECT_EQ(rec.calls[0].address, "10.1.1.1") << c.name;
    } else {
      // Holds for acknowledged events, for payloads refused before sending, and for the map that
      // the recorder itself refuses.
      EXPECT_TRUE(rec.calls.empty()) << c.name;
    }
  }
}

// Uplink and join each have their own error branch, so both are driven here to show that a full
// queue gives 503 and not the general 500.
TEST(ChirpStackTest, BusyDataPathAnswers503WithRetryAfter) {
  // The data path stayed full for the whole wait: nothing was taken, and the server is asked to resend.
  class Busy : public DataSender {
   public:
    base::Status SendDataToPubCh(const std::string&, const std::string&, const base::ValueMap&, base::Ack*) override {
      // This particular error is what the handler must recognise as a refusal; a plain text
      // failure, as in Recorder, ends in status 500.
      return base::Fail(processor::ErrQueueFull);
    }
  } busy;
  Handler h(&busy);
  for (const std::string event : {"up", "join"}) {
    http::Request req;
    req.method = "POST";
    req.path = "/v1/chirpstack";
    req.raw_query = "event=" + event;
    // The body must suit the event and parse cleanly, otherwise the reply would be a 400 and the
    // sender would not be reached.
    req.body = event == "up" ? kV4Uplink : kV4Join;
    http::Response res = h.HandleWebhook(req);
    EXPECT_EQ(res.status, 503) << event;
    // The expected body is built from the processor's own text, so a change of wording there needs
    // no change here.
    EXPECT_EQ(res.body, http::JSONString(503, processor::kBusyText).body) << event;
    // Follows processor::kRetryAfterSeconds; changing that constant means changing this text.
    EXPECT_EQ(res.headers.Get("Retry-After"), "1") << event;
    EXPECT_EQ(res.headers.Get("Connection"), "close") << event;
  }
}

// Calls the parsers, the version 3 conversion and the transformer directly, without the handler,
// so a wrong metric can be traced to one of them.
TEST(ChirpStackTest, UplinkMetrics) {
  Transformer t;
  auto v4 = ParseUplinkEvent(kV4Uplink);
  ASSERT_TRUE(v4);
  auto [target, m] = t.TransformUplink(*v4);
  EXPECT_EQ(target, "cs-node-1");
  // The fraction .123 is gone and Z has become +0000, because the time is parsed and formatted
  // again.
  EXPECT_EQ(J(m), R"({"humidity":40,"rssi":-57,"snr":9.5,"temperature":21.5,"timestamp":"2024-05-01T12:30:45+0000"})");
  // A whole float prints without a fraction, as snr 2 does further down, so the text alone would
  // not prove that rssi stayed an integer.
  EXPECT_TRUE(m.at("rssi").IsInt());

  // Version 3: the offset is kept, err is dropped, reception values converted; a bad objectJSON only loses
  // the object.
  auto v3 = ParseUplinkEventV3(kV3Uplink);
  ASSERT_TRUE(v3);
  auto conv = ConvertV3ToV4Uplink(*v3);
  // Frequency and application name do not become metrics, so the conversion has to be checked on
  // the event itself.
  EXPECT_EQ(conv.TxInfo.Frequency, 868100000u);
  EXPECT_EQ(conv.DeviceInfo.ApplicationName, "app");
  auto [t3, m3] = t.TransformUplink(conv);
  EXPECT_EQ(t3, "v3-node");
  EXPECT_EQ(J(m3), R"({"rssi":-80,"snr":7.25,"t":1.5,"timestamp":"2024-05-01T14:30:45+0200"})");
  // The outer event is valid JSON and only the text inside objectJSON is broken, so the parse must
  // still succeed.
  auto bad = ParseUplinkEventV3(R"({"applicationID":"1","objectJSON":"{nope","rxInfo":[{"rssi":-1,"loRaSNR":2}]})");
  ASSERT_TRUE(bad);
  // No publishedAt was sent, so there is no timestamp key either; only the reception values are
  // left.
  EXPECT_EQ(J(t.TransformUplink(ConvertV3ToV4Uplink(*bad)).second), R"({"rssi":-1,"snr":2})");

  // Reception values replace object entries of the same name; keys match without regard to case.
  auto ev = ParseUplinkEvent(R"({"DEVICEINFO":{"DeviceName":"x"},"object":{"rssi":1,"valid":true,"payload":"a",
      "nested":{"a":[1]}},"rxInfo":[{"rssi":-3,"snr":0}]})");
  ASSERT_TRUE(ev);
  // The object's rssi 1 gives way to -3, valid and payload are dropped, and the nested map passes
  // through unchanged.
  EXPECT_EQ(J(t.TransformUplink(*ev).second), R"({"nested":{"a":[1]},"rssi":-3,"snr":0})");
}

// Calls extractObjectData alone, so no timestamp or reception values mix into the expected maps.
TEST(ChirpStackTest, ObjectDataAndSenseCapMessages) {
  Transformer t;
  // In the first row 4097 is named by the table, 4114 has no entry and becomes measurement_4114,
  // 4117.9 is cut to 4117 (liquid_level), the text "4098" is skipped, and 5100 without a value
  // gives a null switch.
  struct Case {
    std::string name;
    std::string object;
    std::string want;
  } cases[] = {
      {"telemetry by table, unknown id, fraction truncated", R"({"messages":[
          {"type":"report_telemetry","measurementId":4097,"measurementValue":21.3},
          {"type":"report_telemetry","measurementId":4114,"measurementValue":1},
          {"type":"report_telemetry","measurementId":4117.9,"measurementValue":3},
          {"type":"report_telemetry","measurementId":"4098","measurementValue":9},
          {"type":"report_telemetry","measurementId":5100}]})",
       R"({"liquid_level":3,"measurement_4114":1,"switch":null,"temperature":21.3})"},
      {"battery and interval", R"({"messages":[{"type":"upload_battery","battery":95},
          {"type":"upload_interval","interval":3600},{"type":"other","x":1,"type2":"y"},5]})",
       R"({"battery":95,"type2":"y","upload_interval":3600,"x":1})"},
      {"first object without a type: not SenseCAP", R"({"messages":[7,{"a":1},{"type":"upload_battery"}],"v":1})",
       R"({"messages":[7,{"a":1},{"type":"upload_battery"}],"v":1})"},
      {"measurementId key decides", R"({"messages":[{"type":"x"},{"type":"y","measurementId":1}]})",
       R"({"measurementId":1})"},
      {"no SenseCAP marker in the list", R"({"messages":[{"type":"x","q":1}],"err":1})",
       R"({"messages":[{"q":1,"type":"x"}]})"},
      {"huge identifier stays in range", R"({"messages":[{"type":"report_telemetry","measurementId":1e300,"measurementValue":1}]})",
       R"({"measurement_2147483647":1})"},
      {"not an object", "[1,2]", "{}"},
  };
  for (const auto& c : cases) {
    base::ValueMap m;
    // The output map starts empty for each row. The dereference presumes that the row's object
    // text is valid JSON, even where it is not an object.
    t.extractObjectData(*json::Decode(c.object), &m);
    EXPECT_EQ(J(m), c.want) << c.name;
  }
  // A repeated key in a map initialiser is dropped without an error, so the count catches a
  // duplicated identifier as well as a lost row.
  EXPECT_EQ(measurementNames.size(), 54u);
}

TEST(ChirpStackTest, TimesAndJoins) {
  // The rows cover a fraction, an offset with a colon, one without, and a zero offset combined
  // with nine fraction digits.
  struct TimeCase {
    std::string in;
    std::string want;
  } times[] = {
      {"2024-05-01T12:30:45.123Z", "2024-05-01T12:30:45+0000"},
      {"2024-05-01T14:30:45+02:00", "2024-05-01T14:30:45+0200"},
      {"2024-05-01T14:30:45-0330", "2024-05-01T14:30:45-0330"},
      {"2024-05-01T12:30:45.123456789+00:00", "2024-05-01T12:30:45+0000"},
  };
  for (const auto& c : times) {
    EXPECT_EQ(platform::timefmt::Format(parseTimestamp(c.in), platform::timefmt::kOffsetTime), c.want) << c.in;
  }
  // Taken before the call, because unreadable text yields the current time and only a lower bound
  // can be checked reliably.
  const base::Time before = base::Time::Now();
  const base::Time got = parseTimestamp("yesterday");
  EXPECT_GE(got.UnixSec(), before.UnixSec());

  Transformer t;
  auto v4 = ParseJoinEvent(kV4Join);
  ASSERT_TRUE(v4);
  auto [t4, m4] = t.TransformJoin(*v4);
  EXPECT_EQ(t4, "eui-9");
  // The empty dev_addr is present while app_id, profile_id and tenant_id appear because the event
  // filled them.
  EXPECT_EQ(J(m4), R"({"app_id":"a1","dev_addr":"","event":"join","profile_id":"p1","tenant_id":"t1","timestamp":"2024-05-01T12:00:00+0000"})");
  auto v3 = ParseJoinEventV3(kV3Join);
  ASSERT_TRUE(v3);
  auto [t3, m3] = t.TransformJoin(ConvertV3ToV4Join(*v3));
  EXPECT_EQ(t3, "j3");
  // The version 3 event has no tenant or profile, so those two keys are missing, while +00:00
  // comes out as +0000.
  EXPECT_EQ(J(m3), R"({"app_id":"5","dev_addr":"0011","event":"join","timestamp":"2024-05-01T12:00:00+0000"})");
}

}  // namespace
}  // namespace vaxo::datacollectors::dapi::chirpstack
