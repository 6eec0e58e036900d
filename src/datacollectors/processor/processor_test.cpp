#include "datacollectors/processor/processor.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "platform/chan/clock.h"
#include "platform/kvdb/kvdb.h"
#include "platform/testing/tempdir.h"
#include "platform/text/value.h"

namespace vaxo::datacollectors::processor {
namespace {

namespace base = platform::base;
namespace chan = platform::chan;
using base::Value;
using base::ValueList;

// A registry of the test's own, on its own database file and a fake clock, and the normaliser over it.
// The fixture's members of the normaliser's and the publisher's names call them on those.
class ProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = platform::kvdb::DB::Open(dir_ + "/test.dat");
    ASSERT_TRUE(opened);
    db_ = *opened;
    flags::Get().AppDir = dir_;
    clock_ = std::make_shared<chan::FakeClock>();
    Restart();
  }
  void TearDown() override {
    normaliser_.reset();
    registry_.reset();
    (void)db_->Close();
  }

  // The registry made anew on the same database, as at a restart of the server.
  void Restart() {
    normaliser_.reset();
    registry_.reset();
    registry_ = std::make_unique<devicemgr::Registry>();
    ASSERT_TRUE(registry_->Open({.db = db_, .clock = clock_}));
    normaliser_ = std::make_unique<Normaliser>(*registry_);
  }

  void AddDevice(const std::string& body) {
    auto r = devicemgr::HandleAddDevice(*registry_, body);
    ASSERT_EQ(r.status, 201) << r.body;
  }

  Status Process(msg::Msg* m) { return normaliser_->Process(m); }
  Status ProcessMetrics(std::string_view device, msg::ValueTable& data) {
    return normaliser_->ProcessMetrics(device, data);
  }
  // A publisher onto `queue` (not owned; may be null).
  Publisher On(MsgChan* queue) { return Publisher(*normaliser_, std::shared_ptr<MsgChan>(std::shared_ptr<MsgChan>(), queue)); }
  Result<std::optional<msg::ValueTable>> PublishNormalized(MsgChan* queue, msg::MsgPtr m, bool copy) {
    return On(queue).PublishNormalized(std::move(m), copy);
  }
  Status TryPublishNormalized(MsgChan* queue, msg::MsgPtr m, msg::MsgPtr* held) {
    return On(queue).TryPublishNormalized(std::move(m), held);
  }
  Status SendNormalizedWithin(MsgChan* queue, msg::MsgPtr m, base::Duration wait) {
    return On(queue).SendNormalizedWithin(std::move(m), wait);
  }
  Status PublishAllNormalizedWithin(MsgChan* queue, std::vector<msg::MsgPtr>& msgs, base::Duration wait,
                                    const std::function<void(const base::Error&)>& refused) {
    return On(queue).PublishAllNormalizedWithin(msgs, wait, refused);
  }

  // A data message for `device` with `data`; owned by the test.
  static msg::MsgPtr Message(Value device, msg::ValueTable data) {
    msg::MsgPtr m = msg::GetMsg();
    m->Opcode = msg::kOpData;
    if (!device.IsNull()) m->SetCtx(msg::kCtxDeviceID, device);
    m->DataMap = std::move(data);
    return m;
  }

  std::string LastError(const std::string& device) {
    auto rec = registry_->GetDevice(device);
    return rec ? rec->GetLastError() : "<no device>";
  }

  platform::testing::TempDir tmp_{"processor_test"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<platform::kvdb::DB> db_;
  std::shared_ptr<chan::FakeClock> clock_;
  std::unique_ptr<devicemgr::Registry> registry_;
  std::unique_ptr<Normaliser> normaliser_;
};

// One metric "x" of the registered device "dev" with the given settings, one value in, and what the
// table holds afterwards: the value under `key`, or nothing at all and `error` as the last error.
TEST_F(ProcessorTest, MetricSettings) {
  struct Case {
    const char* name;
    const char* settings;
    Value in;
    const char* key;  // where the result lands; nullptr when the metric is dropped
    Value want;
    const char* error;
  };
  const Case cases[] = {
      {"alias moves the value", R"({"alias":"t"})", 21.5, "t", 21.5, ""},
      {"number from text", R"({"type":"number"})", "21.5", "x", 21.5, ""},
      {"number from true", R"({"type":"number"})", true, "x", 1.0, ""},
      {"number from nil", R"({"type":"number"})", Value(), "x", 0.0, ""},
      {"number from integer", R"({"type":"number"})", int64_t{7}, "x", 7.0, ""},
      {"number refuses other text", R"({"type":"number"})", "n/a", nullptr, Value(),
       "Type enforcement failed for dev/x: expected number, got string (n/a)"},
      {"string from float", R"({"type":"string"})", 3.0, "x", "3", ""},
      {"string from a list", R"({"type":"string"})", ValueList{1, 2}, "x", "", ""},
      {"bool from word", R"({"type":"bool"})", "T", "x", true, ""},
      {"bool from number", R"({"type":"bool"})", int64_t{2}, "x", true, ""},
      {"bool refuses other words", R"({"type":"bool"})", "yes", nullptr, Value(),
       "Type enforcement failed for dev/x: expected bool, got string (yes)"},
      {"latlon keeps a pair", R"({"type":"latlon"})", ValueList{52.5, 13.4}, "x", ValueList{52.5, 13.4}, ""},
      {"latlon refuses three", R"({"type":"latlon"})", ValueList{1, 2, 3}, nullptr, Value(),
       "Type enforcement failed for dev/x: expected latlon, got []interface {} ([1 2 3])"},
      {"latlon refuses text", R"({"type":"latlon"})", "1,2", nullptr, Value(),
       "Type enforcement failed for dev/x: expected latlon, got string (1,2)"},
      {"expression sees the value as it arrived", R"({"type":"number","expression":"value == '4'"})", "4", "x",
       1.0, ""},
      {"comparison stores 1", R"({"expression":"value > 20"})", int64_t{25}, "x", 1.0, ""},
      {"undefined name stores 0", R"({"expression":"nosuch"})", int64_t{5}, "x", 0.0, ""},
      {"text result stored as it is", R"({"expression":"'v' + value"})", "1", "x", "v1", ""},
      {"alias name is bound", R"({"alias":"t","expression":"t * 2"})", int64_t{3}, "t", 6.0, ""},
      {"alias then type converts the moved value", R"({"alias":"t","type":"number"})", "2.5", "t", 2.5, ""},
      {"alias then a refused type drops the moved value", R"({"alias":"t","type":"number"})", "n/a", nullptr,
       Value(), "Type enforcement failed for dev/x: expected number, got string (n/a)"},
      {"aliased expression sees the value as it arrived", R"({"alias":"t","type":"number","expression":"value == '4'"})",
       "4", "t", 1.0, ""},
      {"infinite result", R"({"expression":"value / 0"})", int64_t{1}, nullptr, Value(),
       "Expression error for dev/x: value is infinity"},
      {"evaluation error", R"({"expression":"value % 0"})", int64_t{5}, nullptr, Value(),
       "Expression error for dev/x: integer divide by zero"},
      {"precision cuts a float", R"({"type":"number","setPrecision":true,"precision":2})", 21.4567, "x", 21.45, ""},
      {"precision cuts toward zero", R"({"type":"number","setPrecision":true,"precision":2})", -1.239, "x", -1.23,
       ""},
      {"precision cuts a converted text", R"({"type":"number","setPrecision":true,"precision":2})", "21.4567", "x",
       21.45, ""},
      {"precision cuts an expression result", R"({"type":"number","expression":"value * 2","setPrecision":true,"precision":1})",
       1.26, "x", 2.5, ""},
      {"precision needs the number type", R"({"setPrecision":true,"precision":1})", 1.26, "x", 1.26, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second metric keeps the message from losing every entry.
    AddDevice(std::string(R"({"deviceId":"dev","isEnabled":true,"metrics":{"keep":{},"x":)") + c.settings + "}}");
    msg::MsgPtr m = Message("dev", {{"x", c.in}, {"keep", 1}});
    auto st = Process(m.get());
    ASSERT_TRUE(st) << st.error().Text();
    EXPECT_FALSE(m->DataMap.contains("x") && (c.key == nullptr || std::string(c.key) != "x"));
    if (c.key != nullptr) {
      ASSERT_TRUE(m->DataMap.contains(c.key));
      EXPECT_EQ(m->DataMap[c.key], c.want) << platform::text::FormatValue(m->DataMap[c.key]);
    } else {
      EXPECT_EQ(m->DataMap.size(), 1u);
    }
    EXPECT_EQ(LastError("dev"), c.error);
    msg::PutMsg(std::move(m));
    devicemgr::HandleDeleteDevice(*registry_, "dev");
  }
}

TEST_F(ProcessorTest, RefusesMessagesWithoutTextDeviceID) {
  for (Value id : {Value(), Value(int64_t{7}), Value("")}) {
    msg::MsgPtr m = Message(id, {{"t", 1.0}});
    auto st = Process(m.get());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "processor: missing DeviceID in message");
    msg::PutMsg(std::move(m));
  }
  EXPECT_EQ(devicemgr::HandleListDevices(*registry_).body, "[]");
}

TEST_F(ProcessorTest, FirstMessageRegistersAndDiscovers) {
  msg::MsgPtr m = Message("AA:01", {{"temp.1", 21.5}, {"on", true}, {"label", "x"}, {"count", uint64_t{3}}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->CtxMap["DeviceID"], Value("AA_01"));
  // Discovered metrics get derived aliases, so temp.1 travels on as temp_1.
  EXPECT_EQ(m->DataMap, (msg::ValueTable{{"temp_1", 21.5}, {"on", true}, {"label", "x"}, {"count", 3.0}}));
  msg::PutMsg(std::move(m));

  auto rec = registry_->GetDevice("AA:01");
  ASSERT_NE(rec, nullptr);
  EXPECT_TRUE(rec->IsEnabled);
  EXPECT_FALSE(rec->IsRegistered);
  EXPECT_EQ(rec->Alias, "AA_01");
  EXPECT_EQ(rec->Metrics.at("temp.1").Type, "number");
  EXPECT_EQ(rec->Metrics.at("temp.1").Alias, "temp_1");
  EXPECT_EQ(rec->Metrics.at("on").Type, "bool");
  EXPECT_EQ(rec->Metrics.at("label").Type, "string");
  EXPECT_EQ(rec->Metrics.at("count").Type, "number");
  EXPECT_EQ(rec->GetLastSeen(), clock_->Now().UnixSec());

  m = Message("ab-1_X", {{"v", 1.0}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->CtxMap["DeviceID"], Value("ab-1_X"));
  msg::PutMsg(std::move(m));
}

// Messages of one device are normalised on several threads at once, while some of them teach the device
// new metrics: every value comes out converted and every metric is learnt once.
TEST_F(ProcessorTest, OneDeviceOnSeveralThreads) {
  constexpr int kThreads = 4, kMessages = 300, kMetrics = 40;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kMessages; ++i) {
        const std::string name = "m" + std::to_string((i * 7 + t) % kMetrics);
        msg::MsgPtr m = Message("shared", {{name, uint64_t{5}}, {"on", true}});
        if (!Process(m.get()) || m->DataMap != msg::ValueTable{{name, 5.0}, {"on", true}}) ++wrong;
        msg::PutMsg(std::move(m));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  auto rec = registry_->GetDevice("shared");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Metrics.size(), size_t{kMetrics + 1});
  EXPECT_EQ(LastError("shared"), "");
}

TEST_F(ProcessorTest, DisabledDeviceIsRefusedButSeen) {
  AddDevice(R"({"deviceId":"boiler","metrics":{"t":{}}})");  // no isEnabled: disabled
  msg::MsgPtr m = Message("boiler", {{"t", 1.0}});
  auto st = Process(m.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Device boiler is disabled");
  EXPECT_EQ(LastError("boiler"), "Device boiler is disabled");
  EXPECT_EQ(registry_->GetDevice("boiler")->GetLastSeen(), clock_->Now().UnixSec());
  msg::PutMsg(std::move(m));
}

TEST_F(ProcessorTest, RegisteredDeviceDropsUnknownMetrics) {
  AddDevice(R"({"deviceId":"r1","isEnabled":true,"metrics":{"t":{}}})");
  msg::MsgPtr m = Message("r1", {{"t", 1.0}, {"junk", 2.0}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->DataMap, (msg::ValueTable{{"t", 1.0}}));
  EXPECT_EQ(LastError("r1"), "");
  msg::PutMsg(std::move(m));

  m = Message("r1", {{"junk", 2.0}});
  auto st = Process(m.get());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "All metrics dropped for device r1");
  EXPECT_EQ(LastError("r1"), "All metrics dropped for device r1");
  EXPECT_FALSE(registry_->GetDevice("r1")->Metrics.contains("junk"));
  msg::PutMsg(std::move(m));

  // The next clean message clears the last error.
  m = Message("r1", {{"t", 3.0}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(LastError("r1"), "");
  msg::PutMsg(std::move(m));
}

TEST_F(ProcessorTest, AllDroppedKeepsTheSpecificError) {
  AddDevice(R"({"deviceId":"d","isEnabled":true,"metrics":{"a":{"type":"number"},"b":{}}})");
  msg::MsgPtr m = Message("d", {{"a", "bad"}});
  ASSERT_FALSE(Process(m.get()));  // the only entry went: refused, but the specific reason is kept
  EXPECT_EQ(LastError("d"), "Type enforcement failed for d/a: expected number, got string (bad)");
  msg::PutMsg(std::move(m));
}

TEST_F(ProcessorTest, TimedoutEntryOnDevicesWithATimeout) {
  AddDevice(R"({"deviceId":"w","isEnabled":true,"timeout":60,"metrics":{"t":{}}})");
  msg::MsgPtr m = Message("w", {{"t", 1.0}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->DataMap, (msg::ValueTable{{"t", 1.0}, {"Timedout", false}}));
  msg::PutMsg(std::move(m));
  auto rec = registry_->GetDevice("w");
  EXPECT_EQ(rec->Metrics.at("Timedout").Type, "bool");
  // It is stored with the record, so it survives a restart.
  Restart();
  EXPECT_TRUE(registry_->GetDevice("w")->Metrics.contains("Timedout"));

  m = Message("w", {{"Timedout", true}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->DataMap, (msg::ValueTable{{"Timedout", true}}));
  msg::PutMsg(std::move(m));
}

TEST_F(ProcessorTest, ActivityOfTheDevice) {
  AddDevice(R"({"deviceId":"w","alias":"wx","isEnabled":true,"timeout":60,"metrics":{"t":{}}})");
  auto rec = registry_->GetDevice("w");

  // A message that names the device by its alias is activity too.
  msg::MsgPtr m = Message("wx", {{"t", 1.0}});
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->CtxMap["DeviceID"], Value("wx"));
  EXPECT_EQ(rec->GetLastSeen(), clock_->Now().UnixSec());
  msg::PutMsg(std::move(m));

  // The registry's own time-out report tells of silence: it does not move last-seen.
  clock_->Advance(base::Duration::Seconds(70));
  m = Message("w", {{"Timedout", true}});
  m->SrcID = msg::kSrcRuleAction;
  ASSERT_TRUE(Process(m.get()));
  EXPECT_EQ(m->CtxMap["DeviceID"], Value("wx"));
  EXPECT_EQ(rec->GetLastSeen(), clock_->Now().UnixSec() - 70);
  msg::PutMsg(std::move(m));
}

TEST_F(ProcessorTest, ProcessMetricsAppliesSettingsOnly) {
  AddDevice(R"({"deviceId":"p","alias":"pump","metrics":{"rpm":{"alias":"speed","type":"number"}}})");
  msg::ValueTable data{{"rpm", "1200"}};
  // By alias, and although the device is disabled.
  ASSERT_TRUE(ProcessMetrics("pump", data));
  EXPECT_EQ(data, (msg::ValueTable{{"speed", 1200.0}}));
  EXPECT_EQ(registry_->GetDevice("p")->GetLastSeen(), 0);

  // Results added to a message, not a message: losing them all to the registered device's declared
  // metrics is no error, and the device's last error is left as it was.
  msg::ValueTable undeclared{{"rpm_avg", 1.0}};
  ASSERT_TRUE(ProcessMetrics("pump", undeclared));
  EXPECT_TRUE(undeclared.empty());
  EXPECT_EQ(LastError("p"), "");

  msg::ValueTable other{{"rpm", 1.0}};
  auto st = ProcessMetrics("nobody", other);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "processor: device nobody not found for metric processing");
  EXPECT_EQ(other, (msg::ValueTable{{"rpm", 1.0}}));
}

TEST_F(ProcessorTest, PublishNormalized) {
  platform::chan::Chan<msg::MsgPtr> queue(1);
  msg::PutMsg(msg::GetMsg());  // at least one idle message, so a return shows in the count
  const size_t idle = msg::PoolIdle();
  auto fresh = [] { return Message("s1", {{"t", 2.0}}); };

  // Every failure hands the message back to the pool: none is lost, none is left to the caller.
  auto none = PublishNormalized(nullptr, fresh(), false);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(), "processor: channel is nil");
  EXPECT_EQ(msg::PoolIdle(), idle);

  msg::MsgPtr m = fresh();
  const msg::Msg* sent = m.get();
  auto copy = PublishNormalized(&queue, std::move(m), true);
  ASSERT_TRUE(copy) << copy.error().Text();
  ASSERT_TRUE(copy->has_value());
  EXPECT_EQ(**copy, (msg::ValueTable{{"t", 2.0}}));
  auto got = queue.TryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), sent);
  got.reset();

  // A refused message is not sent.
  m = fresh();
  m->CtxMap.clear();
  EXPECT_FALSE(PublishNormalized(&queue, std::move(m), false));
  EXPECT_EQ(queue.Len(), 0u);
  EXPECT_EQ(msg::PoolIdle(), idle);

  queue.Close();
  auto closed = PublishNormalized(&queue, fresh(), false);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "processor: channel is closed");
  EXPECT_EQ(msg::PoolIdle(), idle);
}

// A producer that must not wait: a full queue hands the normalised message back, and it is later sent
// as it is, its settings not applied a second time.
TEST_F(ProcessorTest, TryPublishHandsBackTheNormalisedMessage) {
  AddDevice(R"({"deviceId":"dev","isEnabled":true,"metrics":{"x":{"expression":"value * 2"}}})");
  chan::Chan<msg::MsgPtr> queue(1);
  msg::MsgPtr held;
  ASSERT_TRUE(TryPublishNormalized(&queue, Message("dev", {{"x", 1.0}}), &held));
  EXPECT_EQ(held, nullptr);

  auto full = TryPublishNormalized(&queue, Message("dev", {{"x", 5.0}}), &held);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrQueueFull));
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->DataMap, (msg::ValueTable{{"x", 10.0}}));

  msg::MsgPtr again = held->DeepCopy();
  const size_t idle = msg::PoolIdle();
  auto timed_out = SendNormalizedWithin(&queue, std::move(again), base::Duration::Milliseconds(5));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().Is(ErrQueueFull));
  EXPECT_EQ(msg::PoolIdle(), idle + 1);  // the copy went back to the pool

  EXPECT_EQ(queue.TryReceive().value()->DataMap, (msg::ValueTable{{"x", 2.0}}));
  const msg::Msg* sent = held.get();
  ASSERT_TRUE(SendNormalizedWithin(&queue, std::move(held), base::Duration::Seconds(1)));
  auto got = queue.TryReceive();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->get(), sent);
  EXPECT_EQ((*got)->DataMap, (msg::ValueTable{{"x", 10.0}}));

  queue.Close();
  auto closed = TryPublishNormalized(&queue, Message("dev", {{"x", 1.0}}), &held);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "processor: channel is closed");
  EXPECT_EQ(held, nullptr);
}

// Many messages at once: each is normalised as alone, a refused one is reported and left out, the rest
// keep their order; a queue that stays full ends the run with ErrQueueFull, nothing left to the caller.
TEST_F(ProcessorTest, PublishAllSendsARunInOrder) {
  AddDevice(R"({"deviceId":"dev","isEnabled":true,"metrics":{"x":{"expression":"value * 2"}}})");
  chan::Chan<msg::MsgPtr> queue(3);
  std::vector<msg::MsgPtr> run;
  run.push_back(Message("dev", {{"x", 1.0}}));
  run.push_back(Message(Value(std::string()), {{"x", 2.0}}));  // no device: refused
  run.push_back(Message("dev", {{"x", 3.0}}));
  std::vector<std::string> refused;
  auto report = [&](const base::Error& e) { refused.push_back(e.Text()); };
  ASSERT_TRUE(PublishAllNormalizedWithin(&queue, run, base::Duration::Seconds(1), report));
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(refused, (std::vector<std::string>{"processor: missing DeviceID in message"}));
  EXPECT_EQ(queue.TryReceive().value()->DataMap, (msg::ValueTable{{"x", 2.0}}));
  EXPECT_EQ(queue.TryReceive().value()->DataMap, (msg::ValueTable{{"x", 6.0}}));

  // Room for three: the fourth waits, then the run gives up.
  for (int i = 0; i < 4; ++i) run.push_back(Message("dev", {{"x", double(i)}}));
  auto full = PublishAllNormalizedWithin(&queue, run, base::Duration::Milliseconds(20), report);
  ASSERT_FALSE(full);
  EXPECT_TRUE(full.error().Is(ErrQueueFull));
  EXPECT_TRUE(run.empty());
  EXPECT_EQ(queue.Len(), 3u);

  queue.Close();
  run.push_back(Message("dev", {{"x", 1.0}}));
  auto closed = PublishAllNormalizedWithin(&queue, run, base::Duration::Seconds(1), report);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Text(), "processor: channel is closed");
  EXPECT_EQ(refused.size(), 1u);
}

}  // namespace
}  // namespace vaxo::datacollectors::processor
