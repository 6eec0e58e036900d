// The SenseCAP collector through its route served in-process: uplinks and joins as the SenseCAP platform
// posts them, the metrics and sessions they give, the refusals, the inspector record and the error
// statistic; then the collector record (its JSON, stored sessions, debug) and the listener over loopback.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "datacollectors/listener/test_support.h"
#include "datacollectors/sensecap/sensecap.h"
#include "datainspector/inspector.h"
#include "platform/json/codec.h"
#include "platform/testing/eventually.h"
#include "platform/timefmt/timefmt.h"
#include "stats/registry.h"

namespace vaxo::datacollectors::sensecap {
namespace {

namespace http = platform::http;
namespace timefmt = platform::timefmt;
using base::Value;

// An uplink of device `name` (none when empty) whose payload holds `messages` (a JSON array text).
std::string Uplink(const std::string& name, const std::string& messages, const std::string& extra = "") {
  // objectJSON is a text that itself holds JSON, so the payload is built first and then escaped
  // once to fit between quotes.
  std::string object = R"({"data":{"messages":)" + messages + "}}";
  std::string escaped;
  for (char c : object) {
    // A raw line break inside a JSON string would make the whole body invalid.
    if (c == '\n') continue;  // the tables below spread their messages over several lines
    // Quotes are the only characters escaped, so `messages` must not contain a backslash.
    if (c == '"') escaped += '\\';
    escaped += c;
  }
  std::string body = R"({"applicationID":"3","applicationName":"farm",)";
  // Without a name the key is left out altogether, which leads the handler to the EUI.
  if (!name.empty()) body += R"("deviceName":")" + name + R"(",)";
  // The second reception record has other values (-20 and 1), so a test would notice if the signal
  // metrics were read from it. `extra` goes after the last member and must start with its own
  // comma.
  return body + R"("devEUI":"AQIDBAUGBwg=","devAddr":"AAEC","fPort":7,"objectJSON":")" + escaped +
         R"(","rxInfo":[{"rssi":-80,"loRaSNR":9.5},{"rssi":-20,"loRaSNR":1}])" + extra + "}";
}

// Each test gets a collector with a route table and a queue that the test reads itself. The
// inspector is reached through Default() and outlives a test, so it is switched off and emptied on
// both sides of each one.
class SenseCapTest : public listener::testing::ListenerFixture<SenseCap> {
 protected:
  void SetUp() override {
    ListenerFixture::SetUp();
    MakeListener(queue_);
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
  }
  // A fresh collector named "sensecap-1" whose listener publishes to `queue`, with its route table.
  void MakeListener(std::shared_ptr<MsgChan> queue) {
    Make(10, "sensecap-1", std::move(queue));
    // The routes belong to the collector just made, so a test that makes another one needs them
    // mounted again.
    Route();
  }
  void TearDown() override {
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
    ListenerFixture::TearDown();
  }

  // With no `forwarded` text the header is absent, and the device address is then that of the
  // connection, 127.0.0.1.
  http::Response Post(const std::string& target, std::string body, const std::string& forwarded = "") {
    http::Headers headers;
    if (!forwarded.empty()) headers.Set("X-Forwarded-For", forwarded);
    return Serve("POST", target, std::move(body), std::move(headers));
  }

  // A stored session as JSON data.
  Value SessionOf(const std::string& id) {
    // A missing session and an unreadable one both give a null value, so tests check IsMap before
    // they look at a member.
    auto text = collector_->GetTarget(id);
    if (!text) return Value();
    auto v = platform::json::Decode(*text);
    return v ? *v : Value();
  }
};

// Each row is posted, then followed to its message and its session. In the node-3 row 4097.9 is
// cut to 4097 and sets temperature to 2, which the later 4097 replaces with 4. In the node-4 row
// numbers written as text are refused, so only the last message gives humidity.
TEST_F(SenseCapTest, UplinkMetrics) {
  struct Case {
    const char* what;
    std::string body;
    std::string device;
    std::map<std::string, Value> want;  // besides rssi -80 and loRaSNR 9.5
  } cases[] = {
      {"telemetry and battery",
       Uplink("node-1", R"([{"type":"report_telemetry","measurementId":4097,"measurementValue":21.5},
                            {"type":"upload_battery","battery":87}])"),
       "node-1", {{"temperature", Value(21.5)}, {"battery", Value(87.0)}}},
      {"the table's own names",
       Uplink("node-2", R"([{"type":"report_telemetry","measurementId":4117,"measurementValue":3},
                            {"type":"report_telemetry","measurementId":4150,"measurementValue":0.5},
                            {"type":"report_telemetry","measurementId":4123,"measurementValue":6}])"),
       "node-2", {{"liguid_level", Value(3.0)}, {"accelerometerx", Value(0.5)},
                  {"water_eletrical_conductivity", Value(6.0)}}},
      {"identifiers: not in the table, a fraction, the last value wins",
       Uplink("node-3", R"([{"type":"report_telemetry","measurementId":4114,"measurementValue":1},
                            {"type":"report_telemetry","measurementId":4097.9,"measurementValue":2},
                            {"type":"report_telemetry","measurementId":4097,"measurementValue":4}])"),
       "node-3", {{"4114", Value(1.0)}, {"temperature", Value(4.0)}}},
      {"messages skipped: other types, wrong kinds, no type",
       Uplink("node-4", R"([{"type":"upload_interval","interval":60},{"type":"report_telemetry","measurementId":4098,
                            "measurementValue":"40"},{"type":"upload_battery","battery":"full"},
                            {"type":"report_telemetry","measurementId":"4098","measurementValue":40},
                            {"battery":5},{"type":7},"x",{"type":"report_telemetry","measurementId":4098,
                            "measurementValue":41}])"),
       "node-4", {{"humidity", Value(41.0)}}},
      {"messages given as an object",
       Uplink("node-5", R"({"a":{"type":"upload_battery","battery":50}})"), "node-5", {{"battery", Value(50.0)}}},
      {"no deviceName: the EUI in hexadecimal", Uplink("", "[]"), "0102030405060708", {}},
  };
  for (const auto& c : cases) {
    auto r = Post("/?event=up", c.body);
    EXPECT_EQ(r.status, 200) << c.what << ": " << r.body;
    EXPECT_EQ(r.body, R"("Data received successfully")") << c.what;
    EXPECT_EQ(r.headers.Get("Connection"), "close") << c.what;
    auto sent = Take();
    ASSERT_NE(sent->m, nullptr) << c.what;
    // Uplink puts the same reception records in each body, so the two signal values are added here
    // and not repeated in the rows.
    std::map<std::string, Value> want = c.want;
    want["rssi"] = Value(-80.0);
    want["loRaSNR"] = Value(9.5);
    std::map<std::string, Value> got(sent->m->DataMap.begin(), sent->m->DataMap.end());
    // The whole maps are compared, so a metric too many fails as well: a skipped message must
    // leave nothing behind, and "timestamp" must not appear among the data.
    EXPECT_EQ(got, want) << c.what;
    EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDeviceID, ""), c.device) << c.what;
    EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDeviceIP, ""), "127.0.0.1") << c.what;
    EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDataCollectorName, ""), "sensecap-1") << c.what;
    // The plain numbers pin the values behind kSrcHTTP, kDstDataPath and kOpData, which readers of
    // the message depend on.
    EXPECT_EQ(sent->m->SrcID, 4);
    EXPECT_EQ(sent->m->DstID, 10);
    EXPECT_EQ(sent->m->Opcode, 3);
    // The session goes under the same id.
    Value s = SessionOf(c.device);
    // An ASSERT is needed here, because IfMap gives null for anything that is not a map.
    ASSERT_TRUE(s.IsMap()) << c.what;
    EXPECT_EQ(s.IfMap()->at("port"), Value(7.0)) << c.what;
  }
}

TEST_F(SenseCapTest, SessionsTimesAndJoins) {
  // Cut to the whole second, this is at or before any time of arrival taken later in the test.
  const base::Time before = base::Time::NowUTC().Truncate(base::Duration::Seconds(1));
  std::vector<std::string> debug;
  // StopDebug calls the hook once more with `close` set. That call carries no reading and is left
  // out of the list.
  ASSERT_TRUE(collector_->StartDebug([&](std::string_view m, std::string_view, bool close) {
    if (!close) debug.emplace_back(m);
  }));
  ASSERT_EQ(Post("/?event=up", Uplink("node-1", "[]", R"(,"publishedAt":"2024-05-01T10:20:30Z")")).status, 200);
  ASSERT_TRUE(collector_->StopDebug());
  // One uplink gives exactly one debug text. The time stands in front of the data and is not
  // repeated inside it.
  EXPECT_EQ(debug, std::vector<std::string>{
                       R"(received data for target node-1 at 2024-05-01 10:20:30 +0000 UTC- {"loRaSNR":9.5,"rssi":-80})"});
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  // The message carries the publication time and not the time of arrival.
  EXPECT_EQ(sent->m->GetCtxTimestamp(msg::kCtxTimestamp, {}), timefmt::DateUTC(2024, 5, 1, 10, 20, 30, 0));
  // The session keeps both reception records although the metrics use the first alone. The
  // whole-second time has no "nanos", and 1714558830 is the same 10:20:30 UTC that lastUpdated
  // shows.
  EXPECT_EQ(*collector_->GetTarget("node-1"),
            R"({"id":"node-1","name":"node-1","dcName":"","appID":3,"appName":"farm","addr":"127.0.0.1","port":7,)"
            R"("devAddr":"000102","eui":"0102030405060708","lastUpdated":"2024-05-01T10:20:30+0000","lastRawData":)"
            R"([{"application_id":3,"application_name":"farm","device_name":"node-1","dev_eui":"AQIDBAUGBwg=",)"
            R"("rx_info":[{"loRaSNR":9.5,"rssi":-80},{"loRaSNR":1,"rssi":-20}],"f_port":7,)"
            R"("object_json":"{\"data\":{\"messages\":[]}}","dev_addr":"AAEC",)"
            R"("published_at":{"seconds":1714558830}}],"Features":null})");

  // No publication time, or the zero time: the time of arrival.
  for (const char* extra : {"", R"(,"publishedAt":"0001-01-01T00:00:00Z")"}) {
    ASSERT_EQ(Post("/?event=up", Uplink("node-2", "[]", extra)).status, 200);
    auto now = Take();
    ASSERT_NE(now->m, nullptr);
    const base::Time stamp = now->m->GetCtxTimestamp(msg::kCtxTimestamp, {});
    // If the zero time were taken as given, the stamp would lie in year 1 and fail here.
    EXPECT_FALSE(stamp.Before(before)) << extra;
    EXPECT_TRUE(stamp.IsUTC()) << extra;
  }

  // A join replaces the uplink's session: no name, no port.
  ASSERT_EQ(Post("/?event=join", R"({"deviceName":"node-1","devEUI":"AQIDBAUGBwg=","devAddr":"CQk=",
      "rxInfo":[{"rssi":-90,"loRaSNR":2.5}],"publishedAt":"2024-05-02T00:00:00Z"})", "10.0.0.5, 192.168.1.1")
                .status,
            200);
  auto joined = Take();
  ASSERT_NE(joined->m, nullptr);
  EXPECT_EQ(joined->m->GetCtxString(msg::kCtxDeviceID, ""), "node-1");
  // The forwarded header lists two addresses, and the first one is taken as the device's.
  EXPECT_EQ(joined->m->GetCtxString(msg::kCtxDeviceIP, ""), "10.0.0.5");
  std::map<std::string, Value> got(joined->m->DataMap.begin(), joined->m->DataMap.end());
  // A join has no payload messages to read, so the signal values are all it gives.
  EXPECT_EQ(got, (std::map<std::string, Value>{{"rssi", Value(-90.0)}, {"loRaSNR", Value(2.5)}}));
  // The join's session is a full replacement: appID 3, the name "farm" and port 7 of the uplink
  // are gone, not merged. "CQk=" is the two bytes 09 09.
  EXPECT_EQ(*collector_->GetTarget("node-1"),
            R"({"id":"node-1","name":"","dcName":"","appID":0,"appName":"","addr":"10.0.0.5","port":0,)"
            R"("devAddr":"0909","eui":"0102030405060708","lastUpdated":"2024-05-02T00:00:00+0000","lastRawData":)"
            R"([{"device_name":"node-1","dev_eui":"AQIDBAUGBwg=","dev_addr":"CQk=","rx_info":[{"loRaSNR":2.5,"rssi":-90}],)"
            R"("published_at":{"seconds":1714608000}}],"Features":null})");

  // A join without a name: stored under the empty key, published under its EUI.
  ASSERT_EQ(Post("/?event=join", R"({"devEUI":"CgsM"})").status, 200);
  // "CgsM" is the bytes 0a, 0b and 0c, which make the device id.
  auto anonymous = Take();
  ASSERT_NE(anonymous->m, nullptr);
  EXPECT_EQ(anonymous->m->GetCtxString(msg::kCtxDeviceID, ""), "0a0b0c");
  // Without rxInfo there is no metric at all, and the message is sent all the same.
  EXPECT_TRUE(anonymous->m->DataMap.empty());
  Value s = SessionOf("");
  ASSERT_TRUE(s.IsMap());
  EXPECT_EQ(s.IfMap()->at("eui"), Value("0a0b0c"));
}

TEST_F(SenseCapTest, Refusals) {
  const std::string f = "Failed to send data for processing : ";
  // The statistic is shared by the whole process, so the checks compare it before and after and do
  // not expect a fixed number.
  const uint32_t errors_before = stats::CurrentStats()->Get("ErrSenseCapDataRequestFormat");
  struct Case {
    std::string target;
    std::string body;
    std::string reply_start;  // after the failure text
    bool counted;             // logged under the error statistic
  } cases[] = {
      {"/?event=UP", Uplink("x", "[]"), "", false},
      {"/?event=status", Uplink("x", "[]"), "", false},
      {"/", Uplink("x", "[]"), "", false},
      {"/?event=up", "not json", "invalid JSON", true},
      {"/?event=up", R"({"deviceName":"x","devEUI":"!!"})", "invalid value for bytes field devEUI", true},
      {"/?event=up", Uplink("x", "[]") + " trailing", "", true},
      {"/?event=up", R"({"deviceName":"x","objectJSON":""})", "", true},
      {"/?event=up", R"({"deviceName":"x"})", "", true},
      {"/?event=up", R"({"deviceName":"x","objectJSON":"{oops"})", "", true},
      {"/?event=join", R"({"deviceName":5})", "invalid value for string field deviceName", false},
      {"/?event=join", R"({"deviceName":"x"}{})", "", true},
  };
  // A row with an empty reply_start checks just the common failure text. The two join rows differ
  // in counting: a field of the wrong kind is returned without a log line, while text after the
  // first value passes unmarshal and is then refused by json::Decode, which is logged under the
  // counted key.
  for (const auto& c : cases) {
    const uint32_t before = stats::CurrentStats()->Get("ErrSenseCapDataRequestFormat");
    auto r = Post(c.target, c.body);
    EXPECT_EQ(r.status, 500) << c.target << " " << c.body;
    // The reply is a JSON string, so it starts with a quotation mark.
    EXPECT_TRUE(r.body.starts_with("\"" + f + c.reply_start)) << c.target << " " << c.body << ": " << r.body;
    EXPECT_EQ(r.headers.Get("Connection"), "close");
    // A refused event must not reach the data path.
    EXPECT_EQ(Take()->m, nullptr) << c.body;
    EXPECT_EQ(stats::CurrentStats()->Get("ErrSenseCapDataRequestFormat") > before, c.counted) << c.body;
  }
  // Nothing refused changed a session.
  EXPECT_TRUE(collector_->ListTargets()->empty());
  EXPECT_GT(stats::CurrentStats()->Get("ErrSenseCapDataRequestFormat"), errors_before);

  // A skipped message is counted too, and the uplink still goes through.
  const uint32_t before = stats::CurrentStats()->Get("ErrSenseCapDataRequestFormat");
  // A battery of null is not a number, so that one message is logged and skipped while the signal
  // values still go out.
  ASSERT_EQ(Post("/?event=up", Uplink("y", R"([{"type":"upload_battery","battery":null}])")).status, 200);
  EXPECT_NE(Take()->m, nullptr);
  // One skipped message adds one error, hence exactly 1.
  EXPECT_EQ(stats::CurrentStats()->Get("ErrSenseCapDataRequestFormat"), before + 1);
}

// The first post goes to a collector without an output queue, the second to one with the normal
// queue. Both are answered with success, and the inspector records show the difference.
TEST_F(SenseCapTest, TheDataPathRefusingStillSucceeds) {
  // This has to come before the posts, because the publish step asks for the setting once per
  // event.
  datainspector::Default().SetEnabled(true);
  MakeListener(nullptr);
  auto r = Post("/?event=up", Uplink("", "[]"), "10.0.0.5, 192.168.1.1");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("Data received successfully")");
  // Making the listener again does not empty the inspector, so both records are there to compare.
  MakeListener(queue_);
  ASSERT_EQ(Post("/?event=up", Uplink("node-9", R"([{"type":"upload_battery","battery":87}])")).status, 200);
  Take();

  auto list = datainspector::Default().List();
  ASSERT_EQ(list.size(), 2u);
  std::map<std::string, datainspector::Summary> by_label;
  // The records are found by label, so their order in the list does not matter. The labels differ
  // because the first post came with a forwarded address.
  for (auto& s : list) by_label[s.Label] = s;
  auto refused = datainspector::Default().Get(by_label.at("sensecap <- 10.0.0.5").ID);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Source, "sensecap");
  EXPECT_EQ(refused->Status, "error");
  // The refusal's own text is kept, although the client never saw it.
  EXPECT_EQ(refused->Message, "processor: channel is nil");
  EXPECT_EQ(refused->ContentType, "application/json");
  ASSERT_NE(refused->RawPayload, nullptr);
  // The record holds the request body byte for byte, not the decoded event.
  EXPECT_EQ(std::string(refused->RawPayload->begin(), refused->RawPayload->end()), Uplink("", "[]"));
  auto ok = datainspector::Default().Get(by_label.at("sensecap <- 127.0.0.1").ID);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Status, "ok");
  EXPECT_EQ(ok->Metadata.at("dataCollector"), "sensecap-1");
  ASSERT_NE(ok->Normalized, nullptr);
  EXPECT_EQ(ok->Normalized->at("battery"), Value(87.0));
}

TEST_F(SenseCapTest, RecordJSONAndStoredSessions) {
  // Options never set are written as null, not as an object of defaults.
  EXPECT_EQ(*collector_->GetConfig(), R"({"id":")" + collector_->GetID() +
                                   R"(","name":"sensecap-1","isEnabled":false,"type":10,"controller":{"status":false,"dcName":"sensecap-1","options":null,"sessions":{}}})");
  ASSERT_EQ(Post("/?event=up", Uplink("node-1", "[]")).status, 200);
  Take();
  const std::string stored = *collector_->GetConfig();
  EXPECT_NE(stored.find(R"("sessions":{"node-1":{"id":"node-1","name":"node-1","dcName":"",)"), std::string::npos);

  // A new record from the stored text: options and sessions come back, lastRawData as plain JSON data.
  SenseCap back;
  back.Init(10);
  ASSERT_TRUE(back.UpdateConfig("", stored));
  // Decoded values are compared and not texts, so the order of keys and the spacing do not count.
  EXPECT_EQ(platform::json::Decode(*back.GetTarget("node-1")).value(), SessionOf("node-1"));
  // "routes" is not an option of this collector and is ignored. "APPID" still fills the session's
  // AppID, so session keys match whatever their case.
  ASSERT_TRUE(back.UpdateConfig("", R"({"controller":{"options":{"addr":"Any","port":"8081","routes":[{}]},
      "sessions":{"s2":{"id":"s2","APPID":9,"port":2}}}})"));
  // Members missing from the stored session take their defaults, and a raw text that was never set
  // is written as null.
  EXPECT_EQ(*back.GetTarget("s2"),
            R"({"id":"s2","name":"","dcName":"","appID":9,"appName":"","addr":"","port":2,"devAddr":"","eui":"",)"
            R"("lastUpdated":"","lastRawData":null,"Features":null})");
  // node-1 came with the first update and stays beside s2, so an update adds sessions and does not
  // replace the whole set.
  EXPECT_EQ(back.ListTargets()->size(), 2u);
  EXPECT_NE(back.GetConfig()->find(R"("options":{"addr":"Any","port":"8081","key":"","readTimeout":0,"writeTimeout":0})"),
            std::string::npos);
  // A plain text is not accepted as lastRawData, and the refusal fails the whole update.
  EXPECT_FALSE(back.UpdateConfig("", R"({"controller":{"sessions":{"s3":{"lastRawData":"text"}}}})"));
  EXPECT_FALSE(back.UpdateConfig("", "{"));
  EXPECT_EQ(back.GetTarget("never").error().Text(), "Getting target information failed");
  // The session is stored under a new id, so the caller needs the returned text to find it again.
  auto added = back.ControllerObj().AddSession(true, "gw", {.Addr = "10.1.1.1"});
  ASSERT_TRUE(added);
  EXPECT_EQ(added->size(), 20u);
  back.ClearTargets();
  EXPECT_TRUE(back.ListTargets()->empty());

  // A second StartDebug replaces the hook.
  int first = 0, second = 0;
  ASSERT_TRUE(back.StartDebug([&](std::string_view, std::string_view, bool) { ++first; }));
  ASSERT_TRUE(back.StartDebug([&](std::string_view, std::string_view, bool) { ++second; }));
  ASSERT_TRUE(back.StopDebug());
  EXPECT_EQ(first, 0);
  // The single call is the closing one from StopDebug. The replaced hook gets no closing call.
  EXPECT_EQ(second, 1);
}

// curl may deliver a body in several pieces and headers line by line, so the data is appended. The
// returned count must equal the bytes offered, or curl aborts the transfer.
size_t keep(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// POSTs `body`; the HTTP status (negative curl code on failure), the body and the headers.
long PostURL(const std::string& url, const std::string& body, std::string* reply, std::string* headers) {
  CURL* c = curl_easy_init();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // curl keeps the pointer and does not copy the text, so `body` must live until the transfer is
  // done. Without a size option the length is taken up to the first zero byte.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, reply);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, keep);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, headers);
  // The option is read as a long, hence the L. The limit keeps a server that never answers from
  // hanging the test.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  // The status must be read before the handle is freed.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  // Failures are negative so they cannot be mistaken for an HTTP status: a timeout, curl code 28,
  // comes back as -28.
  return rc == CURLE_OK ? status : -static_cast<long>(rc);
}

// PostURL while the test stands in for the data path: the answer comes once the event's reading is
// written, so the test takes the message (kept for Take) and finishes its acknowledgement.
long PostAndWrite(MsgChan& queue, std::vector<msg::MsgPtr>& taken, const std::string& url, const std::string& body,
                  std::string* reply, std::string* headers) {
  // The post blocks until the acknowledgement is finished, so it runs on a second thread while
  // this one takes the message.
  auto posted = std::async(std::launch::async, [&] { return PostURL(url, body, reply, headers); });
  // If no message comes within 10 seconds, the function goes on and returns what the post got.
  if (auto m = queue.ReceiveFor(base::Duration::Seconds(10))) {
    (*m)->ack.Done();
    taken.push_back(std::move(*m));
  }
  // Waiting here also keeps the variables that the other thread uses by reference alive until it
  // is done.
  return posted.get();
}

TEST_F(SenseCapTest, ListenerOverLoopback) {
  EXPECT_FALSE(collector_->Start());  // no options yet
  // Port 0 lets the system pick a free port, so the real one is known only after the start and is
  // read from BoundPort.
  ASSERT_TRUE(collector_->UpdateConfig("", R"({"controller":{"options":{"addr":"127.0.0.1","port":"0"}}})"));
  ASSERT_TRUE(collector_->Start());
  const std::string port = std::to_string(collector_->ControllerObj().BoundPort());
  std::string reply, headers;
  EXPECT_EQ(PostAndWrite(*queue_, taken_, "http://127.0.0.1:" + port + "/?event=up", Uplink("node-1", "[]"), &reply,
                         &headers),
            200);
  EXPECT_EQ(reply, R"("Data received successfully")");
  EXPECT_NE(headers.find("Connection: close"), std::string::npos) << headers;
  Take();
  EXPECT_EQ(collector_->ListTargets()->size(), 1u);

  // A second collector on the same port fails at once and stays stopped.
  SenseCap other;
  // The second collector gets the port that is already bound, so its start must report the failure
  // to the caller.
  other.Init(10);
  ASSERT_TRUE(other.UpdateConfig("", R"({"controller":{"options":{"addr":"127.0.0.1","port":")" + port + R"("}}})"));
  EXPECT_FALSE(other.Start());
  EXPECT_FALSE(other.ControllerObj().Running());

  // A clean stop empties the sessions.
  ASSERT_TRUE(collector_->Stop());
  EXPECT_TRUE(collector_->ListTargets()->empty());

  // An address with a colon is an IPv6 literal.
  SenseCap v6;
  v6.Init(10);
  ASSERT_TRUE(v6.UpdateConfig("", R"({"controller":{"options":{"addr":"::1","port":"0"}}})"));
  // A machine without IPv6 ends the test here as skipped; the checks above have already run.
  if (!v6.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  // The callback appends, so the first reply has to be cleared out.
  reply.clear();
  // In a URL an IPv6 address stands in brackets, which separate its colons from the port's.
  const std::string url = "http://[::1]:" + std::to_string(v6.ControllerObj().BoundPort()) + "/?event=join";
  EXPECT_EQ(PostAndWrite(*queue_, taken_, url, R"({"deviceName":"v6"})", &reply, &headers), 200) << reply;
  Take();
  EXPECT_TRUE(v6.GetTarget("v6"));
}

TEST_F(SenseCapTest, StopEndsARequestWaitingOnAFullQueue) {
  auto full = std::make_shared<MsgChan>(0);  // nobody takes the message: the hand-off waits
  MakeListener(full);
  ASSERT_TRUE(collector_->UpdateConfig("", R"({"controller":{"options":{"addr":"127.0.0.1","port":"0"}}})"));
  // The normal limit is 10 seconds; 200 milliseconds make the forced stop come quickly.
  collector_->ControllerObj().SetStopBound(base::Duration::Milliseconds(200));
  ASSERT_TRUE(collector_->Start());
  const std::string url = "http://127.0.0.1:" + std::to_string(collector_->ControllerObj().BoundPort()) + "/?event=up";
  long status = 0;
  // The request hangs until the stop, so it needs a thread of its own.
  std::thread client([&] {
    std::string reply, headers;
    status = PostURL(url, Uplink("w1", "[]"), &reply, &headers);
  });
  // The session is stored before the hand-off: once it is there, the request is waiting.
  ASSERT_TRUE(platform::testing::Eventually([&] { return static_cast<bool>(collector_->GetTarget("w1")); }));
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(collector_->Stop());  // the graceful part ran out
  // 5 seconds is well above the 200 milliseconds set and below the normal 10, so it shows that the
  // shorter limit was used.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  // `status` is written by the client thread, so it may be read only after the join.
  client.join();
  // A connection closed without a reply makes PostURL return a negative curl code.
  EXPECT_LT(status, 200);  // closed without an answer
  EXPECT_TRUE(collector_->GetTarget("w1"));  // a forced stop keeps the sessions
  collector_.reset();  // the waiting hand-off gave up, so this does not hang
}

}  // namespace
}  // namespace vaxo::datacollectors::sensecap
