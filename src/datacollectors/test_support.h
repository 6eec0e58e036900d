// Test support of the collector manager: a fake collector type whose Start, Stop and UpdateConfig fail
// on demand, and a fixture with a fresh database, settings store and manager.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "configs/configs.h"
#include "datacollectors/manager.h"
#include "db/db.h"
#include "memlogger/memlogger.h"
#include "platform/json/bind.h"
#include "platform/json/path.h"
#include "platform/json/writer.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::testing {

using platform::testing::Eventually;

// What the fakes do; set by a test, read by every fake object.
struct FakeControl {
  // Guards the three error texts; the counters and hold_start are atomic and are also used without
  // it.
  std::mutex mu;
  std::string start_error;   // Start fails with this text when not empty
  std::string stop_error;    // Stop fails likewise
  std::string update_error;  // UpdateConfig fails likewise (not the invalid-configuration error)
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> hold_start{false};  // Start waits (up to 10 s) while set

  // The control object outlives a single test, so SetUp calls this to keep one test's errors,
  // counts or hold from reaching the next.
  void Reset() {
    std::lock_guard lock(mu);
    start_error.clear();
    stop_error.clear();
    update_error.clear();
    starts = 0;
    stops = 0;
    hold_start = false;
  }
  // The member pointer picks the text, as in Get(&FakeControl::stop_error). The copy is made under
  // the lock, so a test may call Set while a collector reads on another thread.
  std::string Get(std::string FakeControl::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
  void Set(std::string FakeControl::*field, std::string value) {
    std::lock_guard lock(mu);
    this->*field = std::move(value);
  }
};

// One object for the whole test program, made at first use. An error set here therefore hits fakes
// of every type number, not just one collector.
inline FakeControl& Control() {
  static FakeControl c;
  return c;
}

// A collector whose controller holds its options as raw JSON.
class FakeCollector final : public CollectorBase {
 public:
  base::Status UpdateConfig(const std::string& id, const std::string& json) override {
    // The forced error returns before the base class is called, so the base update does not run at
    // all.
    if (auto e = Control().Get(&FakeControl::update_error); !e.empty()) return base::Fail(e);
    return CollectorBase::UpdateConfig(id, json);
  }
  void Emit(std::string_view msg, std::string_view err) { Debug(msg, err); }

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<FakeCollector>(); }
  void ResetController() override { options_ = "{}"; }
  base::Status StartController() override {
    // The outcome of the wait is not examined: once it ends, the start goes on to the error check
    // even if hold_start is still set.
    Eventually([] { return !Control().hold_start; });
    if (auto e = Control().Get(&FakeControl::start_error); !e.empty()) return base::Fail(e);
    // Counts successful starts only, since a forced failure has already returned; StopController
    // counts in the same way.
    ++Control().starts;
    return base::Ok();
  }
  base::Status StopController() override {
    if (auto e = Control().Get(&FakeControl::stop_error); !e.empty()) return base::Fail(e);
    ++Control().stops;
    return base::Ok();
  }
  void BindController(platform::json::Binder& b) override {
    b.Field("dcName", &dc_name_);
    // The options are kept as unparsed text and written back the same way by WriteController, so
    // options_ has to be valid JSON at all times. That is why its empty state is "{}" and not an
    // empty string.
    b.Raw("options", &options_);
  }
  void WriteController(platform::json::Writer& w) const override {
    w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).MemberRaw("options", options_).EndObject();
  }

 private:
  std::string options_ = "{}";
};

inline CollectorMaker FakeMaker() {
  return [](const CollectorDeps&) { return std::make_shared<FakeCollector>(); };
}

inline const Error kOneBroker =
    Error::Sentinel("Error adding datacollector - Only one instance of MQTT Broker is supported.");
inline const Error kOneBridge =
    Error::Sentinel("Error adding datacollector - Only one instance of Qualcomm Arduino Bridge is supported.");
// These arrays have static lifetime because a description's secret_paths is a span, which refers
// to them without owning them.
inline constexpr std::string_view kKeyPath[] = {"controller.options.key"};
inline constexpr std::string_view kPasswordPath[] = {"controller.options.password"};

// The types the fake serves, with the facts of the server's types of the same numbers (the listeners'
// addresses simplified).
inline TypeList FakeTypes() {
  auto hostPort = [](std::string scheme) {
    return [scheme](const base::ValueMap& o) {
      return scheme + OptionText(o, "addr") + ":" + OptionText(o, "port");
    };
  };
  return TypeList{
      Reserved(3, "modbus"),
      {.number = 4, .name = "dataAPI", .display_name = "HTTP Listener", .make = FakeMaker(),
       .settings_listener = true, .secret_paths = kKeyPath, .listener_address = hostPort("http://")},
      {.number = 6, .name = "tcpCSV", .display_name = "TCP CSV", .make = FakeMaker(),
       .listener_address = hostPort("")},
      {.number = 8, .name = "mqttBroker", .display_name = "MQTT Broker", .make = FakeMaker(), .one_instance = kOneBroker,
       .secret_paths = kPasswordPath, .listener_address = hostPort("mqtt://"),
       .upgrade_from_196 = [](const std::string& config) -> std::optional<std::string> {
         // Sets the one option in the stored text and leaves the choice to the result: if the path
         // cannot be set, nullopt keeps the configuration as it was.
         auto changed = platform::json::SetPathInText(config, "controller.options.isHost", base::Value(true));
         return changed ? std::optional<std::string>(*changed) : std::nullopt;
       }},
      {.number = 12, .name = "serial", .display_name = "Serial", .make = FakeMaker()},
      {.number = 13, .name = "mqttclient", .display_name = "MQTT Client", .make = FakeMaker(), .stored_disabled = true,
       .secret_paths = kPasswordPath},
      {.number = 16, .name = "arduinounoq", .display_name = "Qualcomm Arduino Bridge (Preview)",
       .listed_for_product = "TR-VAXOONE-UNOQ", .make = FakeMaker(), .one_instance = kOneBridge, .slow_start = true,
       .product_default = ProductDefault{
           .product_code = "TR-VAXOONE-UNOQ", .name = "Qualcomm Arduino Bridge",
           .config = R"({"controller":{"options":{"devID":"UNO-Q","socketPath":"/var/run/arduino-router.sock"}}})",
           .what = "Qualcomm Arduino Bridge listener"}},
  };
}

class ManagerTest : public ::testing::Test {
 protected:
  // The controls are reset before the manager is made, because MakeManager already initializes it
  // and could otherwise meet an earlier test's settings. A failed ASSERT leaves SetUp early with
  // mgr_ still null.
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    ASSERT_TRUE(configs::Initialize(true));
    Control().Reset();
    memlogger::Reset(dir_);
    mgr_ = MakeManager();
  }
  void TearDown() override {
    // The null check covers a SetUp that failed early, as GoogleTest still runs TearDown then. The
    // manager stops before the database closes, so its stop still finds the store open.
    if (mgr_) mgr_->Stop();
    db::Close();
  }

  // A test can call this again for a second manager, for example with another product code;
  // TearDown stops only the one in mgr_, so the test must stop the others itself.
  std::shared_ptr<DataCollectors> MakeManager(std::string product = "TR-TEST") {
    ManagerOptions o;
    o.app_dir = dir_;
    o.product_code = std::move(product);
    o.running_version = "4.0.1";
    // Reads recorded_ at each call, so a test may change it after the manager exists; types_ is
    // copied on the next line and must be changed beforehand. The captured this means the manager
    // must not call it after the fixture is gone.
    o.recorded_version = [this] { return recorded_; };
    o.types = types_;
    auto m = std::make_shared<DataCollectors>(o);
    EXPECT_TRUE(m->Initialize(false));
    return m;
  }

  platform::kvdb::Node Node() { return *db::Handle()->From(kStoreNode, platform::kvdb::Codec::MsgPack); }
  DataCollectorRec Stored(const std::string& id) {
    auto r = Node().Get<DataCollectorRec>(id);
    // A missing record marks the test as failed but does not end it; the caller goes on with a
    // default record.
    EXPECT_TRUE(r) << id;
    return r ? *r : DataCollectorRec{};
  }

  // Order matters here: dir_ is initialized from tmp_, and members are destroyed in reverse, so
  // mgr_ releases its manager before recorded_ and the folder go.
  platform::testing::TempDir tmp_{"datacollectors"};
  std::string dir_ = tmp_.Path();
  std::string recorded_ = "4.0.1";
  TypeList types_ = FakeTypes();
  std::shared_ptr<DataCollectors> mgr_;
};

}  // namespace vaxo::datacollectors::testing
