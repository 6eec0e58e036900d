#include "datacache/cache.h"

#include <gtest/gtest.h>

#include <thread>

#include "datacache/test_support.h"

namespace vaxo::datacache {
namespace {

using base::Time;

metric::Metric sample(double v, int64_t ms) {
  metric::Metric m;
  m.SetTime(Time::UnixMilli(ms).UTC());
  m.SetVal(metric::Any(v));
  return m;
}

double num(const metric::Metric& m) { return m.AsNum().first; }

TEST(RingTest, WrapsAfter300WritesKeepingWriteOrder) {
  Metric ring("temp");
  ring.WrData(sample(1, 1000));
  EXPECT_EQ(num(ring.RdNewData()), 1);
  EXPECT_TRUE(ring.RdPrevData().IsEmpty());
  EXPECT_TRUE(ring.RdPrevData().Time().IsZero());
  for (int i = 2; i <= 301; ++i) ring.WrData(sample(i, i * 1000));
  auto all = ring.RdAllData();
  ASSERT_EQ(all.size(), 300u);
  for (size_t i = 0; i < all.size(); ++i) ASSERT_EQ(num(all[i]), static_cast<double>(i + 2)) << i;
  EXPECT_EQ(num(ring.RdNewData()), 301);
  EXPECT_EQ(num(ring.RdPrevData()), 300);
  EXPECT_EQ(ring.LastTS(), 301000);
}

TEST(RingTest, OutOfOrderTimesFollowWriteOrder) {
  Metric ring("temp");
  for (auto [v, ms] : std::vector<std::pair<double, int64_t>>{{1, 10000}, {2, 20000}, {3, 5000}, {4, 30000}}) {
    ring.WrData(sample(v, ms));
  }
  EXPECT_EQ(num(ring.RdNewData()), 4);
  EXPECT_EQ(num(ring.RdPrevData()), 3);
  EXPECT_EQ(ring.LastTS(), 30000);
  // Walking back stops at the first older sample (write 3), though writes 1 and 2 are in range.
  auto since = ring.RdDataSince(10000);
  ASSERT_EQ(since.size(), 1u);
  EXPECT_EQ(num(since[0]), 4);
  auto at_edge = ring.RdDataSince(5000);  // a sample at exactly the bound belongs to the result
  ASSERT_EQ(at_edge.size(), 4u);
  EXPECT_EQ(num(at_edge.front()), 1);
}

// The sample before a given write (its time and value): what RdPrevData gave while that write was the
// newest, however many came after it.
TEST(RingTest, PreviousOfAGivenWrite) {
  Metric ring("temp");
  auto before = [&](double v, int64_t ms) { return ring.RdPrevDataBefore(Time::UnixMilli(ms).UTC(), metric::Any(v)); };
  EXPECT_FALSE(before(1, 1000)) << "nothing held";
  ring.WrData(sample(1, 1000));
  ring.WrData(sample(2, 2000));
  ring.WrData(sample(3, 2000));  // another reading of the same time
  ring.WrData(sample(2, 2000));  // and the first value again
  ring.WrData(sample(4, 3000));
  ASSERT_TRUE(before(3, 2000));
  EXPECT_EQ(num(*before(3, 2000)), 2);
  ASSERT_TRUE(before(2, 2000));
  EXPECT_EQ(num(*before(2, 2000)), 3) << "the newest write of that time and value";
  ASSERT_TRUE(before(1, 1000));
  EXPECT_TRUE(before(1, 1000)->IsEmpty()) << "the first write: nothing before it";
  EXPECT_FALSE(before(4, 2000)) << "no write of that time and value";
  EXPECT_FALSE(before(1, 2000));

  // A full ring: what was written before its oldest write may have been written over.
  for (int i = 6; i <= 301; ++i) ring.WrData(sample(i, i * 1000));  // holds the 2nd to the 301st write
  EXPECT_FALSE(before(1, 1000)) << "written over";
  ring.WrData(sample(302, 302000));  // holds the 3rd (3 at 2000) to the 302nd
  EXPECT_FALSE(before(3, 2000)) << "the oldest held";
  ASSERT_TRUE(before(2, 2000));
  EXPECT_EQ(num(*before(2, 2000)), 3);
  ASSERT_TRUE(before(302, 302000));
  EXPECT_EQ(num(*before(302, 302000)), 301);
}

TEST(RingTest, ResetWritesTheZeroOfTheNewestKind) {
  struct Case {
    metric::Any value;
    bool writes;
    metric::Any zero;
  };
  const std::vector<Case> cases = {
      {21.5, true, 0.0},
      {std::string("on"), true, std::string()},
      {true, true, false},
      {base::Value(int64_t{7}), false, {}},
      {metric::LatLon{1, 2}, false, {}},
  };
  for (const auto& c : cases) {
    Metric ring("m");
    metric::Metric m;
    m.SetTime(Time::UnixMilli(42000).UTC());
    m.SetVal(c.value);
    ring.WrData(m);
    ring.Reset();
    auto all = ring.RdAllData();
    ASSERT_EQ(all.size(), c.writes ? 2u : 1u) << metric::FormatAny(c.value);
    if (c.writes) {
      EXPECT_EQ(all[1].Data(), c.zero);
      EXPECT_EQ(all[1].Time().UnixMilliseconds(), 42000);
    }
  }
  Metric empty("m");
  empty.Reset();
  EXPECT_TRUE(empty.RdAllData().empty());
}

TEST(DCacheTest, PathsAndWriteThrough) {
  auto history = std::make_shared<testing::FakeHistory>();
  DCache c(history);
  c.LegacyWrData("byUTC", "/dev1/temp", sample(21.5, 1000));
  c.LegacyWrData("byUTC", "/short", sample(1, 1000));  // names nothing: not cached, not stored
  ASSERT_EQ(history->writes.size(), 1u);
  EXPECT_EQ(history->writes[0].node, "dev1");
  EXPECT_EQ(history->writes[0].metric, "temp");

  struct Case {
    std::string path;
    bool found;
  };
  for (const auto& [path, found] : std::vector<Case>{
           {"/dev1/temp", true}, {"/dev1/temp/extra", true}, {"/dev1", false}, {"dev1", false}, {"/Dev1/temp", false}}) {
    PathParts p;
    bool ok = SplitPath(path, &p) && c.RdNewData(p.node, p.metric).second;
    EXPECT_EQ(ok, found) << path;
  }
}

TEST(DCacheTest, ConcurrentFirstWritesShareOneNode) {
  DCache c(nullptr);
  for (int round = 0; round < 20; ++round) {
    std::string node = "n" + std::to_string(round);
    std::thread a([&] { c.WrData("byUTC", node, "a", sample(1, 1000)); });
    std::thread b([&] { c.WrData("byUTC", node, "b", sample(2, 1000)); });
    a.join();
    b.join();
    EXPECT_EQ(c.getNode(node)->List(), (std::vector<std::string>{"a", "b"}));
  }
}

TEST(DCacheTest, StreamsResetAndDelete) {
  DCache c(nullptr);
  c.LegacyWrData("byUTC", "/dev1/temp", sample(21.5, 5000));
  c.LegacyWrData("byUTC", "/dev1/hum", sample(40, 5000));
  c.ResetDataStream("/dev1/temp");
  auto [latest, found] = c.RdNewData("dev1", "temp");
  ASSERT_TRUE(found);
  EXPECT_EQ(num(latest), 0);
  EXPECT_EQ(latest.Time().UnixMilliseconds(), 5000);
  c.DelDataStream("/dev1/temp");
  EXPECT_FALSE(c.RdNewData("dev1", "temp").second);
  EXPECT_NE(c.getNode("dev1"), nullptr);
  c.DelDataStream("/dev1/hum");  // the last metric takes the node with it
  EXPECT_EQ(c.getNode("dev1"), nullptr);
  c.DelDataStream("/none/x");
  c.ResetDataStream("/none/x");
}

// A writer keeps the nodes it has found: a node deleted or cleared away meanwhile must be made again by its
// next write, and another cache's node of the same name must not stand in for this cache's.
TEST(DCacheTest, WritesAfterANodeWentMakeItAgain) {
  DCache c(nullptr);
  c.LegacyWrData("byUTC", "/dev1/temp", sample(1, 1000));
  c.DelNode("dev1");
  c.LegacyWrData("byUTC", "/dev1/temp", sample(2, 2000));
  ASSERT_NE(c.getNode("dev1"), nullptr);
  EXPECT_EQ(num(c.RdNewData("dev1", "temp").first), 2);

  c.DelDataStream("/dev1/temp");  // the node's last metric: the node goes too
  c.LegacyWrData("byUTC", "/dev1/temp", sample(3, 3000));
  EXPECT_EQ(num(c.RdNewData("dev1", "temp").first), 3);

  c.ClearNodes();
  c.LegacyWrData("byUTC", "/dev1/temp", sample(4, 4000));
  EXPECT_EQ(num(c.RdNewData("dev1", "temp").first), 4);

  DCache other(nullptr);
  other.LegacyWrData("byUTC", "/dev1/temp", sample(5, 5000));
  EXPECT_EQ(num(other.RdNewData("dev1", "temp").first), 5);
  EXPECT_EQ(num(c.RdNewData("dev1", "temp").first), 4);
  c.LegacyWrData("byUTC", "/dev1/temp", sample(6, 6000));
  EXPECT_EQ(num(c.RdNewData("dev1", "temp").first), 6);
  EXPECT_EQ(num(other.RdNewData("dev1", "temp").first), 5);
}

// A node's writes of several values find their metrics by the last such write's order when they can: a
// changed order, fewer or more values, and a metric deleted (or all of them) between writes must still
// reach each value's own ring, made again where it went.
TEST(DCacheTest, WritesOfSeveralValuesReachTheirOwnRings) {
  DCache c(nullptr);
  Node& n = c.getOrCreateNode("dev1");
  using Values = std::vector<std::pair<std::string, metric::Metric>>;
  auto write = [&](std::vector<std::pair<std::string, double>> vs, int64_t ms) {
    Values values;
    for (auto& [name, v] : vs) values.emplace_back(name, sample(v, ms));
    c.WrDataAll(n, "byUTC", std::move(values), Time::Now());
  };
  auto newest = [&](const char* metric) { return num(c.RdNewData("dev1", metric).first); };
  write({{"a", 1}, {"b", 2}, {"c", 3}}, 1000);
  write({{"c", 13}, {"a", 11}}, 2000);  // another order, fewer values
  EXPECT_EQ(newest("a"), 11);
  EXPECT_EQ(newest("b"), 2);
  EXPECT_EQ(newest("c"), 13);
  write({{"c", 23}, {"a", 21}, {"b", 22}, {"d", 24}}, 3000);  // more values, one new
  EXPECT_EQ(newest("b"), 22);
  EXPECT_EQ(newest("d"), 24);
  EXPECT_EQ(c.RdAllData("dev1", "a").first.size(), 3u);

  c.DelDataStream("/dev1/a");
  write({{"c", 33}, {"a", 31}, {"b", 32}, {"d", 34}}, 4000);
  ASSERT_EQ(c.RdAllData("dev1", "a").first.size(), 1u);  // a new ring
  EXPECT_EQ(newest("a"), 31);
  EXPECT_EQ(newest("c"), 33);
  n.DelAllMetrics();
  write({{"c", 43}, {"a", 41}, {"b", 42}, {"d", 44}}, 5000);
  EXPECT_EQ(c.RdAllData("dev1", "c").first.size(), 1u);
  EXPECT_EQ(newest("d"), 44);
  EXPECT_EQ(n.List(), (std::vector<std::string>{"a", "b", "c", "d"}));
}

// ---- Views -------------------------------------------------------------------------------------------------

TEST(ViewsTest, RingViewText) {
  DCache c(nullptr);
  c.LegacyWrData("byUTC", "/dev1/temp", sample(21.5, 1714557600000));
  c.LegacyWrData("byUTC", "/dev1/temp", sample(22, 1714557601000));
  metric::Metric text;
  text.SetTime(Time::UnixMilli(1714557602000).UTC());
  text.SetVal(metric::Any(std::string("a\"b")));
  c.LegacyWrData("byUTC", "/dev1/temp", text);
  EXPECT_EQ(c.LegacyRdAllDataJSON("/dev1/temp"),
            "{\n \"name\": \"dev1\",\n \"data\": [\n    [\"2024-05-01T10:00:00+00:00\", 21.5],\n"
            "    [\"2024-05-01T10:00:01+00:00\", 22],\n    [\"2024-05-01T10:00:02+00:00\", \"a\\\"b\"]\n  ]\n}");
  EXPECT_EQ(c.LegacyRdAllDataJSON("/dev1/none"), "{\n \"name\": \"dev1\",\n \"data\": [\n  ]\n}");
}

TEST(ViewsTest, RecentSamplesTable) {
  const int64_t t10 = 1714557600000;  // 10:00:00 UTC
  DCache c(nullptr);
  c.LegacyWrData("byUTC", "/a/x", sample(1, t10 - 360000));  // 09:54: outside the window
  c.LegacyWrData("byUTC", "/a/x", sample(2, t10 - 300000));  // 09:55: on its edge
  c.LegacyWrData("byUTC", "/a/x", sample(3, t10));
  c.LegacyWrData("byUTC", "/a/x", sample(4, t10));  // same millisecond: the later write wins
  c.LegacyWrData("byUTC", "/b/y", sample(9, t10 - 600000));  // 09:50
  EXPECT_EQ(c.ReadLatestBufferAsJSON({"/none/z", "/a/x", "/b/y"}),
            R"([["timestamp","/none/z","/a/x","/b/y"],["1714557300000",null,2,null],["1714557600000",null,4,null]])");
  EXPECT_EQ(c.ReadLatestBufferAsJSON({}), "[]");
  EXPECT_EQ(c.ReadLatestBufferAsJSON({"/none/z"}), "[]");
  c.LegacyWrData("byUTC", "/a/x", sample(std::numeric_limits<double>::infinity(), t10));
  EXPECT_EQ(c.ReadLatestBufferAsJSON({"/a/x"}), "[]");
}

}  // namespace
}  // namespace vaxo::datacache
