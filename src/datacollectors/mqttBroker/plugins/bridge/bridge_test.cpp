/*
 * Checks the bridge at two levels. ReadPayload is called directly with tables of payloads, so
 * flattening, the choice of device and the reading of timestamps are tested with a fixed time and
 * no queue. The BridgeTest fixture then sends whole publications through Vaxo::Publish and looks
 * at both results: the message on the queue and the capture in the data inspector. The inspector
 * and the flags are shared by the whole process, so the fixture sets them up before each test,
 * then switches the inspector off and empties it afterwards.
 */
#include "datacollectors/mqttBroker/plugins/bridge/bridge.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "datacollectors/processor/test_datapath.h"
#include "datainspector/inspector.h"
#include "flags/flags.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::mqttbroker::bridge {
namespace {

using platform::text::FormatValue;

// Joins the map into one line such as "deviceID=d1 temp=21.5", in the map's own order. The
// expected texts in the tables are sorted by key, so they rely on that order being sorted.
std::string Text(const base::ValueMap& m) {
  std::string out;
  for (const auto& [k, v] : m) out += (out.empty() ? "" : " ") + k + "=" + FormatValue(v);
  return out;
}

// The fixed arrival time, in November 2023. The timestamps in the cases are from 2024, so a result
// equal to kNow shows that the payload's time was not used.
const base::Time kNow = base::Time::Unix(1700000000, 0).UTC();

TEST(ReadPayload, FlattensAndNamesTheDevice) {
  struct Case {
    const char* payload;
    const char* data;    // flattened, sorted; "error" when refused
    const char* device;  // text form of the device id
  };
  // Empty containers leave no entry, and list elements take their index as a path step. A deviceID
  // wins over a nodeID; a null one stays in the data but does not count as an id, and "client"
  // stands in when neither is usable.
  const Case cases[] = {
      {R"({"deviceID":"d1","temp":21.5})", "deviceID=d1 temp=21.5", "d1"},
      {R"(  {"n":{"a":[1,2],"b":{"c":true}},"e":{},"f":[]})", "n.a.0=1 n.a.1=2 n.b.c=true", "client"},
      {R"({"nodeID":"n1","x":1})", "nodeID=n1 x=1", "n1"},
      {R"({"nodeID":"n1","deviceID":"d1"})", "deviceID=d1 nodeID=n1", "d1"},
      {R"({"deviceID":null,"nodeID":"n1"})", "deviceID=<nil> nodeID=n1", "n1"},
      {R"({"deviceID":42,"s":"t"})", "deviceID=42 s=t", "42"},
      {"21.5", "error", ""},
      {"[1,2]", "error", ""},
      {"{not json", "error", ""},
      {"", "error", ""},
  };
  for (const auto& c : cases) {
    auto r = ReadPayload(c.payload, "", "client", kNow);
    if (std::string(c.data) == "error") {
      EXPECT_FALSE(r) << c.payload;
      continue;
    }
    ASSERT_TRUE(r) << c.payload << ": " << r.error().Text();
    EXPECT_EQ(Text(r->data), c.data) << c.payload;
    // Compared as text because the id keeps its JSON type: the number 42 is not turned into a
    // string.
    EXPECT_EQ(FormatValue(r->deviceID), c.device) << c.payload;
    EXPECT_EQ(r->time, kNow);
  }
}

TEST(ReadPayload, RefusesNestingDeeperThan64) {
  auto nested = [](int depth) {
    std::string s;
    // Each round opens one more object, so nested(1) gives {"a":1}. Depths 64 and 65 sit on either
    // side of the limit, and 100000 shows that extreme nesting also comes back as an error.
    for (int i = 0; i < depth; ++i) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < depth; ++i) s += "}";
    return s;
  };
  EXPECT_TRUE(ReadPayload(nested(64), "", "c", kNow));
  EXPECT_FALSE(ReadPayload(nested(65), "", "c", kNow));
  EXPECT_FALSE(ReadPayload(nested(100000), "", "c", kNow));
}

TEST(ReadPayload, TimestampForms) {
  struct Case {
    const char* value;  // JSON value under "ts"
    const char* want;   // RFC 3339 UTC, or "now"
  };
  // Only a string with seconds and a numeric offset is taken: 12:00 at +0200 becomes 10:00 UTC. A
  // trailing "Z", missing seconds, a number or null leaves the arrival time in place.
  const Case cases[] = {
      {R"("2024-05-01T12:00:00+0200")", "2024-05-01T10:00:00Z"},
      {R"("2024-05-01T12:00:00-07:00")", "2024-05-01T19:00:00Z"},
      {R"("2024-05-01T12:00:00.25+0000")", "2024-05-01T12:00:00.25Z"},
      {R"("2024-05-01T12:00:00Z")", "now"},
      {R"("2024-05-01T12:00+0200")", "now"},
      {"1714560000", "now"},
      {"null", "now"},
      {R"({"x":1})", "now"},  // flattened to "ts.x": not the key
  };
  for (const auto& c : cases) {
    // Both member orders are tried, so the outcome cannot depend on whether the timestamp comes
    // before or after the metric.
    for (bool key_first : {true, false}) {
      std::string payload = key_first ? std::string(R"({"ts":)") + c.value + R"(,"v":1})"
                                      : std::string(R"({"v":1,"ts":)") + c.value + "}";
      auto r = ReadPayload(payload, "ts", "c", kNow);
      ASSERT_TRUE(r) << payload;
      std::string got = r->time == kNow ? "now" : platform::timefmt::Format(r->time, platform::timefmt::kRFC3339Nano);
      EXPECT_EQ(got, c.want) << payload;
      // The key leaves the data even when its value could not be read as a time, so it never turns
      // up as a metric.
      EXPECT_FALSE(r->data.contains("ts")) << payload;
      EXPECT_TRUE(r->data.contains("v")) << payload;
    }
  }
  // Without a key every member is a metric.
  auto r = ReadPayload(R"({"ts":"2024-05-01T12:00:00+0200"})", "", "c", kNow);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->data.contains("ts"));
  EXPECT_EQ(r->time, kNow);
}

class BridgeTest : public ::testing::Test {
 protected:
  // The inspector is emptied before it is enabled, so captures left by an earlier test cannot be
  // taken for this one's.
  void SetUp() override {
    flags::Get().AppDir = dir_;
    queue_ = std::make_shared<MsgChan>(64);
    datainspector::Default().Clear();
    datainspector::Default().SetEnabled(true);
  }
  void TearDown() override {
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
    while (queue_->TryReceive()) {
    }
  }
  // A publication on "t/1" whose timestamp key is "ts". Passing an empty client covers the case of
  // a publisher without an id.
  static Elements Pub(std::string payload, std::string client = "c1") {
    return Elements{.ClientID = std::move(client), .Topic = "t/1", .Payload = std::move(payload),
                    .Action = "publish", .TSKey = "ts"};
  }
  // Takes the front of the list as the newest capture. An empty list fails the test and yields a
  // default event; EXPECT is used because ASSERT cannot return from a function that gives back a
  // value.
  datainspector::Event LastCapture() {
    auto list = datainspector::Default().List();
    EXPECT_FALSE(list.empty());
    if (list.empty()) return {};
    return datainspector::Default().Get(list.front().ID).value_or(datainspector::Event{});
  }

  platform::testing::TempDir tmp_{"bridge"};
  // Must stay below tmp_: members are initialised in order of declaration, and this one reads the
  // folder's path.
  std::string dir_ = tmp_.Path();
  std::shared_ptr<MsgChan> queue_;
  // The device registry and the normaliser the publications go through.
  datacollectors::processor::testing::TestDataPath path_;
};

TEST_F(BridgeTest, PublicationBecomesMessageAndCapture) {
  Vaxo v(path_.PublisherOn(queue_));
  ASSERT_TRUE(v.Publish(Pub(R"({"deviceID":"mq7","temp":21.5,"ts":"2024-05-01T12:00:00+0200"})")));
  auto got = queue_->TryReceive();
  ASSERT_TRUE(got);
  msg::MsgPtr m = std::move(*got);
  EXPECT_EQ(m->Opcode, msg::kOpData);
  EXPECT_EQ(m->SrcID, 16);
  EXPECT_EQ(m->DstID, 10);
  EXPECT_EQ(m->GetCtxString(msg::kCtxDeviceID, ""), "mq7");
  // The payload has three members, but ReadPayload erases "ts", which leaves deviceID and temp.
  EXPECT_EQ(m->DataMap.size(), 2u);
  EXPECT_EQ(FormatValue(m->DataMap["temp"]), "21.5");
  msg::PutMsg(std::move(m));

  auto e = LastCapture();
  EXPECT_EQ(e.Source, "mqtt");
  EXPECT_EQ(e.Label, "t/1 <- c1");
  EXPECT_EQ(e.Status, "ok");
  EXPECT_EQ(e.ContentType, "application/json");
  // ASSERT, since the next line dereferences the optional.
  ASSERT_TRUE(e.Normalized);
  EXPECT_TRUE(e.Normalized->contains("temp"));
  EXPECT_EQ(e.Metadata["dataCollector"], "MQTTBroker");
  EXPECT_EQ(e.Metadata["topic"], "t/1");
  EXPECT_EQ(e.Metadata["clientID"], "c1");
  EXPECT_EQ(e.Metadata["deviceID"], "mq7");
}

TEST_F(BridgeTest, FailuresAreCapturedAndOtherActionsDoNothing) {
  Vaxo v(path_.PublisherOn(queue_));
  // Not an object: refused, captured with the topic quoted.
  auto st = v.Publish(Pub("[1,2]", ""));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Invalid data provided");
  auto e = LastCapture();
  EXPECT_EQ(e.Status, "error");
  EXPECT_EQ(e.Label, "t/1");
  // An empty client id is left out of the metadata altogether, just as the label drops its "<-
  // client" part.
  EXPECT_FALSE(e.Metadata.contains("clientID"));
  // Start and end are checked separately because the parser's own error text stands between them.
  EXPECT_TRUE(e.Message.starts_with("Could not read this published message as JSON: ")) << e.Message;
  EXPECT_TRUE(e.Message.ends_with(". The payload on topic \"t/1\" must be valid JSON. Check what the publishing "
                                  "client is sending (see the raw payload)."))
      << e.Message;
  ASSERT_TRUE(e.RawPayload);
  EXPECT_EQ(std::string(e.RawPayload->begin(), e.RawPayload->end()), "[1,2]");

  // The normaliser refuses an empty device: no error to the broker, the capture says why.
  EXPECT_TRUE(v.Publish(Pub(R"({"deviceID":"","v":1})")));
  e = LastCapture();
  EXPECT_EQ(e.Status, "error");
  EXPECT_FALSE(e.Message.empty());
  // Covers both publications above: neither the refused payload nor the refused device put a
  // message on the queue.
  EXPECT_FALSE(queue_->TryReceive());

  // The payload is a valid reading, so the empty queue afterwards shows that the action alone
  // decides.
  for (const char* a : {"connect", "subscribe", "unsubscribe", "disconnect"}) {
    Elements el = Pub("{\"v\":1}");
    el.Action = a;
    EXPECT_TRUE(v.Publish(el)) << a;
  }
  EXPECT_FALSE(queue_->TryReceive());
  // An unknown action, unlike the four above, is an error that names it.
  Elements bad = Pub("{}");
  bad.Action = "ping";
  auto err = v.Publish(bad);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "error action: ping");
}

}  // namespace
}  // namespace vaxo::datacollectors::mqttbroker::bridge
