#include <chrono>
#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/chan/test_util.h"
#include "platform/expr/expr.h"
#include "transforms/functions.h"
#include "transforms/test_support.h"

namespace vaxo::transforms {
namespace {

using testing::EngineFixture;
using testing::ComputeConfig;
using testing::OwnedMsg;
using testing::Reading;

using PipelineTest = EngineFixture;

TEST_F(PipelineTest, MessageLeavesWithDerivedValuesMarkedAsCached) {
  Add("compute", ComputeConfig("dev1", "temp_f", "metric('dev1', 'temp') * 1.8 + 32"));
  msg::MsgPtr in = Reading("dev1", {{"temp", Value(20.0)}});
  in->CtxMap["DataCollectorName"] = Value("http");

  auto got = Pass(std::move(in));
  ASSERT_EQ(got.size(), 1u);
  const msg::Msg& m = *got[0];
  EXPECT_EQ(m.GetCtxString(msg::kCtxDeviceID, ""), "dev1");
  EXPECT_EQ(m.DataMap.at("temp"), Value(20.0));
  EXPECT_EQ(m.DataMap.at("temp_f"), Value(68.0));
  ASSERT_TRUE(m.CtxMap.contains("IsUpdateDataToCache"));
  EXPECT_EQ(m.CtxMap.at("IsUpdateDataToCache"), Value(false));
  // Written into the cache once as a message, and the result once more on its own.
  EXPECT_EQ(cache.Values("dev1", "temp").size(), 1u);
  EXPECT_EQ(cache.Values("dev1", "temp_f").size(), 1u);
}

// A message no rule may select is cached like any other but never reaches the rules engine's queue; the
// others keep their order, results included.
TEST_F(PipelineTest, MessagesNoRuleMaySelectAreCachedButNotSentOn) {
  Deps deps = Uses();
  deps.rules_may_select = [](const msg::Msg& m) { return m.DataMap.contains("watched"); };
  Restart(std::move(deps));
  Add("compute", ComputeConfig("dev2", "watched", "metric('dev1', 'temp') + 1"));
  for (const auto& [dev, metric] : std::vector<std::pair<std::string, std::string>>{
           {"dev3", "temp"}, {"dev4", "watched"}, {"dev1", "temp"}, {"pass-end-marker", "watched"}}) {
    ASSERT_TRUE(engine->InCh().SendFor(Reading(dev, {{metric, Value(1.0)}}), platform::base::Duration::Seconds(10)));
  }
  std::vector<std::string> got;
  while (got.empty() || got.back() != "pass-end-marker") {
    auto next = out.ReceiveFor(platform::base::Duration::Seconds(10));
    ASSERT_TRUE(next) << "the pass did not end";
    got.push_back((*next)->GetCtxString(msg::kCtxDeviceID, ""));
  }
  // dev1's own message names no watched metric; the result for dev2 does.
  EXPECT_EQ(got, (std::vector<std::string>{"dev4", "dev2", "pass-end-marker"}));
  EXPECT_EQ(cache.Values("dev3", "temp").size(), 1u);
  EXPECT_EQ(cache.Values("dev1", "temp").size(), 1u);
  EXPECT_EQ(cache.Values("dev2", "watched").size(), 1u);
}

TEST_F(PipelineTest, NaNAndNullTextAreDropped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto got = Pass(Reading("dev1", {{"a", Value(nan)}, {"b", Value("null")}, {"c", Value("NULL")}, {"d", Value(1.5)},
                                   {"timestamp", Value(nan)}}));
  ASSERT_EQ(got.size(), 1u);
  const auto& data = got[0]->DataMap;
  EXPECT_FALSE(data.contains("a"));
  EXPECT_FALSE(data.contains("b"));
  EXPECT_EQ(data.at("c"), Value("NULL"));
  EXPECT_EQ(data.at("d"), Value(1.5));
  EXPECT_TRUE(data.contains("timestamp"));  // never inspected
  EXPECT_TRUE(cache.Values("dev1", "a").empty());
  EXPECT_TRUE(cache.Values("dev1", "b").empty());
}

TEST_F(PipelineTest, IdentifierOfTheMessage) {
  struct Case {
    const char* name;
    msg::ValueTable ctx;
    const char* want;
  };
  const Case cases[] = {
      {"device id", {{"DeviceID", Value("d1")}}, "d1"},
      {"address as id", {{"DeviceID", Value("d1")}, {"DeviceIP", Value("10.0.0.5")}, {"DeviceIPAsID", Value(true)}},
       "10.0.0.5"},
      {"address flag as text", {{"DeviceID", Value("d1")}, {"DeviceIP", Value("10.0.0.5")}, {"DeviceIPAsID", Value("true")}},
       "d1"},
      {"address missing", {{"DeviceID", Value("d1")}, {"DeviceIPAsID", Value(true)}}, "unknown"},
      {"no id", {}, "unknown"},
      {"id not text", {{"DeviceID", Value(7)}}, "unknown"},
  };
  for (const auto& c : cases) {
    msg::MsgPtr m = Reading("", {{"x", Value(1.0)}});
    m->CtxMap = c.ctx;
    auto got = Pass(std::move(m));
    ASSERT_EQ(got.size(), 1u) << c.name;
    EXPECT_EQ(got[0]->GetCtxString(msg::kCtxDeviceID, ""), c.want) << c.name;
  }
}

TEST_F(PipelineTest, RunsOnlyWhenAnInputIsInThePass) {
  Add("compute", ComputeConfig("dev1", "doubled", "metric('dev1', 'temp') * 2"));
  struct Case {
    const char* device;
    const char* metric;
    bool runs;
  };
  const Case cases[] = {{"dev1", "temp", true}, {"dev1", "humidity", false}, {"Dev1", "temp", false}};
  for (const auto& c : cases) {
    cache.Put("dev1", "temp", 4.0);  // metric() finds a value whatever the message holds
    auto got = Pass(Reading(c.device, {{c.metric, Value(4.0)}}));
    ASSERT_EQ(got.size(), 1u) << c.device << "/" << c.metric;
    EXPECT_EQ(got[0]->DataMap.contains("doubled"), c.runs) << c.device << "/" << c.metric;
  }
}

TEST_F(PipelineTest, ResultsForOtherNodesTravelInTheirOwnMessage) {
  Add("compute", ComputeConfig("dev1", "same", "metric('dev1', 'x') + 1"));
  Add("compute", ComputeConfig("room", "other", "metric('dev1', 'x') + 2"));
  std::vector<std::string> processed, merged;
  process_message = [&](msg::Msg* m) {
    processed.push_back(m->GetCtxString(msg::kCtxDeviceID, ""));
    return platform::base::Ok();
  };
  process_metrics = [&](std::string_view node, msg::ValueTable& data) {
    merged.push_back(std::string(node) + ":" + data.begin()->first);
    return platform::base::Ok();
  };
  msg::MsgPtr in = Reading("dev1", {{"x", Value(1.0)}});
  in->CtxMap["DataCollectorName"] = Value("modbus-1");

  auto got = Pass(std::move(in));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]->DataMap.at("same"), Value(2.0));
  const msg::Msg& room = *got[1];
  EXPECT_EQ(room.GetCtxString(msg::kCtxDeviceID, ""), "room");
  EXPECT_EQ(room.GetCtxString(msg::kCtxDataCollectorName, ""), "modbus-1");
  EXPECT_EQ(room.DataMap.size(), 1u);
  EXPECT_EQ(room.DataMap.at("other"), Value(3.0));
  EXPECT_EQ(room.CtxMap.at("IsUpdateDataToCache"), Value(false));
  EXPECT_EQ(processed, std::vector<std::string>{"room"});
  EXPECT_EQ(merged, std::vector<std::string>{"dev1:same"});
}

TEST_F(PipelineTest, AResultWhoseDeviceIsAnAliasJoinsThatDevicesMessage) {
  Add("compute", ComputeConfig("dev1-serial", "alarm_count", "metric('dev1', 'x') * 10"));
  // The normaliser names the device by its alias, which is the incoming message's device.
  process_message = [](msg::Msg* m) {
    m->CtxMap["DeviceID"] = Value("dev1");
    return platform::base::Ok();
  };
  const size_t idle = msg::PoolIdle();
  auto got = Pass(Reading("dev1", {{"x", Value(1.0)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->DataMap.at("x"), Value(1.0));
  EXPECT_EQ(got[0]->DataMap.at("alarm_count"), Value(10.0));
  got.clear();
  EXPECT_GE(msg::PoolIdle(), idle);  // the made message went back to the pool
}

TEST_F(PipelineTest, LaterTransformsSeeEarlierResults) {
  // a reads x; b reads a. In this order both run in one pass.
  Add("compute", ComputeConfig("n", "a", "metric('n', 'x') * 2"));
  Add("compute", ComputeConfig("n", "b", "metric('n', 'a') + 1"));
  auto got = Pass(Reading("n", {{"x", Value(5.0)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->DataMap.at("a"), Value(10.0));
  EXPECT_EQ(got[0]->DataMap.at("b"), Value(11.0));
}

TEST_F(PipelineTest, ResultsAreReadWithinThePassAndCachedInOrderAfterIt) {
  // The results are cached together at the end of the pass; metric() and delta() see them before that,
  // as the newest samples, the cache's newest one before them.
  cache.Put("n", "a", 4.0);
  Add("compute", ComputeConfig("n", "a", "metric('n', 'x') * 2"));
  Add("compute", ComputeConfig("n", "d1", "delta('n', 'a')"));
  Add("compute", ComputeConfig("n", "a", "metric('n', 'a') + 1"));
  Add("compute", ComputeConfig("n", "d2", "delta('n', 'a')"));
  Add("compute", ComputeConfig("n", "fresh", "metric('n', 'x') + 0.5"));
  Add("compute", ComputeConfig("n", "d3", "delta('n', 'fresh')"));  // nothing cached before: no previous number
  auto got = Pass(Reading("n", {{"x", Value(5.0)}}));
  ASSERT_EQ(got.size(), 1u);
  const auto& data = got[0]->DataMap;
  EXPECT_EQ(data.at("a"), Value(11.0));
  EXPECT_EQ(data.at("d1"), Value(6.0));
  EXPECT_EQ(data.at("d2"), Value(1.0));
  EXPECT_FALSE(data.contains("d3"));
  EXPECT_EQ(cache.Values("n", "a"), (std::vector<metric::Any>{4.0, 10.0, 11.0}));
  EXPECT_EQ(cache.Values("n", "d1"), std::vector<metric::Any>{6.0});
  EXPECT_EQ(cache.Values("n", "fresh"), std::vector<metric::Any>{5.5});
}

TEST_F(PipelineTest, AResultForAnotherNodeRunsThatNodesLaterTransforms) {
  // Only transforms reading a node of the pass are looked at; a result that brings a new node into the
  // pass brings that node's later transforms, not its earlier ones.
  Add("compute", ComputeConfig("room", "early", "metric('room', 't') + 100"));
  Add("compute", ComputeConfig("room", "t", "metric('dev1', 'x') * 2"));
  Add("compute", ComputeConfig("room", "late", "metric('room', 't') + 1"));
  Add("compute", ComputeConfig("dev9", "unrelated", "metric('dev9', 'x') + 1"));
  auto got = Pass(Reading("dev1", {{"x", Value(5.0)}}));
  ASSERT_EQ(got.size(), 2u);
  const msg::Msg& room = *got[1];
  EXPECT_EQ(room.DataMap.at("t"), Value(10.0));
  EXPECT_EQ(room.DataMap.at("late"), Value(11.0));
  EXPECT_FALSE(room.DataMap.contains("early"));
  EXPECT_TRUE(cache.Values("dev9", "unrelated").empty());
}

TEST_F(PipelineTest, TheOrderHoldsAfterADelete) {
  auto first = Add("compute", ComputeConfig("n", "a", "metric('n', 'x') * 2"));
  Add("compute", ComputeConfig("n", "b", "metric('n', 'a') + 1"));
  Add("compute", ComputeConfig("n", "c", "metric('n', 'b') + 1"));
  ASSERT_TRUE(engine->Delete(first));
  Add("compute", ComputeConfig("n", "a", "metric('n', 'x') * 3"));  // now last: b and c see the old a only
  auto got = Pass(Reading("n", {{"x", Value(5.0)}, {"a", Value(1.0)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->DataMap.at("b"), Value(2.0));
  EXPECT_EQ(got[0]->DataMap.at("c"), Value(3.0));
  EXPECT_EQ(got[0]->DataMap.at("a"), Value(15.0));
}

TEST_F(PipelineTest, AnEarlierTransformIsNotTriggeredByALaterResult) {
  Add("compute", ComputeConfig("n", "b", "metric('n', 'a') + 1"));
  Add("compute", ComputeConfig("n", "a", "metric('n', 'x') * 2"));
  auto got = Pass(Reading("n", {{"x", Value(5.0)}}));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->DataMap.at("a"), Value(10.0));
  EXPECT_FALSE(got[0]->DataMap.contains("b"));
}

TEST_F(PipelineTest, AFailingTransformIsSkippedAndThePassStillGoesOn) {
  auto failing = Add("compute", ComputeConfig("n", "bad", "metric('n', 'x') + metric('n', 'never_written')"));
  Add("compute", ComputeConfig("n", "good", "metric('n', 'x') + 1"));
  for (int round = 0; round < 2; ++round) {
    auto got = Pass(Reading("n", {{"x", Value(1.0)}}));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FALSE(got[0]->DataMap.contains("bad"));
    EXPECT_EQ(got[0]->DataMap.at("good"), Value(2.0));
  }
  auto info = engine->GetTransform(failing);
  ASSERT_TRUE(info);
  EXPECT_TRUE((*info)->ErrNotified.load());
}

TEST_F(PipelineTest, ConditionalKindsWriteOnlyWhileTheConditionHolds) {
  Add("alarm", R"({"name":"hot","condition":"metric('n', 't') > 30","severity":"major","message":"too hot",)"
               R"("nodeID":"n","metric":"hot_alarm"})");
  Add("translate", R"({"name":"state","condition":"metric('n', 't') > 30","value":"high","nodeID":"n","metric":"state"})");
  auto cool = Pass(Reading("n", {{"t", Value(20.0)}}));
  ASSERT_EQ(cool.size(), 1u);
  EXPECT_FALSE(cool[0]->DataMap.contains("hot_alarm"));
  EXPECT_FALSE(cool[0]->DataMap.contains("state"));
  EXPECT_TRUE(cache.Values("n", "hot_alarm").empty());

  auto hot = Pass(Reading("n", {{"t", Value(35.0)}}));
  ASSERT_EQ(hot.size(), 1u);
  EXPECT_EQ(hot[0]->DataMap.at("hot_alarm"), Value("major:too hot"));
  EXPECT_EQ(hot[0]->DataMap.at("state"), Value("high"));
}

TEST_F(PipelineTest, ARestartLeavesOneWorker) {
  std::shared_ptr<Transforms> old = engine;
  Restart();
  msg::MsgPtr m = Reading("n", {{"x", Value(1.0)}});
  EXPECT_FALSE(old->InCh().TrySend(std::move(m)));  // the old queue is closed
  EXPECT_NE(m, nullptr);
  EXPECT_EQ(Pass(Reading("n", {{"x", Value(1.0)}})).size(), 1u);
}

// A cache that notes which writes were made inside a BeginBatch/EndBatch pair and how many of them were
// handed over (an EndBatch came after them): what a history store behind it would hold.
class BatchNotingCache : public testing::FakeCache {
  using Base = testing::FakeCache;

 public:
  void WriteData(const msg::Msg& m) override {
    Base::WriteData(m);
    note();
  }
  Status WriteMetricWithTimestamp(std::string_view node, std::string_view name, metric::Any v,
                                  platform::base::Time t) override {
    note();
    return Base::WriteMetricWithTimestamp(node, name, std::move(v), t);
  }
  void BeginBatch() override {
    std::lock_guard lock(mu);
    ++depth;
  }
  void EndBatch() override {
    std::lock_guard lock(mu);
    if (--depth == 0) handed += std::exchange(held, 0);
  }

  std::mutex mu;
  int depth = 0;
  int held = 0;    // writes made in the open batch
  int handed = 0;  // writes of closed batches
  int outside = 0; // writes made outside any batch

 private:
  void note() {
    std::lock_guard lock(mu);
    ++(depth > 0 ? held : outside);
  }
};

// Messages queued faster than they are passed are taken in runs: each still leaves in arrival order, and
// only after its values, its result and the hand-off of their history writes.
TEST_F(PipelineTest, QueuedMessagesLeaveInOrderAfterTheyAreCachedAndHandedToHistory) {
  // Unbuffered: while the test looks at a message, the worker waits to hand on the next of its run.
  MsgChan handoff;
  BatchNotingCache noting;
  // The worker is done with `noting` before it goes, whatever the outcome.
  struct Closer {
    std::shared_ptr<Transforms>& engine;
    ~Closer() { engine->Close(); }
  } closer{engine};
  Restart(Deps{.cache = &noting, .out = &handoff});
  Add("compute", ComputeConfig("dev1", "temp_f", "metric('dev1', 'temp') * 1.8 + 32"));
  constexpr int kMessages = 300;  // several runs
  std::jthread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      ASSERT_TRUE(engine->InCh().SendFor(Reading("dev1", {{"temp", Value(double(i))}}),
                                         platform::base::Duration::Seconds(10)));
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    auto next = handoff.ReceiveFor(platform::base::Duration::Seconds(10));
    ASSERT_TRUE(next) << "message " << i << " did not come";
    ASSERT_EQ((*next)->DataMap.at("temp"), Value(double(i))) << "out of order";
    EXPECT_EQ((*next)->DataMap.at("temp_f"), Value(i * 1.8 + 32));
    EXPECT_GE(noting.Values("dev1", "temp").size(), size_t(i + 1)) << "left before it was cached";
    EXPECT_GE(noting.Values("dev1", "temp_f").size(), size_t(i + 1)) << "left before its result was cached";
    std::lock_guard lock(noting.mu);
    EXPECT_GE(noting.handed, 2 * (i + 1)) << "left before its history writes were handed over";
  }
  producer.join();
  engine->Close();
  std::lock_guard lock(noting.mu);
  EXPECT_EQ(noting.outside, 0);
  EXPECT_EQ(noting.depth, 0);
}

// Nobody reads the output (the rules engine is stopped): the worker waits in its send, but a change of
// the transforms does not wait for it, and closing the engine ends the wait.
TEST_F(PipelineTest, ABlockedSendHoldsNoTableLock) {
  MsgChan stuck;  // unbuffered and never read
  Restart(Uses(&stuck));
  msg::MsgPtr in = Reading("dev1", {{"temp", Value(20.0)}});
  ASSERT_TRUE(engine->InCh().SendFor(std::move(in), platform::base::Duration::Seconds(10)));
  ASSERT_TRUE(platform::chan::Eventually([&] { return platform::chan::internal::ChanPeer::Parked(stuck) == 1; }));

  auto added = std::async(std::launch::async, [&] { return Add("compute", ComputeConfig("dev1", "f", "1")); });
  ASSERT_EQ(added.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the change waited for the send";
  EXPECT_FALSE(added.get().empty());

  engine->Close(platform::base::Duration::Milliseconds(50));  // the blocked send gives up; the message goes back
  EXPECT_FALSE(stuck.TryReceive());
}

TEST(DependencyTest, Extraction) {
  struct Case {
    const char* expression;
    std::set<std::string> want;
    const char* error;
  };
  const Case cases[] = {
      {"metric('a', 'x') > 5 ? metric('a', 'y') : 0", {"/a/x"}, ""},
      {"delta('n', 'm') + metric('n', 'k') + metric('n', 'k')", {"/n/m", "/n/k"}, ""},
      {"2 * 3", {}, ""},
      {"foo + 1", {}, "failed to compile expression: unknown name foo at column 1"},
      {"metric('a')", {}, "failed to execute expression: metric function requires exactly 2 parameters"},
      {"delta('a', 'b', 'c')", {}, "failed to execute expression: metric function requires exactly 2 parameters"},
      {"metric(1, 'x')", {}, "failed to execute expression: first parameter must be a string"},
      {"delta('a', true)", {}, "failed to execute expression: second parameter must be a string"},
      {"metric('a', 'x') % 0", {}, "failed to execute expression: integer divide by zero"},
  };
  for (const auto& c : cases) {
    auto deps = ExtractDependenciesFromExpression(c.expression);
    if (*c.error != '\0') {
      ASSERT_FALSE(deps) << c.expression;
      EXPECT_EQ(deps.error().Text(), c.error) << c.expression;
    } else {
      ASSERT_TRUE(deps) << c.expression << ": " << deps.error().Text();
      EXPECT_EQ(deps->Keys(), c.want) << c.expression;
    }
  }
}

TEST(DependencyTest, MetricKeys) {
  struct Case {
    const char* key;
    const char* node;  // nullptr: refused
    const char* metric;
  };
  const Case cases[] = {
      {"/a/b", "a", "b"}, {"a/b", "a", "b"}, {"/a/b/c", nullptr, nullptr}, {"/ab", nullptr, nullptr},
      {"//a/b", nullptr, nullptr}, {"/a/", "a", ""},
  };
  for (const auto& c : cases) {
    auto parts = ParseMetricKey(c.key);
    if (c.node == nullptr) {
      ASSERT_FALSE(parts) << c.key;
      EXPECT_EQ(parts.error().Text(), std::string("invalid metric key format: ") + c.key);
    } else {
      ASSERT_TRUE(parts) << c.key;
      EXPECT_EQ(parts->first, c.node);
      EXPECT_EQ(parts->second, c.metric);
    }
  }
}

TEST(MetricFunctionsTest, ReadTheCache) {
  testing::FakeCache cache;
  cache.Put("n", "one", 5.0);
  cache.Put("n", "two", 5.0);
  cache.Put("n", "two", 7.5);
  cache.Put("n", "word", std::string("a"));
  cache.Put("n", "word", std::string("b"));
  cache.Put("n", "pos", metric::LatLon{52.5, 13.4});
  const internal::PassScope scope(&cache, nullptr);  // as during a pass
  struct Case {
    const char* expression;
    Value want;
    const char* error;
  };
  const Case cases[] = {
      {"metric('n', 'two')", Value(7.5), ""},
      {"metric('n', 'pos')[1]", Value(13.4), ""},
      {"metric('n', 'none')", Value(), "metric not found"},
      {"metric(nothing, 'two')", Value(), ""},  // refused before the call; the text is the language's
      {"delta('n', 'two')", Value(2.5), ""},
      {"delta('n', 'none')", Value(), "error reading current value"},
      {"delta('n', 'one')", Value(), "invalid type: expected number type"},
      {"delta('n', 'word')", Value(), "invalid type: expected number type"},
  };
  platform::expr::Options options;
  options.allow_undefined = true;
  options.functions = internal::MetricFunctions();
  for (const auto& c : cases) {
    auto program = platform::expr::Compile(c.expression, options);
    ASSERT_TRUE(program) << c.expression << ": " << program.error().Text();
    auto got = program->Run(ValueMap{});
    if (c.want.IsNull()) {
      ASSERT_FALSE(got) << c.expression;
      if (*c.error != '\0') {
        EXPECT_EQ(got.error().Text(), c.error) << c.expression;
      }
    } else {
      ASSERT_TRUE(got) << c.expression << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.expression;
    }
  }
}

}  // namespace
}  // namespace vaxo::transforms
