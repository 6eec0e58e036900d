// The set-metric action, the node and event counters and the data-result hand-off, over a real data
// cache (rings only) and the rule store's scratch database.
#include "rulesengine/actions/metrics.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "datacache/datacache.h"
#include "devicemgr/registry.h"
#include "metric/metric.h"
#include "rlog/test_lines.h"
#include "rulesengine/engine_test_support.h"

namespace vaxo::rulesengine::testing {
namespace {

using namespace ::vaxo::rulesengine::actions;

// Forwards everything to the data cache and counts the messages written through WriteData.
class CountingWriter : public FakeCache {
 public:
  // Keeps only the raw pointer, so the cache must outlive the writer; both fixtures declare cache_
  // before writer_ for that order of destruction.
  explicit CountingWriter(datacache::DataCache* cache) : cache_(cache) {}
  void WriteData(const msg::Msg& m) override {
    {
      // The lock covers the list alone and is released before the cache is called, so concurrent
      // runs still meet inside the cache as they would without this wrapper. The copy is deep
      // because the message itself travels on after this call.
      std::lock_guard lock(mu_);
      written.push_back(m.DeepCopy());
    }
    cache_->WriteData(m);
  }
  // Forwarded so that a counter reads back the value it really wrote to the cache on its previous
  // run.
  base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view name) override {
    return cache_->ReadMetric(node, name);
  }
  // These three reach the cache but are not recorded: Count() and Strings() tell only of
  // WriteData.
  void Set(std::string_view path, metric::Any value) override { cache_->Set(path, std::move(value)); }
  void ResetDataStream(std::string_view path) override { cache_->ResetDataStream(path); }
  void DelDataStream(std::string_view path) override { cache_->DelDataStream(path); }
  size_t Count() {
    std::lock_guard lock(mu_);
    return written.size();
  }
  // The string values written under `metric`, in order.
  std::vector<std::string> Strings(const std::string& metric) {
    // Messages without the metric, or holding another type under it, are skipped, so the result
    // can be shorter than Count().
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& m : written) {
      if (auto it = m->DataMap.find(metric); it != m->DataMap.end() && it->second.IsString()) {
        out.push_back(it->second.AsString());
      }
    }
    return out;
  }
  // Guarded by mu_; the tests read it through Count() and Strings(), which take the lock while
  // rule threads may still be appending.
  std::vector<msg::MsgPtr> written;

 private:
  datacache::DataCache* cache_;
  std::mutex mu_;
};

class MetricActions : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so it has to be asked for
    // here before the queues are used.
    if (HasFatalFailure()) return;
    // `this` names the owner of the hand-off; TearDown passes the same pointer to stop it.
    StartHandOff(queues, sink, this);
  }
  // The actions read and write the data cache through the counting writer and normalise through the
  // test's own normaliser.
  void AddKinds() override {
    // Built in the order of the raw pointers: the writer points into the cache and deps points to
    // the writer.
    cache_ = std::make_shared<datacache::DataCache>(nullptr);
    writer_ = std::make_unique<CountingWriter>(cache_.get());
    deps.cache = writer_.get();
    // The member is looked up at each call, not copied here, so a test can set `normalise` after
    // the kinds are registered. Without one, the message passes unchanged.
    deps.normalise = [this](msg::Msg* m) { return normalise ? normalise(m) : base::Ok(); };
    UseKinds(Kinds());
  }
  void TearDown() override {
    // Waits for the queue to empty before stopping, so no message of this test is left waiting in
    // `queues`.
    ASSERT_TRUE(Eventually([this] { return HandOffPending(queues) == 0; }));
    StopHandOff(queues, this);
    // Whatever the hand-off delivered and the test did not take is received and let go before the
    // base fixture comes down.
    while (sink.TryReceive()) {
    }
    StoreFixture::TearDown();
  }

  // Builds an action through the same factory the options test uses. A refusal is recorded as a
  // failure and answered with nullptr, so callers assert on the pointer before they use it.
  std::shared_ptr<ActionFunc> Make(int64_t kind, const std::string& options) {
    ActionCacheEntry entry;
    entry.Name = "action";
    auto a = NewAction(kinds, deps, kind, options, entry);
    EXPECT_TRUE(a) << a.error().Text();
    return a.value_or(nullptr);
  }

  // A firing's snapshot: the device, the condition's result and the message's values.
  std::shared_ptr<dcParameters> Firing(const std::string& device, base::Value result, base::ValueMap values = {}) {
    // The snapshot is made over the counting writer, which lets metric() find values the snapshot
    // itself lacks.
    auto p = std::make_shared<dcParameters>(writer_.get());
    p->SetContext(kKeyTargetID, base::Value(device));
    p->SetContext(kKeyCurrentResult, std::move(result));
    for (auto& [k, v] : values) {
      // Each value goes in twice: under its path, as in "/boiler/temp", for metric(), and under
      // its bare name for expressions such as `temp * 2` and templates such as {{.temp}}.
      p->SetContext("/" + device + "/" + k, v);
      p->SetContext(k, v);
    }
    return p;
  }

  // Runs with a blank cache entry and the id "rule", which is enough for the kinds tested here.
  base::Status Run(ActionFunc& a, dcParameters& p) {
    ActionCacheEntry entry;
    return a.Run("rule", entry, p);
  }

  // Asks the cache directly and yields nothing when the path has no value, which ReadCount cannot
  // show because it answers 0 then.
  std::optional<metric::Metric> Cached(const std::string& path) { return cache_->Get(path); }

  // Nothing receives from the sink during most tests, so it has to hold a whole test's messages;
  // the busiest, SharedCounterLosesNoCount, makes 600 writes.
  MsgChan sink{4096};
  std::shared_ptr<datacache::DataCache> cache_;
  std::unique_ptr<CountingWriter> writer_;
  // The device normaliser stand-in of the data results (none unless the test sets it).
  std::function<base::Status(msg::Msg*)> normalise;
};

TEST_F(MetricActions, OptionsAreRefusedWithTheirOwnTexts) {
  // A bare member without outer braces, spliced into the options of the event counter rows below.
  const std::string daily = R"("resetConfig":{"frequencyType":2,"at":"00:00"})";
  struct Case {
    int64_t kind;
    std::string options;
    std::string error;  // empty: accepted
  } cases[] = {
      {3, "{}", "Error invalid kind of action"},
      {7, "{}", "Error invalid kind of action"},
      {100, "{}", "Error invalid kind of action"},
      {10, R"({"nodeID":"n","metricName":"m","datatype":"number","rhs":"1"})", ""},
      {10, R"({"NODEID":"n","MetricName":"m","DataType":"JSON","RHS":"{}","other":1})", ""},
      {10, R"({"nodeID":"n","metricName":"m","datatype":"Number","rhs":"1"})", "invalid datatype: Number"},
      {10, R"({"nodeID":"n","metricName":"m","datatype":"boolean","rhs":"1"})", "invalid datatype: boolean"},
      {10, R"({"nodeID":"n","metricName":"m","datatype":"bool"})", "a value expression is required"},
      {10, R"({"metricName":"m","datatype":"bool","rhs":"1"})",
       "Error in action configuration - 'TargetID' and 'Metric Name' are mandatory"},
      {10, "not json", "Error in action configuration"},
      {10, R"({"nodeID":5,"metricName":"m","datatype":"bool","rhs":"1"})", "Error in action configuration"},
      {10, R"({"nodeID":"n","metricName":"m","datatype":"string","rhs":"{{"})",
       "failed to create expression: template error: "},
      {10, R"({"nodeID":"n","metricName":"m","datatype":"string","rhs":"expr://1 +"})",
       "failed to create expression: expression error: "},
      {101, R"({"id":"n","metricName":"m"})", ""},
      {101, R"({"id":"n"})", "Error in action configuration - 'TargetID' and 'Metric Name' are mandatory"},
      {101, "[", "Error in action configuration"},
      {102, R"({"id":"n","metricName":"m",)" + daily + "}", ""},
      {102, R"({"id":"n","metricName":"m"})", "Error in action configuration - schedular config is mandatory"},
      {102, R"({"id":"n","metricName":"m","resetConfig":null})",
       "Error in action configuration - schedular config is mandatory"},
      {102, R"({"metricName":"m",)" + daily + "}",
       "Error in action configuration - 'TargetID' and 'Metric Name' are mandatory"},
  };
  // Only creation is tested; no action is run or started here.
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("kind {} options {}", c.kind, c.options));
    ActionCacheEntry entry;
    auto a = NewAction(kinds, deps, c.kind, c.options, entry);
    if (c.error.empty()) {
      EXPECT_TRUE(a) << a.error().Text();
    } else {
      ASSERT_FALSE(a);
      // Every expected text must at least begin the error. Those ending in ": " are followed by
      // the parser's own detail, which is left open; the others must match to the last character.
      EXPECT_TRUE(a.error().Text().starts_with(c.error)) << a.error().Text();
      if (!c.error.ends_with(": ")) {
        EXPECT_EQ(a.error().Text(), c.error);
      }
    }
  }
}

// Each row runs a fresh action against the same firing, with temp = 21, and checks either the
// cached value or the error.
TEST_F(MetricActions, SetMetricConvertsToItsDatatype) {
  struct Case {
    std::string datatype, rhs;
    base::Value want;       // the value cached under /out/v, when the run succeeds
    std::string runError;   // the start of the run's error otherwise
  } cases[] = {
      {"number", "25", base::Value(25.0), ""},
      {"number", "expr://temp * 2", base::Value(42.0), ""},
      {"number", "abc", {}, "failed to evaluate expression: unable to cast \"abc\" of type string to float64"},
      {"bool", "true", base::Value(true), ""},
      {"bool", "yes", {}, "failed to evaluate expression: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"string", "{{.TargetID}} at {{.temp}}", base::Value("boiler at 21"), ""},
      {"JSON", R"({"b":1,"a":"x"})", base::Value(base::ValueMap{{"a", base::Value("x")}, {"b", base::Value(1.0)}}),
       ""},
      {"JSON", "[1]", {}, "failed to evaluate expression: unable to cast"},
      {"number", "expr://nothing * 2", {}, "failed to evaluate expression: expression evaluation error: nothing * 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datatype + " " + c.rhs);
    // Clears what the previous row left: row one caches 25, and without this the later failing
    // rows would find a value where they expect none.
    cache_->Cache().DelDataStream("/out/v");
    // The right-hand side is encoded as a JSON string because some rows contain quotes themselves,
    // such as {"b":1,"a":"x"}. The doubled braces are fmt's escape for single ones.
    auto a = Make(kKindSetMetric, fmt::format(R"({{"nodeID":"out","metricName":"v","datatype":"{}","rhs":{}}})",
                                              c.datatype, *platform::json::Encode(base::Value(c.rhs))));
    ASSERT_NE(a, nullptr);
    auto p = Firing("boiler", base::Value(true), {{"temp", base::Value(21)}});
    // Taken before the run so that a failing conversion can be shown to write no message at all.
    const size_t before = writer_->Count();
    auto st = Run(*a, *p);
    if (c.runError.empty()) {
      ASSERT_TRUE(st) << st.error().Text();
      auto m = Cached("/out/v");
      ASSERT_TRUE(m);
      // Compared as a typed value: "25" with datatype number must come back as the float 25, not
      // as text.
      EXPECT_EQ(metric::ToValue(m->Data()), c.want);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().Text().starts_with(c.runError)) << st.error().Text();
      EXPECT_EQ(writer_->Count(), before);  // nothing written
      EXPECT_FALSE(Cached("/out/v"));
    }
  }
}

// The firing is for "pump" and carries no values, so metric "boiler" "temp" can only be answered
// from the cache behind the snapshot. While the metric is missing the record still names its path,
// with Valid false and a nil Value.
TEST_F(MetricActions, SetMetricTemplatesReadMetricsThroughTheSnapshotAndTheCache) {
  auto a = Make(kKindSetMetric, R"({"nodeID":"out","metricName":"s","datatype":"string",
      "rhs":"{{with metric \"boiler\" \"temp\"}}{{.NodeID}} {{.Valid}} {{.Value}}{{end}}"})");
  ASSERT_NE(a, nullptr);
  auto p = Firing("pump", base::Value(true));
  ASSERT_TRUE(Run(*a, *p));
  EXPECT_EQ(writer_->Strings("s").back(), "/boiler/temp false <nil>");

  // The same snapshot is used again after the write, so the second run shows that the earlier miss
  // was not remembered.
  ASSERT_TRUE(cache_->WriteMetric("boiler", "temp", 55.5));
  ASSERT_TRUE(Run(*a, *p));
  EXPECT_EQ(writer_->Strings("s").back(), "/boiler/temp true 55.5");
}

// Two rules share one set-metric action and fire together: every run evaluates with its own snapshot.
TEST_F(MetricActions, SharedSetMetricEvaluatesEachFiringWithItsOwnSnapshot) {
  // The template takes the device twice, directly and as the argument of metric(), so a mix of two
  // snapshots would show up as a text like "a=2".
  auto a = Make(kKindSetMetric, R"({"nodeID":"out","metricName":"who","datatype":"string",
      "rhs":"{{.TargetID}}={{(metric .TargetID \"temp\").Value}}"})");
  ASSERT_NE(a, nullptr);
  constexpr int kRuns = 200;
  // An assertion that fails here ends only this lambda on its own thread; the totals at the end of
  // the test then fall short as well.
  auto fire = [&](std::string device, int temp) {
    for (int i = 0; i < kRuns; ++i) {
      auto p = Firing(device, base::Value(true), {{"temp", base::Value(temp)}});
      ASSERT_TRUE(Run(*a, *p));
    }
  };
  std::thread one(fire, "a", 1);
  std::thread two(fire, "b", 2);
  one.join();
  two.join();
  int as = 0, bs = 0;
  // Read after both threads have joined, so the list is complete.
  for (const auto& s : writer_->Strings("who")) {
    if (s == "a=1") {
      ++as;
    } else if (s == "b=2") {
      ++bs;
    } else {
      ADD_FAILURE() << "a run evaluated with another firing's snapshot: " << s;
    }
  }
  // Exactly 200 of each: a lost or doubled write would be noticed even if every text were well
  // formed.
  EXPECT_EQ(as, kRuns);
  EXPECT_EQ(bs, kRuns);
}

TEST_F(MetricActions, DataResultMessageAndTheNormaliser) {
  // The normaliser stand-in records what it saw and puts an alias in DeviceID.
  std::vector<std::string> seen;
  normalise = [&seen](msg::Msg* m) -> base::Status {
    seen.push_back(fmt::format("{} values {}", m->GetCtxString(msg::kCtxDeviceID, ""), m->DataMap.size()));
    m->SetCtx(msg::kCtxDeviceID, base::Value("alias-" + m->GetCtxString(msg::kCtxDeviceID, "")));
    return base::Fail("device is disabled");  // not looked at
  };
  auto set = Make(kKindSetMetric, R"({"nodeID":"dev","metricName":"v","datatype":"number","rhs":"7"})");
  auto counter = Make(kKindCountEvents, R"({"id":"dev","metricName":"n","resetConfig":{"frequencyType":2,"at":"00:00"}})");
  ASSERT_TRUE(set && counter);
  auto p = Firing("x", base::Value(true));
  ASSERT_TRUE(Run(*set, *p));
  ASSERT_TRUE(Run(*counter, *p));
  // Set-metric adds its value after the normaliser; a counter's value is there already.
  EXPECT_EQ(seen, (std::vector<std::string>{"dev values 0", "dev values 1"}));
  // The value lies under the alias, which shows that the normaliser runs before the cache write.
  EXPECT_EQ(metric::ToValue(Cached("/alias-dev/v")->Data()), base::Value(7.0));
  EXPECT_EQ(metric::ToValue(Cached("/alias-dev/n")->Data()), base::Value(1.0));

  // One message for each of the two runs; the checks hold for both kinds alike.
  for (int i = 0; i < 2; ++i) {
    auto m = sink.ReceiveFor(base::Duration::Seconds(5));
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)->Opcode, msg::kOpData);
    EXPECT_EQ((*m)->SrcID, 10);
    EXPECT_EQ((*m)->DstID, 10);
    auto& ctx = (*m)->CtxMap;
    EXPECT_EQ(ctx["Length"], base::Value(0));
    EXPECT_EQ(ctx["IsValidRespCh"], base::Value(false));
    EXPECT_EQ(ctx["DataCollectorName"], base::Value("internal"));
    EXPECT_EQ(ctx["DeviceID"], base::Value("alias-dev"));
    // Tells the engine that the value is already in the cache, so it is not written a second time;
    // HandOffTest checks that side.
    EXPECT_EQ(ctx["IsUpdateDataToCache"], base::Value(false));
    // Must be fatal, as the next line reads the value as a time.
    ASSERT_TRUE(ctx["Timestamp"].IsTime());
    EXPECT_TRUE(ctx["Timestamp"].AsTime().IsUTC());
    EXPECT_EQ((*m)->DataMap.size(), 1u);
    // The receiver owns the message and returns it to the pool; `ctx` refers into it and must not
    // be used afterwards.
    msg::PutMsg(std::move(*m));
  }
}

// The count moves only when a device changes sides. In the steps, "a" true again leaves 2, "c"
// false before it was ever counted leaves 2, "c" true makes 3, and "a" false takes it back to 2
// once, not twice.
TEST_F(MetricActions, NodeCounterCountsDistinctDevices) {
  auto a = Make(kKindCountNodes, R"({"id":"alarms","metricName":"devices"})");
  ASSERT_NE(a, nullptr);
  struct Step {
    std::string device;
    bool result;
    double count;  // what the counter reads afterwards
    bool writes;
  } steps[] = {
      {"a", true, 1, true},  {"b", true, 2, true},   {"a", true, 2, false}, {"c", false, 2, false},
      {"c", true, 3, true},  {"a", false, 2, true},  {"a", false, 2, false}, {"a", true, 3, true},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(fmt::format("{} {}", s.device, s.result));
    // The number of messages is checked besides the count, because rewriting an unchanged 2 would
    // otherwise go unnoticed.
    const size_t before = writer_->Count();
    ASSERT_TRUE(Run(*a, *Firing(s.device, base::Value(s.result))));
    EXPECT_EQ(ReadCount(writer_.get(), "alarms", "devices"), s.count);
    EXPECT_EQ(writer_->Count(), before + (s.writes ? 1 : 0));
  }

  // Reset forgets the devices and zeroes the metric: the same devices count again from 0.
  ASSERT_TRUE(a->Reset());
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "devices"), 0);
  // "a" was counted before the reset; had the set of devices survived, this run would write
  // nothing and the count would stay 0.
  ASSERT_TRUE(Run(*a, *Firing("a", base::Value(true))));
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "devices"), 1);

  // A count that would fall below zero is not written.
  cache_->Set("/alarms/devices", 0.0);
  // The metric was overwritten behind the counter's back while "a" is still held as counted, so
  // this run would arrive at 0 - 1 = -1.
  ASSERT_TRUE(Run(*a, *Firing("a", base::Value(false))));
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "devices"), 0);

  // Delete removes the metric.
  ASSERT_TRUE(a->Delete());
  EXPECT_FALSE(Cached("/alarms/devices"));
}

TEST_F(MetricActions, CountersRefuseFiringsWithoutDeviceOrResult) {
  auto nodes = Make(kKindCountNodes, R"({"id":"n","metricName":"c"})");
  auto events = Make(kKindCountEvents, R"({"id":"n","metricName":"e","resetConfig":{"frequencyType":2,"at":"00:00"}})");
  ASSERT_TRUE(nodes && events);
  // Both kinds have to refuse with the same texts, so one loop serves them.
  for (auto* a : {nodes.get(), events.get()}) {
    // The device id is present but empty, while the result is valid, so only the device can be the
    // reason for the error.
    auto no_device = Firing("", base::Value(true));
    EXPECT_EQ(Run(*a, *no_device).error().Text(), "error while processing data - invalid device ID");
    // The text "true" is not accepted as a result; it has to be a bool.
    auto no_result = Firing("a", base::Value("true"));
    EXPECT_EQ(Run(*a, *no_result).error().Text(), "error in condition evaluation while processing data");
  }
  // Four refused runs have left no message, hence no count was touched.
  EXPECT_EQ(writer_->Count(), 0u);
  // A counter metric holding something other than a float counts from 0.
  cache_->Set("/n/e", std::string("text"));
  ASSERT_TRUE(Run(*events, *Firing("a", base::Value(true))));
  EXPECT_EQ(ReadCount(writer_.get(), "n", "e"), 1);
}

// Two rules share one event counter and fire together: no count is lost.
TEST_F(MetricActions, SharedCounterLosesNoCount) {
  // The firings come from two devices, but this kind counts every true firing, whatever its
  // device.
  auto a = Make(kKindCountEvents, R"({"id":"alarms","metricName":"hot","resetConfig":{"frequencyType":2,"at":"00:00"}})");
  ASSERT_NE(a, nullptr);
  constexpr int kRuns = 300;
  auto fire = [&](std::string device) {
    // Each run reads the count from the cache and writes it back plus one. If two runs read the
    // same 7, both would write 8 and the total would end below 600.
    for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(Run(*a, *Firing(device, base::Value(true))));
  };
  std::thread one(fire, "a");
  std::thread two(fire, "b");
  one.join();
  two.join();
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "hot"), 2 * kRuns);
  // A false result writes nothing.
  ASSERT_TRUE(Run(*a, *Firing("a", base::Value(false))));
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "hot"), 2 * kRuns);
}

// Drives the reset job with the fixture's hand-moved clock, then follows the job through stop,
// restart and removal.
TEST_F(MetricActions, EventCounterResetJobRunsOnTheSchedule) {
  auto a = Make(kKindCountEvents,
                R"({"id":"alarms","metricName":"hot","resetConfig":{"frequencyType":1,"unit":1,"duration":10}})");
  ASSERT_NE(a, nullptr);
  // Creating the action registers nothing; the job exists from Start on.
  ASSERT_TRUE(a->Start());
  EXPECT_EQ(scheduler::JobCount(), 1u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Run(*a, *Firing("a", base::Value(true))));
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "hot"), 3);

  // Up to the next ten-second boundary and beyond: the job writes 0.
  for (int i = 0; i < 11; ++i) {
    // The clock may move only once the scheduler is waiting on it; an earlier advance could pass
    // before the wait begins and no tick would follow.
    ASSERT_TRUE(clock_.AwaitWaiters(1, base::Duration::Seconds(5)));
    // Read before the advance, so the loop can wait for exactly this second's tick. Moving second
    // by second keeps ticks from being merged or missed.
    const uint64_t ticks = scheduler::TickCount();
    clock_.Advance(base::Duration::Seconds(1));
    ASSERT_TRUE(Eventually([&] { return scheduler::TickCount() == ticks + 1; }));
  }
  // Polled, because a counted tick does not by itself tell that the job's write has reached the
  // cache.
  ASSERT_TRUE(Eventually([&] { return ReadCount(writer_.get(), "alarms", "hot") == 0; }));
  // The count is read back from the cache, so the first firing after the job's zero makes 1, not
  // 4.
  ASSERT_TRUE(Run(*a, *Firing("a", base::Value(true))));
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "hot"), 1);

  // Start again (a rule update) keeps one job; Stop removes it.
  ASSERT_TRUE(a->Stop());
  // Stop comes before the new Start, and the job count of 1 shows that the first job did not stay
  // behind.
  ASSERT_TRUE(a->Start());
  EXPECT_EQ(scheduler::JobCount(), 1u);
  ASSERT_TRUE(a->Stop());
  EXPECT_EQ(scheduler::JobCount(), 0u);

  // Reset zeroes the metric; Delete removes it.
  ASSERT_TRUE(a->Reset());
  EXPECT_EQ(ReadCount(writer_.get(), "alarms", "hot"), 0);
  // ReadCount also answers 0 for a missing metric, so this line is what tells a reset metric from
  // a deleted one.
  ASSERT_TRUE(Cached("/alarms/hot"));
  ASSERT_TRUE(a->Delete());
  EXPECT_FALSE(Cached("/alarms/hot"));
}

TEST_F(MetricActions, RefusedResetScheduleStartsNothingAndStopReturns) {
  // Creation succeeds: Init only asks for a reset config to be present, and whether the schedule
  // is usable is decided when the job is registered.
  auto a = Make(kKindCountEvents, R"({"id":"n","metricName":"m","resetConfig":{"frequencyType":9}})");
  ASSERT_NE(a, nullptr);
  auto st = a->Start();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Error scheduling reset counter");
  EXPECT_EQ(scheduler::JobCount(), 0u);
  // Stopping without a job is no error, so a caller can stop an action whose Start failed.
  EXPECT_TRUE(a->Stop());

  // Through the store: the action is refused and not kept.
  auto id = store->AddAction("counter", kKindCountEvents, R"({"id":"n","metricName":"m","resetConfig":{}})", false, "");
  // An empty config object passes Init in the same way, so the text the store reports is the one
  // from starting the action.
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "Error scheduling reset counter");
  EXPECT_FALSE(store->GetActionWithName("counter"));
}

TEST_F(MetricActions, ActionOutputTable) {
  MsgChan commands(1), reports(1);
  // Owners are told apart by address, so it does not matter that both hold 0.
  const int engine = 0, other = 0;  // owners
  PublishUses({.notifications = &commands, .reports = &reports}, &engine);
  EXPECT_EQ(GetActionOutput(2).id, 2);
  EXPECT_EQ(GetActionOutput(2).OutCh, &commands);
  EXPECT_EQ(GetActionOutput(3).OutCh, &reports);
  // Entries without a published queue, and numbers not in use, give a null queue instead of
  // failing; senders must check for it.
  EXPECT_EQ(GetActionOutput(1).OutCh, nullptr);
  EXPECT_EQ(GetActionOutput(9).OutCh, nullptr);
  WithdrawUses(&other);  // what another owner published is not taken away
  EXPECT_EQ(GetActionOutput(2).OutCh, &commands);
  WithdrawUses(&engine);
  EXPECT_EQ(GetActionOutput(2).OutCh, nullptr);
}

// Keys are matched without regard to case ("Data" binds to "data", "PROPERTY" to "property"), and
// the paths keep the order of the list: "/b/x" stays ahead of "/a/y".
TEST(ActionFrame, DataSourcesBecomePathsInOrder) {
  std::vector<DataSource> data;
  ASSERT_TRUE(DecodeOptions(R"({"Data":[{"source":"b","PROPERTY":"x"},{"source":"a","property":"y"}]})",
                            [&](platform::json::Binder& b) { BindDataSources(b, "data", &data); }));
  EXPECT_EQ(MetricPaths(data), (std::vector<std::string>{"/b/x", "/a/y"}));
  // A wrongly typed value fails the decoding, but what could be decoded is filled.
  std::string name;
  int64_t n = 0;
  // "n" holds text where an integer is bound, so the call as a whole fails; "name" must
  // nevertheless be filled, which Notification::Init builds on.
  auto st = DecodeOptions(R"({"name":"kept","n":"text"})", [&](platform::json::Binder& b) {
    b.Field("name", &name).Field("n", &n);
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(name, "kept");
}

// The engine side of a data result: with the input queue full, Run returns; once the queue drains the
// message arrives, already cached, and the engine does not cache it again.
class HandOffTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    if (HasFatalFailure()) return;
    // The engine writes into the counting writer too.
    engine->Close();
    EngineOptions o = Options();
    // Actions and engine share one writer, so a second caching of the same result by the engine
    // would raise Count().
    o.uses.cache = writer_.get();
    engine = Engine::New(store, queues, o);
  }
  // The hand-off stops first, since it sends into the engine's input queue. The writer goes last,
  // because engine and actions hold only its raw pointer.
  void TearDown() override {
    StopHandOff(queues, this);
    EngineFixture::TearDown();
    writer_.reset();
  }
  void AddKinds() override {
    EngineFixture::AddKinds();
    cache_ = std::make_shared<datacache::DataCache>(nullptr);
    writer_ = std::make_unique<CountingWriter>(cache_.get());
    deps.cache = writer_.get();
    // Has to follow the base AddKinds, whose registration for that number it replaces.
    UseKinds(Kinds());  // set-metric takes the counting kind's number
  }
  std::shared_ptr<datacache::DataCache> cache_;
  std::unique_ptr<CountingWriter> writer_;
};

TEST_F(HandOffTest, RunNeverWaitsOnAFullInputQueue) {
  // Fills the queue to its last place, before the hand-off starts, so the first result cannot be
  // delivered until a filler is taken out.
  for (size_t i = 0; i < kInputQueueSize; ++i) ASSERT_TRUE(in.TrySend(Reading("filler", {{"x", base::Value(1)}})));
  StartHandOff(queues, in, this);

  ActionCacheEntry entry;
  auto a = NewAction(kinds, deps, kKindSetMetric, R"({"nodeID":"out","metricName":"v","datatype":"number","rhs":"5"})", entry);
  ASSERT_TRUE(a);
  dcParameters params(writer_.get());
  params.SetContext(kKeyTargetID, base::Value("x"));
  ASSERT_TRUE((*a)->Run("rule", entry, params));  // returns although the queue is full

  // Cached before it is evaluated.
  EXPECT_EQ(writer_->Count(), 1u);
  // The value can be read although the message is still waiting and no rule has seen it.
  ASSERT_TRUE(cache_->Get("/out/v"));

  // The fillers come out first; each one taken makes room, and the result arrives behind them all.
  for (size_t i = 0; i < kInputQueueSize; ++i) {
    auto filler = in.ReceiveFor(base::Duration::Seconds(5));
    ASSERT_TRUE(filler);
    EXPECT_EQ((*filler)->GetCtxString(msg::kCtxDeviceID, ""), "filler");
    msg::PutMsg(std::move(*filler));
  }
  auto m = in.ReceiveFor(base::Duration::Seconds(5));
  ASSERT_TRUE(m);
  EXPECT_EQ((*m)->GetCtxString(msg::kCtxDeviceID, ""), "out");
  // The test received the message itself, so it passes it to the engine by hand.
  engine->processDataMsg(std::move(*m));  // evaluated and pooled, not cached a second time
  EXPECT_EQ(writer_->Count(), 1u);
}

TEST_F(HandOffTest, AFullHandOffQueueDropsTheMessageAndPoolsIt) {
  rlog::testing::ErrorLines errors;
  // With nobody draining it, the queue accepts messages up to its capacity and the test can fill
  // it exactly.
  StopHandOff(queues, this);
  for (size_t i = 0; i < kHandOffCapacity; ++i) HandOffData(&queues, Reading("queued", {}));
  EXPECT_EQ(HandOffPending(queues), kHandOffCapacity);

  // Results of a rule's set-metric action that find the queue full: cached all the same, every one
  // counted, the first in the error list with the rule's name.
  const std::string rule = MustAddTrigger(Trigger("boiler guard", "[/d1/temp] > 10"));
  ActionCacheEntry entry;
  auto a = NewAction(kinds, deps, kKindSetMetric, R"({"nodeID":"out","metricName":"v","datatype":"number","rhs":"5"})", entry);
  ASSERT_TRUE(a);
  dcParameters params(writer_.get());
  params.SetContext(kKeyTargetID, base::Value("x"));
  // Both runs succeed although their messages are dropped: a full queue does not make the action
  // fail.
  ASSERT_TRUE((*a)->Run(rule, entry, params));
  ASSERT_TRUE((*a)->Run(rule, entry, params));
  EXPECT_TRUE(cache_->Get("/out/v"));
  // The statistic counts both drops, while the line in the error list appears once.
  EXPECT_EQ(errors.Stat("ErrRulesEngineDataProcessing"), 2u);
  EXPECT_EQ(errors.Count("Error:Dropping data result v of out computed by rule boiler guard: the rules engine's "
                         "hand-off queue is full"),
            1u);

  // A message handed over as it is goes the same way, and back to the pool.
  msg::MsgPtr dropped = Reading("dropped", {});
  // Measured after `dropped` was taken, so its return shows as exactly one more idle message.
  const size_t idle = msg::PoolIdle();
  HandOffData(&queues, std::move(dropped));
  EXPECT_EQ(HandOffPending(queues), kHandOffCapacity);
  EXPECT_EQ(msg::PoolIdle(), idle + 1);
  EXPECT_EQ(errors.Stat("ErrRulesEngineDataProcessing"), 3u);

  // A restarted hand-off drains what waited.
  MsgChan big(kHandOffCapacity + 1);
  // One place larger than the hand-off queue, so delivery never has to wait and a message too many
  // would have room to show.
  StartHandOff(queues, big, this);
  ASSERT_TRUE(Eventually([&] { return big.Len() == kHandOffCapacity; }));
  // `big` is a local of this test, so the hand-off must have let go of it before the scope ends.
  StopHandOff(queues, this);
  while (big.TryReceive()) {
  }
}

}  // namespace
}  // namespace vaxo::rulesengine::testing
