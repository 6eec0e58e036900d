/*
 * Checks the live cache from event text up to the stop sequence. The event tests drive a publisher
 * on its own; the fixture tests write through a cache backed by a fake history, then compare the
 * rings, the recorded history writes and the events. Delivery is timed: an event without a waiting
 * reader is given up, so tests that expect one park a reader thread before they write. Tests that
 * expect none poll until nothing is pending.
 */
#include "datacache/datacache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <algorithm>
#include <limits>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <chrono>
#include <thread>

#include "datacache/test_support.h"
#include "datacache/values.h"
#include "platform/chan/context.h"
#include "platform/chan/test_util.h"
#include "platform/testing/eventually.h"

namespace vaxo::datacache {
namespace {

using base::Duration;
using base::Time;

using platform::testing::Eventually;
using testing::kT10;


TEST(EventTest, TopicAndBody) {
  struct Case {
    std::string name;
    base::ValueMap data;
    std::string body;
  };
  // The bodies are compared as whole strings, so they also fix the member order and number format.
  // The node and timestamp members are sorted in among the data, and data entries of those names
  // lose to the event's own values.
  const std::vector<Case> cases = {
      {"members sorted, fraction trimmed",
       {{"temp", base::Value(21.5)}, {"ok", base::Value(true)}},
       R"({"nodeID":"dev1","ok":true,"temp":21.5,"timestamp":"2024-05-01T10:00:00.25Z"})"},
      {"reserved names replaced",
       {{"timestamp", base::Value("old")}, {"nodeID", base::Value("other")}},
       R"({"nodeID":"dev1","timestamp":"2024-05-01T10:00:00.25Z"})"},
      {"html escaped, integers, null, exponent",
       {{"t", base::Value("<a&b>")}, {"n", base::Value(int64_t{7})}, {"z", base::Value()}, {"e", base::Value(1e21)}},
       R"({"e":1e21,"n":7,"nodeID":"dev1","t":"\u003ca\u0026b\u003e","timestamp":"2024-05-01T10:00:00.25Z","z":null})"},
  };
  for (const auto& c : cases) {
    // The extra 250 ms show up as ".25" in the bodies: trailing zeros of the fraction are cut.
    auto ev = MakeEvent("dev1", Time::UnixMilli(kT10 + 250).UTC(), c.data);
    ASSERT_TRUE(ev) << c.name;
    EXPECT_EQ(ev->Topic, "tr/v1/data/dev1") << c.name;
    EXPECT_EQ(ev->Payload, c.body) << c.name;
  }
  // The zone is 7200 seconds east, so 10:00 UTC is written as 12:00 with +02:00. A whole second
  // has no fraction, and an empty map still yields both fixed members.
  auto offset = MakeEvent("d", Time::UnixMilli(kT10).InZone(7200, "CEST"), {});
  ASSERT_TRUE(offset);
  EXPECT_EQ(offset->Payload, R"({"nodeID":"d","timestamp":"2024-05-01T12:00:00+02:00"})");
  // JSON has no infinity, so no event can be made from this value.
  EXPECT_FALSE(MakeEvent("d", Time::Now(), {{"x", base::Value(std::numeric_limits<double>::infinity())}}));
}

TEST(EventTest, UntakenEventsAreGivenUpAndTakenOnesDelivered) {
  Publisher p(Duration::Milliseconds(50));
  for (int i = 0; i < 5; ++i) p.Publish("dev1", Time::Now(), {{"v", base::Value(int64_t{i})}});
  // Nobody receives here, so the count can reach zero only by the events being given up.
  EXPECT_TRUE(Eventually([&] { return p.Pending() == 0; }));
  EXPECT_FALSE(p.Queue()->TryReceive());

  std::optional<std::shared_ptr<EventMQTTData>> got;
  std::thread reader([&] { got = p.Queue()->ReceiveFor(Duration::Seconds(5)); });
  // The event is given up after 50 ms without a taker: the reader must be waiting before the publish.
  EXPECT_TRUE(Eventually([&] { return platform::chan::internal::ChanPeer::Parked(*p.Queue()) == 1; }));
  p.Publish("dev2", Time::Now(), {{"v", base::Value(int64_t{1})}});
  reader.join();
  // Both the optional and the pointer in it must be set before the event is looked at.
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Topic, "tr/v1/data/dev2");
}

// Counts this process's threads by the name the kernel shows for each under /proc, so it works on
// Linux only and depends on the sender's thread name. If a thread ends between the listing and the
// read, its name stays empty and it is not counted.
size_t SenderThreads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream f(e.path() / "comm");
    std::string name;
    std::getline(f, name);
    n += name == "cache-events" ? 1 : 0;
  }
  return n;
}

// The sender starts with the first event: a cache nothing is written to keeps no thread for it.
TEST(EventTest, TheSenderStartsWithTheFirstEvent) {
  Publisher p(Duration::Milliseconds(10));
  // The count covers the whole process, so senders of other publishers must be gone first.
  // Reaching zero while p exists also shows that constructing it starts no thread.
  EXPECT_TRUE(Eventually([] { return SenderThreads() == 0; })) << "the senders of earlier tests have ended";
  p.Publish("dev1", Time::Now(), {{"v", base::Value(int64_t{1})}});
  EXPECT_TRUE(Eventually([&] { return SenderThreads() == 1 && p.Pending() == 0; }));
  p.Close();
  // Joined by Close; its entry in /proc leaves a moment after the join returns (the kernel wakes the
  // joiner before it removes the ending thread, and under emulation later still).
  EXPECT_TRUE(Eventually([] { return SenderThreads() == 0; }));
  p.Publish("dev1", Time::Now(), {{"v", base::Value(int64_t{2})}});  // closed: dropped, no thread
  // A thread that must not appear cannot be polled for, as the check would pass at once. The pause
  // gives a wrongly started one time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(SenderThreads(), 0u);
  EXPECT_EQ(p.Pending(), 0);
}

// The history is declared before the cache because members are initialized in that order and the
// cache takes a share of it. The tests keep their own pointer to look at the recorded writes. The
// short wait of 20 ms lets events without a reader clear quickly.
class DataCacheTest : public ::testing::Test {
 protected:
  std::shared_ptr<testing::FakeHistory> history = std::make_shared<testing::FakeHistory>();
  DataCache cache{history, Duration::Milliseconds(20)};

  static metric::Any num(double v) { return metric::Any(v); }
};

TEST_F(DataCacheTest, WholeMessagesCachedStoredAndPublishedOnce) {
  std::optional<std::shared_ptr<EventMQTTData>> got;
  std::thread reader([&] { got = cache.MQTTPubCh()->ReceiveFor(Duration::Seconds(5)); });
  // The event is given up after 20 ms without a taker: the reader must be waiting before the write.
  ASSERT_TRUE(Eventually([&] { return platform::chan::internal::ChanPeer::Parked(*cache.MQTTPubCh()) == 1; }));
  msg::MsgPtr m = msg::GetMsg();
  m->CtxMap["DeviceIPAsID"] = base::Value(true);  // without DeviceIP the node is "unknown"
  // Present only to show that it is not used in place of the missing IP.
  m->CtxMap["DeviceID"] = base::Value("dev1");
  m->CtxMap["Timestamp"] = base::Value(Time::UnixMilli(kT10).UTC());
  m->DataMap["temp"] = base::Value(21.5);
  m->DataMap["ok"] = base::Value(true);
  cache.WriteData(*m);
  reader.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Topic, "tr/v1/data/unknown");
  // History gets one write per data entry, while the two entries share a single event.
  EXPECT_EQ(history->writes.size(), 2u);
  auto temp = cache.ReadMetric("unknown", "temp");
  ASSERT_TRUE(temp);
  // The time is the message's own timestamp, not the moment of the write.
  EXPECT_EQ(temp->Time().UnixMilliseconds(), kT10);

  m->DataMap.clear();  // an empty message writes and publishes nothing
  cache.WriteData(*m);
  msg::PutMsg(std::move(m));
  EXPECT_EQ(history->writes.size(), 2u);
  EXPECT_TRUE(Eventually([&] { return cache.Events().Pending() == 0; }));
}

TEST_F(DataCacheTest, ResultsOfANodeCachedStoredAndPublishedTogether) {
  std::optional<std::shared_ptr<EventMQTTData>> got;
  std::thread reader([&] { got = cache.MQTTPubCh()->ReceiveFor(Duration::Seconds(5)); });
  ASSERT_TRUE(Eventually([&] { return platform::chan::internal::ChanPeer::Parked(*cache.MQTTPubCh()) == 1; }));
  // The name "a" comes twice on purpose: both values must reach the rings in this order.
  const std::pair<std::string, metric::Any> values[] = {{"a", num(1)}, {"b", metric::Any(true)}, {"a", num(2)}};
  cache.WriteMetrics("dev1", values, Time::UnixMilli(kT10));
  reader.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Topic, "tr/v1/data/dev1");
  EXPECT_NE((*got)->Payload.find(R"("b":true)"), std::string::npos) << (*got)->Payload;
  EXPECT_EQ(cache.ReadMetric("dev1", "a")->Data(), num(2));
  EXPECT_EQ(*cache.ReadPreviousMetric("dev1", "a"), num(1));
  EXPECT_EQ(cache.ReadMetric("dev1", "b")->Time().UnixMilliseconds(), kT10);
  // The repeated name is not merged for history: the writes are a, b, a, so the third is the
  // second "a".
  ASSERT_EQ(history->writes.size(), 3u);
  EXPECT_EQ(history->writes[2].metric, "a");

  // A name holding a slash is split as a path is: the same place one-by-one writes reach.
  const std::pair<std::string, metric::Any> slashed[] = {{"c/d", num(3)}};
  cache.WriteMetrics("dev1", slashed, Time::UnixMilli(kT10));
  // The path becomes "/dev1/c/d", whose metric is its second part, "c"; the "d" does not take part
  // in the lookup.
  EXPECT_EQ(cache.ReadMetric("dev1", "c")->Data(), num(3));
  EXPECT_TRUE(Eventually([&] { return cache.Events().Pending() == 0; }));
}

TEST_F(DataCacheTest, ReadsOfTheMetricInterface) {
  EXPECT_EQ(cache.ReadMetric("dev1", "temp").error().Text(), "metric not found");
  EXPECT_EQ(cache.ReadPreviousMetric("dev1", "temp").error().Text(), "metric not found");
  ASSERT_TRUE(cache.WriteMetricWithTimestamp("dev1", "temp", num(1), Time::UnixMilli(kT10)));
  auto prev = cache.ReadPreviousMetric("dev1", "temp");
  ASSERT_TRUE(prev);
  // After one write the metric is known but has no earlier sample, so the read succeeds with an
  // empty value where it failed before.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*prev));
  ASSERT_TRUE(cache.WriteMetric("dev1", "temp", num(2)));
  EXPECT_EQ(*cache.ReadPreviousMetric("dev1", "temp"), num(1));
  EXPECT_EQ(cache.ReadMetric("dev1", "temp")->Data(), num(2));
  EXPECT_EQ(history->writes.size(), 2u);
}

// The reading before a message's own: the rules engine's previous value for a message it evaluates after
// later ones were cached.
TEST_F(DataCacheTest, PreviousOfAMessagesReading) {
  // Sends one reading of "s" as a whole message, so the value takes the same conversion to its
  // cached form as a collector's would.
  auto write = [&](base::Value v, int64_t ms) {
    msg::MsgPtr m = msg::GetMsg();
    m->CtxMap["DeviceID"] = base::Value("dev1");
    m->CtxMap["Timestamp"] = base::Value(Time::UnixMilli(ms).UTC());
    m->DataMap["s"] = std::move(v);
    cache.WriteData(*m);
    msg::PutMsg(std::move(m));
  };
  write(base::Value("idle"), kT10);
  write(base::Value("run"), kT10 + 10);
  write(base::Value(2.5), kT10 + 20);
  write(base::Value("fault"), kT10 + 30);
  auto before = [&](const base::Value& v, int64_t ms) {
    return cache.ReadPreviousMetricBefore("dev1", "s", Time::UnixMilli(ms).UTC(), v);
  };
  // The time and value name the message's own sample and the answer is the one before it: "run" at
  // +10 ms gives "idle", although "run", 2.5 and "fault" are all cached by now.
  EXPECT_EQ(*before(base::Value("run"), kT10 + 10), metric::Any(std::string("idle")));
  EXPECT_EQ(*before(base::Value(2.5), kT10 + 20), metric::Any(std::string("run"))) << "a number as the cache keeps it";
  EXPECT_EQ(*before(base::Value("fault"), kT10 + 30), num(2.5));
  // "idle" is the oldest sample: it is found, but nothing precedes it, so the result is empty and
  // not an error.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*before(base::Value("idle"), kT10)));
  // The sample at +30 ms is "fault", so the time matches but the value does not. Both have to
  // match.
  EXPECT_EQ(before(base::Value("run"), kT10 + 30).error().Text(), "sample not found");
  EXPECT_EQ(cache.ReadPreviousMetricBefore("dev1", "x", Time::UnixMilli(kT10).UTC(), base::Value(1.0)).error().Text(),
            "metric not found");
  EXPECT_TRUE(Eventually([&] { return cache.Events().Pending() == 0; }));
}

TEST_F(DataCacheTest, HistoryQueriesTrimToTheMillisecond) {
  // The two samples lie at 10:00:30 and 10:01:10.
  ASSERT_TRUE(cache.WriteMetricWithTimestamp("n", "m", num(1), Time::UnixMilli(kT10 + 30000).UTC()));
  ASSERT_TRUE(cache.WriteMetricWithTimestamp("n", "m", num(2), Time::UnixMilli(kT10 + 70000).UTC()));
  // The query type is matched with its case, so the capital letter alone makes it invalid.
  EXPECT_EQ(cache.ReadMetricsHistory("History", {"/n/m"}, 0, 1, false).error().Text(), "invalid query type");
  // The range runs from 10:00:31 to 10:01:10. The store is asked in whole minutes, 10:00 to 10:01,
  // which takes in the sample at 10:00:30; the cache has to drop that one itself. The sample
  // exactly on the end stays. "/bad" has too few parts and is passed over without failing the
  // query.
  auto data = cache.ReadMetricsHistory("history", {"/n/m", "/bad"}, kT10 + 31000, kT10 + 70000, false);
  ASSERT_TRUE(data) << data.error().Text();
  EXPECT_EQ(history->asked_from, "2024-05-01:10:00");
  EXPECT_EQ(history->asked_to, "2024-05-01:10:01");
  ASSERT_EQ(data->Timestamps.size(), 1u);
  EXPECT_EQ(data->Timestamps[0].UnixMilliseconds(), kT10 + 70000);
  // The series is keyed by node and metric joined with a dot, not by the path asked for.
  EXPECT_EQ(data->Metrics["n.m"], (std::vector<rtypes::SeriesValue>{2.0}));

  rtypes::QueryConfig no_end;
  no_end.TimeRange.StartTime = Time::UnixMilli(kT10);
  // Only the start is set, and a range needs both ends.
  EXPECT_EQ(cache.Query(platform::chan::Context::Background(), no_end).error().Text(),
            "start and end time must be specified");
  // A descending cursor equal to the start moves the end before it.
  auto desc = cache.ReadMetricsHistoryPaginated("history", {"/n/m"}, kT10, kT10 + 70000, 10, kT10, true);
  ASSERT_FALSE(desc);
  EXPECT_NE(desc.error().Text().find("start time cannot be after end time"), std::string::npos);
}

TEST_F(DataCacheTest, MemoryFormPagesThroughTheWindow) {
  // Three metrics, 150 samples each at distinct milliseconds: 450 rows within five minutes of the newest.
  for (int i = 0; i < 150; ++i) {
    // The offsets of 0, 300 and 600 ms keep the three metrics from sharing a millisecond, so each
    // sample makes a row of its own.
    cache.SetWithTime("/n/a", num(i), Time::UnixMilli(kT10 + i * 1000));
    cache.SetWithTime("/n/b", num(i), Time::UnixMilli(kT10 + i * 1000 + 300));
    cache.SetWithTime("/n/c", num(i), Time::UnixMilli(kT10 + i * 1000 + 600));
  }
  // Ten minutes before the first sample, hence outside the five-minute window that ends at the
  // newest write.
  cache.SetWithTime("/n/old", num(-1), Time::UnixMilli(kT10 - 600000));  // too old: no value in any row
  const std::vector<std::string> paths{"/n/a", "/n/b", "/n/c", "/n/old", "/n/none"};

  auto page = cache.ReadMetricsHistoryPaginated("memory", paths, 0, 0, 300, std::nullopt, false);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Timestamps.size(), 300u);
  ASSERT_TRUE(page->NextCursor);
  // Each second holds three rows, so 300 rows cover seconds 0 to 99 and the last is the "c" sample
  // of i = 99, at 99600 ms.
  EXPECT_EQ(*page->NextCursor, kT10 + 99 * 1000 + 600);
  // A metric that is not held gets no series at all. One that is held but too old gets a series
  // with an empty value in each row, so its length still matches the timestamps.
  EXPECT_EQ(page->Metrics.count("n.none"), 0u);
  ASSERT_EQ(page->Metrics["n.old"].size(), 300u);
  for (const auto& v : page->Metrics["n.old"]) ASSERT_TRUE(std::holds_alternative<std::monostate>(v));

  auto rest = cache.ReadMetricsHistoryPaginated("memory", paths, 0, 0, 300, page->NextCursor, false);
  ASSERT_TRUE(rest);
  // 450 rows less the 300 of the first page leave 150. The cursor's own row is not repeated: the
  // page opens with the "a" sample of i = 100.
  EXPECT_EQ(rest->Timestamps.size(), 150u);
  EXPECT_FALSE(rest->NextCursor);
  EXPECT_EQ(rest->Metrics["n.a"].front(), rtypes::SeriesValue(100.0));

  // A limit of 0 means no limit, so all 450 rows come in one page. The zero range ends are ignored
  // in memory form.
  auto all = cache.ReadMetricsHistoryPaginated("memory", paths, 0, 0, 0, std::nullopt, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Timestamps.size(), 450u);
  EXPECT_EQ(all->Metrics["n.c"].front(), rtypes::SeriesValue(149.0));  // descending: newest row first
}

TEST_F(DataCacheTest, AddDataStreamFirstValues) {
  struct Case {
    std::string type;
    metric::Any first;
  };
  // The last type is not a known one and expects an empty value, yet the stream must still exist
  // and be found by Get.
  for (const auto& c : std::vector<Case>{{"number", 0.0}, {"string", std::string()}, {"boolean", false}, {"x", {}}}) {
    std::string path = "/dev1/" + c.type;
    cache.AddDataStream(path, c.type);
    auto got = cache.Get(path);
    ASSERT_TRUE(got) << c.type;
    EXPECT_EQ(got->Data(), c.first) << c.type;
    EXPECT_TRUE(got->Time().IsUTC());
  }
}

// The stop sequence's step: the live-data sender ends and the history store stops; a holder that is still
// at work (a request under way) writes safely and publishes nothing.
TEST(StopTest, AStoppedCacheStopsPublishingAndItsHistoryAndStaysUsable) {
  // Kept outside the cache so that the test can ask it whether it was stopped.
  auto history = std::make_shared<testing::FakeHistory>();
  auto cache = std::make_shared<DataCache>(history);
  ASSERT_TRUE(cache->WriteMetric("d", "m", metric::Any(1.0)));
  cache->Stop();
  EXPECT_TRUE(history->stopped);
  EXPECT_TRUE(cache->MQTTPubCh()->Closed());
  ASSERT_TRUE(cache->WriteMetric("d", "m", metric::Any(2.0)));
  // Needs no polling: the closed publisher drops the event at once, so nothing is ever queued.
  EXPECT_EQ(cache->Events().Pending(), 0);
  // The second value is read back from the rings, which go on working after the stop.
  EXPECT_EQ(cache->Get("/d/m")->Data(), metric::Any(2.0));
}

}  // namespace
}  // namespace vaxo::datacache
