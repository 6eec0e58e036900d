// The three data formats and the publish step, through the listener's route table served in-process:
// the replies with their exact texts, the message each request publishes, the time forms, query typing,
// the key, the sessions and the inspector records.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "datacollectors/dapi/dapi.h"
#include "datacollectors/dapi/internal.h"
#include "datacollectors/listener/test_support.h"
#include "datainspector/inspector.h"
#include "platform/json/codec.h"
#include "platform/timefmt/timefmt.h"

namespace vaxo::datacollectors::dapi {
namespace {

namespace base = platform::base;
namespace http = platform::http;
namespace timefmt = platform::timefmt;

// Serves requests through the listener's own routes and reads what it publishes from queue_. The
// inspector is one object for the whole process, so it is switched off and emptied both before and
// after a test; events left over would upset the tests that count them.
class FormatsTest : public listener::testing::ListenerFixture<DAPI> {
 protected:
  void SetUp() override {
    ListenerFixture::SetUp();
    MakeListener();
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
  }
  void TearDown() override {
    datainspector::Default().SetEnabled(false);
    datainspector::Default().Clear();
    ListenerFixture::TearDown();
  }

  // A fresh listener that publishes to queue_.
  void MakeListener() {
    // The number and name given here come back on published messages as SrcID 4 and the data
    // collector name "listener".
    Make(4, "listener", queue_);
    Route();
  }

  http::Response Post(const std::string& target, std::string body = "") {
    return Serve("POST", target, std::move(body));
  }
};

// Sends one request per row and checks status, exact reply, Connection header and whether a
// message was published. The replies are JSON strings, hence the quotes inside the expected texts.
TEST_F(FormatsTest, FailureTable) {
  const std::string f = "Failed to send data for processing : ";
  struct Case {
    const char* route;
    const char* body;
    int status;
    std::string reply;  // the JSON text
  } cases[] = {
      {"/v1/data/for/b1", R"({"t":1})", 200, R"("Data sent successfully")"},
      {"/v1/data/for/b1?x=NaN", "", 500, R"("Invalid data in query params")"},
      {"/v1/data/for/b1", "[1]", 500, "\"" + f + "Invalid JSON data provided\""},
      {"/v1/data/for/b1", "{", 500, "\"" + f + "Invalid JSON data provided\""},
      {"/v1/data/tr", "null", 500, "\"" + f + "Invalid JSON data provided\""},
      {"/v1/data/tr", R"({"data":{}})", 500, "\"" + f + "Invalid data provided\""},
      {"/v1/data/tr", R"({"context":{"target_id":"a"},"data":[1]})", 500, "\"" + f + "Invalid data provided\""},
      {"/v1/data/tr", R"({"context":{"target_id":5},"data":{}})", 500, "\"" + f + "Invalid data provided\""},
      {"/v1/data/tr", R"({"context":{"target_ip":true},"data":{}})", 500, "\"" + f + "Invalid data provided\""},
      {"/v1/data/tr", R"({"context":{"target_id":"   ","target_ip":"10.0.0.5"},"data":{}})", 500,
       "\"" + f + "Invalid Device ID provided\""},
      {"/v1/data/tr", R"({"context":{},"data":{}})", 500,
       "\"" + f + "Error in request - 'target_id or target_ip must be provided\""},
      {"/v2/data", R"({"content":{}})", 500, "\"" + f + "Field 'target' is mandatory\""},
      {"/v2/data", R"({"target":"a"})", 500, "\"" + f + "Field 'content' is mandatory\""},
      {"/v2/data", R"({"target":1,"content":{}})", 500, "\"" + f + "Invalid data provided\""},
      {"/v2/data", R"({"target":" ","content":{}})", 500, "\"" + f + "Invalid Device ID provided\""},
      {"/v2/data", R"({"target":"a","content":7})", 500, "\"" + f + "Invalid data provided\""},
      {"/v2/data", R"({"target":"a","timestamp":1714557600,"content":{"t":1}})", 500,
       "\"" + f + "Invalid data provided\""},
      {"/v1/data/for/b1", R"({"t":1,"timestamp":null})", 500, "\"" + f + "Invalid data provided\""},
      {"/v1/data/for/b1", R"({"t":1,"timestamp":"2024-05-01T13:45:00Z"})", 500,
       "\"" + f + "Invalid timestamp format\""},
  };
  for (const auto& c : cases) {
    auto r = Post(c.route, c.body);
    EXPECT_EQ(r.status, c.status) << c.route << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.route << " " << c.body;
    // Success and "Failed ..." replies ask for the connection to be closed. The query row fails
    // earlier in postData, through a plain JSONString, and so has no such header.
    EXPECT_EQ(r.headers.Get("Connection"), c.status == 200 || c.reply.starts_with("\"Failed") ? "close" : "")
        << c.route << " " << c.body;
    // Taken in each round, so that a message from one row cannot be counted for the next.
    auto sent = Take();
    EXPECT_EQ(sent->m != nullptr, c.status == 200) << c.route << " " << c.body;
  }
  // A refused request changes no session.
  EXPECT_EQ(collector_->ListTargets()->size(), 1u);

  // A default request has no "target" parameter, so the handler is called directly to reach its
  // 400 branch.
  http::Request empty;
  EXPECT_EQ(collector_->ControllerObj().postData(empty).status, 400);
  EXPECT_EQ(collector_->ControllerObj().postData(empty).body, R"("Invalid request URL")");
}

// Sends each text as the timestamp of a /v2/data body and compares the published time in UTC. The
// offset is subtracted: 13:45 at +0200 is 11:45, and 13:45 at -0130 is 15:15. A fraction may
// follow a point or a comma, and the hour may have one digit. "Z", 30 February and a space in
// place of the T are refused.
TEST_F(FormatsTest, TimeForms) {
  struct Case {
    const char* text;
    base::Time want;  // zero: refused
  } cases[] = {
      {"2024-05-01T13:45:00.250+02:00", timefmt::DateUTC(2024, 5, 1, 11, 45, 0, 250000000)},
      {"2024-05-01T13:45:00+0200", timefmt::DateUTC(2024, 5, 1, 11, 45, 0, 0)},
      {"2024-05-01T13:45:00,5-0130", timefmt::DateUTC(2024, 5, 1, 15, 15, 0, 500000000)},
      {"2024-05-01T9:05:00+00:00", timefmt::DateUTC(2024, 5, 1, 9, 5, 0, 0)},
      {"2024-05-01T13:45:00Z", {}},
      {"2024-02-30T13:45:00+0200", {}},
      {"2024-05-01 13:45:00+0200", {}},
  };
  for (const auto& c : cases) {
    auto r = Post("/v2/data", std::string(R"({"target":"b1","timestamp":")") + c.text + R"(","content":{"t":1}})");
    auto sent = Take();
    // A zero `want` marks a refused form: the reply names the timestamp format and nothing is
    // published.
    if (c.want.IsZero()) {
      EXPECT_EQ(r.status, 500) << c.text;
      EXPECT_EQ(r.body, R"("Failed to send data for processing : Invalid timestamp format")") << c.text;
      EXPECT_EQ(sent->m, nullptr) << c.text;
      continue;
    }
    EXPECT_EQ(r.status, 200) << c.text << ": " << r.body;
    ASSERT_NE(sent->m, nullptr) << c.text;
    // The zero default makes a missing timestamp fail the comparison below.
    auto stamp = sent->m->GetCtxTimestamp(msg::kCtxTimestamp, base::Time{});
    EXPECT_EQ(stamp, c.want) << c.text;
    EXPECT_TRUE(stamp.IsUTC()) << c.text;
  }
}

TEST_F(FormatsTest, QueryTypingAndTheBodyIgnored) {
  // The query holds readings, so it is the payload and the body's own entry must not show up in
  // the message.
  auto r = Post("/v1/data/for/boiler-1?temp=21.5&on=true&mode=eco&n=1&t=t&h=0x1p3&big=1e999", R"({"body":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"("Data sent successfully")");
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  const auto& d = sent->m->DataMap;
  EXPECT_EQ(d.at("temp"), base::Value(21.5));
  EXPECT_EQ(d.at("on"), base::Value(true));
  EXPECT_EQ(d.at("mode"), base::Value("eco"));
  EXPECT_EQ(d.at("n"), base::Value(1.0));  // a number, not a Boolean
  // The single letter t is read as a Boolean, whereas 1 above stays a number, so numbers must be
  // tried before Booleans.
  EXPECT_EQ(d.at("t"), base::Value(true));
  // Hexadecimal floating-point text is accepted: 0x1p3 is 1 times 2 to the power 3, which is 8.
  EXPECT_EQ(d.at("h"), base::Value(8.0));
  // 1e999 is beyond the range of a double, so it stays text and does not become infinity.
  EXPECT_EQ(d.at("big"), base::Value("1e999"));
  EXPECT_FALSE(d.contains("body"));
  EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDeviceID, ""), "boiler-1");
  EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDeviceIP, ""), "127.0.0.1");
  EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDataCollectorName, ""), "listener");
  EXPECT_EQ(sent->m->SrcID, 4);
  EXPECT_EQ(sent->m->DstID, 10);
  EXPECT_EQ(sent->m->Opcode, 3);
}

TEST_F(FormatsTest, WhatBecomesAMetric) {
  // Only the exact name "ID" is dropped; "id" and "Timestamp" differ in case and remain ordinary
  // readings.
  auto r = Post("/v1/data/for/b2", R"({"ID":"x","id":"kept","Timestamp":"kept too","t":1})");
  ASSERT_EQ(r.status, 200);
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  EXPECT_FALSE(sent->m->DataMap.contains("ID"));
  EXPECT_EQ(sent->m->DataMap.at("id"), base::Value("kept"));
  EXPECT_EQ(sent->m->DataMap.at("Timestamp"), base::Value("kept too"));

  // A plain body null publishes a message without data entries.
  ASSERT_EQ(Post("/v1/data/for/b3", "null").status, 200);
  Take();
  // The session exists although the body had no readings, which shows that the request was
  // accepted for the device.
  EXPECT_TRUE(collector_->GetTarget("b3"));
}

TEST_F(FormatsTest, TrellivoxTargetsAndTimestamps) {
  // Without a target_id the address serves as the identifier, after the spaces around it are
  // trimmed.
  ASSERT_EQ(Post("/v1/data/tr", R"({"context":{"target_ip":" 10.0.0.5 "},"data":{"t":7}})").status, 200);
  auto sent = Take();
  ASSERT_NE(sent->m, nullptr);
  // Published as device 10.0.0.5; the registry gives it the alias that replaces the dots.
  EXPECT_NE(path_.Registry().GetDevice("10.0.0.5"), nullptr);
  EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDeviceID, ""), "10_0_0_5");
  EXPECT_EQ(sent->m->GetCtxString(msg::kCtxDeviceIP, ""), "10.0.0.5");
  EXPECT_TRUE(collector_->GetTarget("10.0.0.5"));
  // The default is true, so this passes only when the flag was really written as false.
  EXPECT_FALSE(sent->m->GetCtxBool(msg::kCtxDeviceIPAsID, true));

  // The context's time wins over the data's.
  ASSERT_EQ(Post("/v1/data/tr", R"({"context":{"target_id":"d","timestamp":"2024-05-01T10:00:00+0000"},
                                    "data":{"t":1,"timestamp":"2023-01-01T00:00:00+0000"}})")
                .status,
            200);
  sent = Take();
  ASSERT_NE(sent->m, nullptr);
  // Both times are valid, so the year tells which was used: 2024 from the context, 2023 from the
  // data.
  EXPECT_EQ(sent->m->GetCtxTimestamp(msg::kCtxTimestamp, base::Time{}), timefmt::DateUTC(2024, 5, 1, 10, 0, 0, 0));
}

// A disabled device looks like success to the client: the reply is 200 but no message is
// published. The session is still written, and the second request replaces its features, so "a"
// gives way to "b" and the two are not joined.
TEST_F(FormatsTest, DisabledDeviceAnswersSuccessAndStillReplacesItsSession) {
  auto rec = path_.Registry().RegisterDevice("off-1");
  ASSERT_TRUE(rec);
  {
    // The flag is changed under the device's own lock, and the scope releases it before the
    // request is served.
    std::unique_lock lock((*rec)->GetLock());
    (*rec)->IsEnabled = false;
  }
  auto r = Post("/v1/data/for/off-1", R"({"a":1})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"("Data sent successfully")");
  EXPECT_EQ(Take()->m, nullptr);
  auto target = collector_->GetTarget("off-1");
  ASSERT_TRUE(target);
  EXPECT_EQ(*target, R"({"id":"off-1","name":"","dcName":"","addr":"127.0.0.1","port":"","Features":["a"]})");
  ASSERT_EQ(Post("/v1/data/for/off-1", R"({"b":1})").status, 200);
  EXPECT_EQ(*collector_->GetTarget("off-1"),
            R"({"id":"off-1","name":"","dcName":"","addr":"127.0.0.1","port":"","Features":["b"]})");
}

// Covers a missing key, a wrong one, one a character short, one a character long, and a request
// with no query. Only the exact key is accepted.
TEST_F(FormatsTest, Key) {
  ASSERT_TRUE(collector_->UpdateConfig("", R"({"controller":{"options":{"addr":"127.0.0.1","port":"0","key":"s3cret"}}})"));
  // The routes are built again after the configuration change, before any request is sent.
  Route();
  struct Case {
    const char* target;
    int status;
  } cases[] = {
      {"/v1/data/for/k1?t=1", 403},
      {"/v1/data/for/k1?t=1&key=wrong", 403},
      {"/v1/data/for/k1?t=1&key=s3cre", 403},
      {"/v1/data/for/k1?t=1&key=s3crett", 403},
      {"/v1/data/for/k1", 403},
      {"/v1/data/for/k1?t=1&key=s3cret", 200},
  };
  for (const auto& c : cases) {
    auto r = Post(c.target, R"({"t":2})");
    EXPECT_EQ(r.status, c.status) << c.target;
    auto sent = Take();
    if (c.status != 200) {
      EXPECT_EQ(sent->m, nullptr) << c.target;
      continue;
    }
    ASSERT_NE(sent->m, nullptr);
    EXPECT_FALSE(sent->m->DataMap.contains("key"));
    // The query says 1 and the body 2, so this shows that the query was used even with the key
    // beside it.
    EXPECT_EQ(sent->m->DataMap.at("t"), base::Value(1.0));
  }
  // Only the plain format asks for the key.
  EXPECT_EQ(Post("/v2/data", R"({"target":"k2","content":{"t":1}})").status, 200);
  Take();
}

// Makes two accepted and two refused requests, then finds each event by its label. The labels must
// differ, since by_label keeps one event per label.
TEST_F(FormatsTest, InspectorRecords) {
  datainspector::Default().SetEnabled(true);
  ASSERT_EQ(Post("/v1/data/for/boiler-1?temp=21.5").status, 200);
  Take();
  ASSERT_EQ(Post("/v1/data/tr", R"({"context":{"target_ip":"10.0.0.5"},"data":{"t":7}})").status, 200);
  Take();
  ASSERT_EQ(Post("/v2/data", "not json").status, 500);
  // The JSON is valid but the timestamp is a number, so the failure is recorded with the JSON
  // content type.
  ASSERT_EQ(Post("/v1/data/for/b9", R"({"t":1,"timestamp":5})").status, 500);
  auto list = datainspector::Default().List();
  ASSERT_EQ(list.size(), 4u);
  std::map<std::string, datainspector::Summary> by_label;
  for (auto& s : list) by_label[s.Label] = s;

  auto ok = datainspector::Default().Get(by_label.at("POST /v1/data/for/boiler-1 <- 127.0.0.1").ID);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Source, "dapi");
  EXPECT_EQ(ok->Status, "ok");
  EXPECT_EQ(ok->ContentType, "application/json");
  EXPECT_EQ(ok->Metadata.at("deviceID"), "boiler-1");
  EXPECT_EQ(ok->Metadata.at("deviceIP"), "127.0.0.1");
  EXPECT_EQ(ok->Metadata.at("dataCollector"), "listener");
  ASSERT_NE(ok->Normalized, nullptr);
  EXPECT_EQ(ok->Normalized->at("temp"), base::Value(21.5));
  // The device as normalisation left it on the message: its alias.
  auto tr = datainspector::Default().Get(by_label.at("POST /v1/data/tr <- 10.0.0.5").ID);
  ASSERT_TRUE(tr);
  EXPECT_EQ(tr->Metadata.at("deviceID"), "10_0_0_5");
  EXPECT_EQ(tr->Metadata.at("deviceIP"), "10.0.0.5");

  auto bad = datainspector::Default().Get(by_label.at("POST /v2/data <- 127.0.0.1").ID);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->Status, "error");
  EXPECT_EQ(bad->Message, "Invalid JSON data provided");
  // An unreadable body is recorded as "text/", unlike the wrongly typed timestamp further down.
  EXPECT_EQ(bad->ContentType, "text/");
  EXPECT_EQ(bad->Normalized, nullptr);

  auto stamp = datainspector::Default().Get(by_label.at("POST /v1/data/for/b9 <- 127.0.0.1").ID);
  ASSERT_TRUE(stamp);
  // The record names the cause, where the reply to a wrongly typed timestamp in FailureTable says
  // only "Invalid data provided".
  EXPECT_EQ(stamp->Message, "timestamp must be a string");
  EXPECT_EQ(stamp->ContentType, "application/json");
}

// A body of many readings becomes several messages of at most kMaxReadingsPerMsg readings, all of the
// device, its address and its time, which together carry every reading once; the request still makes
// one session and one inspector event. A device that refuses them publishes nothing, and a data path
// that stays full part-way answers 503 rather than success.
TEST_F(FormatsTest, ABigBodyBecomesBoundedMessages) {
  constexpr int kReadings = 1000;
  // "timestamp" and "ID" are not readings, so the counts below expect the 1000 entries m0 to m999
  // and nothing more.
  std::string body = R"({"timestamp":"2024-05-01T13:45:00+02:00","ID":"x")";
  for (int i = 0; i < kReadings; ++i) body += fmt::format(R"(,"m{}":{})", i, i);
  body += "}";
  datainspector::Default().SetEnabled(true);
  ASSERT_EQ(Post("/v1/data/for/big", body).status, 200);
  std::map<std::string, base::Value> seen;
  size_t messages = 0;
  // Reads until the queue is empty, as the number of messages depends on kMaxReadingsPerMsg.
  while (auto m = next()) {
    ++messages;
    const msg::Msg& got = **m;
    EXPECT_LE(got.DataMap.size(), kMaxReadingsPerMsg);
    EXPECT_EQ(got.GetCtxString(msg::kCtxDeviceID, ""), "big");
    EXPECT_EQ(got.GetCtxString(msg::kCtxDeviceIP, ""), "127.0.0.1");
    EXPECT_EQ(got.GetCtxString(msg::kCtxDataCollectorName, ""), "listener");
    EXPECT_EQ(got.GetCtxTimestamp(msg::kCtxTimestamp, base::Time{}), timefmt::DateUTC(2024, 5, 1, 11, 45, 0, 0));
    // emplace reports false for a name already seen, so a reading carried by two messages fails
    // here.
    for (const auto& [name, value] : got.DataMap) EXPECT_TRUE(seen.emplace(name, value).second) << name;
  }
  // Division rounded up, so a partly filled last message counts: a limit of 300, for instance,
  // would give 1299 / 300 = 4. It also proves that no more messages are made than needed.
  EXPECT_EQ(messages, (kReadings + kMaxReadingsPerMsg - 1) / kMaxReadingsPerMsg);
  ASSERT_EQ(seen.size(), size_t{kReadings});
  // Together with the size check above, this proves that no reading was lost, renamed or changed
  // by the split.
  for (int i = 0; i < kReadings; ++i) EXPECT_EQ(seen[fmt::format("m{}", i)], base::Value(double(i)));
  auto session = collector_->ControllerObj().getSession("big");
  ASSERT_TRUE(session);
  // The session lists the features of the whole request, not those of one message.
  EXPECT_EQ(session->Features->size(), size_t{kReadings});
  auto list = datainspector::Default().List();
  // The inspector shows the request once, with all readings together, however many messages it
  // became.
  ASSERT_EQ(list.size(), 1u);
  auto event = datainspector::Default().Get(list[0].ID);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->Status, "ok");
  ASSERT_NE(event->Normalized, nullptr);
  EXPECT_EQ(event->Normalized->size(), size_t{kReadings});

  auto rec = path_.Registry().RegisterDevice("off-big");
  ASSERT_TRUE(rec);
  {
    std::unique_lock lock((*rec)->GetLock());
    (*rec)->IsEnabled = false;
  }
  // Removes the first request's event, so that the list below holds just the one for the disabled
  // device.
  datainspector::Default().Clear();
  EXPECT_EQ(Post("/v1/data/for/off-big", body).status, 200);
  EXPECT_FALSE(next().has_value());
  list = datainspector::Default().List();
  ASSERT_EQ(list.size(), 1u);
  // The client was told 200, so the inspector is where the refusal by the disabled device can be
  // seen.
  EXPECT_EQ(list[0].Status, "error");

  // Room for two messages only: the rest waits, then the client is told to come back.
  queue_ = std::make_shared<MsgChan>(2);
  // The queue is handed over when the listener is made, so a new one needs a new listener and new
  // routes. The case depends on kMaxReadingsPerMsg staying below 500: from 500 up, 1000 readings
  // fit into the two places and no 503 would come.
  MakeListener();
  auto busy = Post("/v1/data/for/big", body);
  EXPECT_EQ(busy.status, 503);
  // Retry-After counts in seconds, so the client is asked to wait one second before it tries
  // again.
  EXPECT_EQ(busy.headers.Get("Retry-After"), "1");
}

// Checks how device details are merged into the metadata a caller supplies. It does not use the
// fixture, so it has to empty the inspector and switch it on and off itself.
TEST(RecordInspectTest, MetadataRules) {
  datainspector::Default().Clear();
  datainspector::Default().SetEnabled(true);
  // Empty details add no keys and leave given ones alone, so the event keeps exactly the two
  // entries passed in.
  recordInspect({.Label = "l1", .ContentType = "c", .Metadata = {{"deviceID", "given"}, {"x", "1"}}}, "ok", "", "",
                "", "", nullptr, nullptr);
  // A device identifier that is not empty replaces the given one: "given" becomes "dev".
  recordInspect({.Label = "l2", .ContentType = "c", .Metadata = {{"deviceID", "given"}}}, "ok", "", "dev", "", "",
                nullptr, nullptr);
  auto list = datainspector::Default().List();
  // Switched off before the first ASSERT, which would otherwise leave the test with the inspector
  // still on for whatever runs next. Stored events can still be read while it is off.
  datainspector::Default().SetEnabled(false);
  ASSERT_EQ(list.size(), 2u);
  for (const auto& s : list) {
    auto e = datainspector::Default().Get(s.ID);
    ASSERT_TRUE(e);
    if (s.Label == "l1") {
      EXPECT_EQ(e->Metadata, (std::map<std::string, std::string>{{"deviceID", "given"}, {"x", "1"}}));
    } else {
      EXPECT_EQ(e->Metadata, (std::map<std::string, std::string>{{"deviceID", "dev"}}));
    }
  }
  datainspector::Default().Clear();
}

}  // namespace
}  // namespace vaxo::datacollectors::dapi
