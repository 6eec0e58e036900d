/*
 * Exercises the ring, the filter rules and the record views through their public functions. The
 * ring tests drive an Inspector of their own, not the process's one, so no switch, filter or event
 * carries over between tests. Filters, validation messages and content types are checked from case
 * tables, where a new rule needs just one more row. The record tests build events by hand and
 * compare both the view's fields and its exact JSON text.
 */
#include "datainspector/inspector.h"

#include <gtest/gtest.h>

#include <thread>

#include "datainspector/records.h"
#include "platform/json/writer.h"

namespace vaxo::datainspector {
namespace {

// The status is "ok" and there is no payload, metric or message, so a record made from this event
// has no panes until a test adds something.
Event event(std::string source, std::map<std::string, std::string> metadata = {}) {
  Event e;
  e.Source = std::move(source);
  e.Label = "502 <- 10.0.0.7:502";
  e.Status = "ok";
  e.Metadata = std::move(metadata);
  return e;
}

TEST(InspectorTest, KeepsOnlyWhileSwitchedOn) {
  Inspector insp(1000);
  // The event refused while capture is off takes no number, which is why the first one kept below
  // gets 1.
  EXPECT_EQ(insp.Record(event("modbus")), 0u);
  EXPECT_EQ(insp.Count(), 0);
  insp.SetEnabled(true);
  EXPECT_EQ(insp.Record(event("modbus")), 1u);
  EXPECT_EQ(insp.Record(event("serial")), 2u);
  auto list = insp.List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Source, "serial");  // newest first
  EXPECT_EQ(list[1].ID, 1u);
}

TEST(InspectorTest, RingOverwritesTheOldest) {
  Inspector insp(0);  // the default size
  ASSERT_EQ(insp.Capacity(), 1000);
  insp.SetEnabled(true);
  // One event more than the ring holds: event 1 ("s0") is overwritten by event 1001 ("s1000"),
  // leaving numbers 2 to 1001. Source names count from 0 and sequence numbers from 1, hence "s1"
  // for number 2.
  for (int i = 0; i < 1001; ++i) insp.Record(event("s" + std::to_string(i)));
  EXPECT_EQ(insp.Count(), 1000);
  EXPECT_EQ(insp.Evicted(), 1u);
  EXPECT_FALSE(insp.Get(1));
  EXPECT_EQ(insp.Get(2)->Source, "s1");
  EXPECT_EQ(insp.Get(1001)->Source, "s1000");
  EXPECT_EQ(insp.List().front().ID, 1001u);
  EXPECT_EQ(insp.List().back().ID, 2u);
  EXPECT_FALSE(insp.Get(0));

  insp.Clear();
  EXPECT_EQ(insp.Count(), 0);
  EXPECT_FALSE(insp.Get(1001));
  EXPECT_EQ(insp.Record(event("after")), 1002u);  // numbers go on across a clear
  // Clearing 1000 held events adds nothing to the eviction count, and neither does the next event,
  // since the ring is no longer full.
  EXPECT_EQ(insp.Evicted(), 1u);
}

// Four threads record 500 events each, 2000 in all. The last 100 stay, so 1900 were overwritten,
// and the newest has number 2000 whichever thread sent it. A lost update to any counter would
// break one of these sums.
TEST(InspectorTest, ManyProducersAtOnce) {
  Inspector insp(100);
  insp.SetEnabled(true);
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 500; ++i) insp.Record(event("p"));
    });
  }
  // The lambdas hold insp by reference, and the totals are settled only once all threads have
  // ended, so the joins must come before the checks.
  for (auto& t : producers) t.join();
  EXPECT_EQ(insp.Count(), 100);
  EXPECT_EQ(insp.Evicted(), 1900u);
  EXPECT_EQ(insp.List().front().ID, 2000u);
}

// Each row gives one filter and the result expected for three events: collector "a" with a device,
// collector "b" without one, and an event with no metadata, whose source is therefore "serial"
// itself. The rows on absence matter most: "ne" holds for a missing value, while even an empty
// prefix needs the value to be there.
TEST(FilterTest, Matching) {
  const Event from_a = event("mqtt", {{"dataCollector", "a"}, {"deviceID", "x1"}});
  const Event from_b = event("mqtt", {{"dataCollector", "b"}});
  const Event bare = event("serial");
  struct Case {
    const char* name;
    Filter filter;
    bool a, b, bare;
  };
  const Case cases[] = {
      {"any of two sources", {"any", {{"source", "eq", "a"}, {"source", "eq", "b"}}}, true, true, false},
      {"all of two sources", {"all", {{"source", "eq", "a"}, {"source", "eq", "b"}}}, false, false, false},
      {"source falls back", {"", {{"source", "eq", "serial"}}}, false, false, true},
      {"ne holds when absent", {"", {{"device", "ne", "x1"}}}, false, true, true},
      {"eq needs presence", {"", {{"deviceID", "eq", "x1"}}}, true, false, false},
      {"empty prefix needs presence", {"", {{"metadata.deviceID", "startsWith", ""}}}, true, false, false},
      {"contains", {"", {{"channel", "contains", "10.0.0.7"}}}, true, true, true},
      {"ends with", {"", {{"label", "endsWith", ":502"}}}, true, true, true},
      {"unknown field", {"", {{"colour", "ne", "x"}}}, true, true, true},
      {"unknown operator", {"any", {{"source", "gt", "a"}}}, false, false, false},
      {"no conditions", {"all", {}}, true, true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Matches(&c.filter, from_a), c.a) << c.name;
    EXPECT_EQ(Matches(&c.filter, from_b), c.b) << c.name;
    EXPECT_EQ(Matches(&c.filter, bare), c.bare) << c.name;
  }

  Inspector insp(10);
  // The same rule seen through Record: the refused event returns 0 and leaves number 1 for the
  // next.
  insp.SetConfig(true, Filter{"any", {{"source", "eq", "a"}}});
  EXPECT_EQ(insp.Record(from_b), 0u);
  EXPECT_EQ(insp.Record(from_a), 1u);
}

// An empty error text marks a filter that must validate. The rows show that the match mode is
// checked even without conditions, that an empty value is accepted, and that conditions are
// counted from 0.
TEST(FilterTest, Validation) {
  struct Case {
    Filter filter;
    const char* error;
  };
  const Case cases[] = {
      {{"", {}}, ""},
      {{"any", {{"source", "eq", ""}}}, ""},
      {{"ANY", {}}, "invalid match mode \"ANY\" (want \"all\" or \"any\")"},
      {{"all", {{"source", "eq", "a"}, {"", "eq", "b"}}}, "condition 1: field is required"},
      {{"all", {{"source", "gt", "a"}}}, "condition 0: invalid operator \"gt\""},
  };
  for (const auto& c : cases) {
    auto st = c.filter.Validate();
    if (*c.error == '\0') {
      EXPECT_TRUE(st) << st.error().Text();
    } else {
      // Stops the test here on an unexpected success, because the next line reads the error.
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().Text(), c.error);
    }
  }
}

std::string json(const Record& r) {
  std::string out;
  platform::json::Writer w(&out);
  WriteJSON(w, r);
  EXPECT_TRUE(w.Finish());
  return out;
}

TEST(RecordTest, Views) {
  Event ok = event("http", {{"dataCollector", "DefaultHTTPListener"}, {"deviceID", "dev1"}});
  ok.ID = 7;
  ok.Timestamp = base::Time::UnixNano(1714557600250000000);
  // The leading space, the capitals and the charset parameter must all be ignored for this to come
  // out as "json".
  ok.ContentType = " Application/JSON; charset=utf-8";
  ok.RawPayload = std::make_shared<const base::Bytes>(base::Bytes{'{', '}'});
  ok.Normalized = std::make_shared<const base::ValueMap>(base::ValueMap{{"t", base::Value(21.5)}, {"a", base::Value(true)}});
  // The source shown is the collector's name, not "http", and the absent badge shows that status
  // "ok" writes none. The two payload bytes '{' and '}' appear as "7b7d".
  EXPECT_EQ(json(RecordOf(ok)),
            R"({"sequenceNumber":7,"master":{"timestamp":"2024-05-01T10:00:00.25Z","source":"DefaultHTTPListener",)"
            R"("deviceID":"dev1","channel":"502 \u003c- 10.0.0.7:502"},"details":[)"
            R"({"summary":{"title":"Raw payload","badge":{"label":"JSON"}},"contentType":{"payload":"json","display":"json"},"payload":"7b7d"},)"
            R"({"summary":{"title":"Normalized metrics","badge":{"label":"DATA"}},"contentType":{"payload":"json","display":"json"},)"
            R"("payload":"7b2261223a747275652c2274223a32312e357d"}]})");

  Event failed = event("modbus");
  failed.Status = "error";
  failed.Message = "no reply";
  failed.RawPayload = std::make_shared<const base::Bytes>(base::Bytes{0x01, 0xff});
  Record r = RecordOf(failed);
  ASSERT_TRUE(r.Badge);
  EXPECT_EQ(r.Badge->Label, "error");
  EXPECT_EQ(r.Badge->Tooltip, "no reply");
  // The message makes the first pane and the raw bytes the second; without metrics there is no
  // third.
  ASSERT_EQ(r.Details.size(), 2u);
  EXPECT_EQ(r.Details[0].Title, "Failure reason");
  EXPECT_EQ(r.Details[0].Badge.Label, "ERROR");
  EXPECT_EQ(r.Details[1].Title, "Untransformed registers");
  EXPECT_EQ(r.Details[1].Payload, "bytes");  // no content type
  // The source "modbus" sets the display to "table", replacing the "hex" that an empty content
  // type would give; the kind and the badge still come from the content type.
  EXPECT_EQ(r.Details[1].Display, "table");
  EXPECT_EQ(r.Details[1].Badge.Label, "BYTES");

  Event info = event("serial");
  info.Status = "info";
  info.Message = "port reopened";
  EXPECT_EQ(RecordOf(info).Details.at(0).Title, "Info");
}

TEST(RecordTest, ContentTypes) {
  struct Case {
    const char* type;
    const char* kind;
    const char* display;
    const char* badge;
  };
  // The csv row would come out as plain text if the general "text/" test ran first. The last row
  // is a type with no rule: it keeps its full name as the kind, has no display, and its badge is
  // that name in capitals.
  const Case cases[] = {
      {"", "bytes", "hex", "BYTES"},
      {"application/json", "json", "json", "JSON"},
      {"text/csv; header=present", "csv", "text", "CSV"},
      {"text/plain", "text", "text", "TEXT"},
      {"Image/PNG", "image/png", "image", "PNG"},
      {"application/octet-stream", "bytes", "hex", "BYTES"},
      {"application/x-msgpack", "msgpack", "hex", "MSGPACK"},
      {"application/protobuf", "protobuf", "hex", "PROTOBUF"},
      {"application/xml", "application/xml", "", "APPLICATION/XML"},
  };
  for (const auto& c : cases) {
    auto [kind, display] = ClassifyContentType(c.type);
    EXPECT_EQ(kind, c.kind) << c.type;
    EXPECT_EQ(display, c.display) << c.type;
    EXPECT_EQ(RawBadgeMessage(kind), c.badge) << c.type;
  }
}

}  // namespace
}  // namespace vaxo::datainspector
