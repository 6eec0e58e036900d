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
#include "platform/json/writer.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::testing {

using platform::testing::Eventually;

// What the fakes do; set by a test, read by every fake object.
struct FakeControl {
  std::mutex mu;
  std::string start_error;   // Start fails with this text when not empty
  std::string stop_error;    // Stop fails likewise
  std::string update_error;  // UpdateConfig fails likewise (not the invalid-configuration error)
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::atomic<bool> hold_start{false};  // Start waits (up to 10 s) while set

  void Reset() {
    std::lock_guard lock(mu);
    start_error.clear();
    stop_error.clear();
    update_error.clear();
    starts = 0;
    stops = 0;
    hold_start = false;
  }
  std::string Get(std::string FakeControl::*field) {
    std::lock_guard lock(mu);
    return this->*field;
  }
  void Set(std::string FakeControl::*field, std::string value) {
    std::lock_guard lock(mu);
    this->*field = std::move(value);
  }
};

inline FakeControl& Control() {
  static FakeControl c;
  return c;
}

// A collector whose controller holds its options as raw JSON.
class FakeCollector final : public CollectorBase {
 public:
  base::Status UpdateConfig(const std::string& id, const std::string& json) override {
    if (auto e = Control().Get(&FakeControl::update_error); !e.empty()) return base::Fail(e);
    return CollectorBase::UpdateConfig(id, json);
  }
  void Emit(std::string_view msg, std::string_view err) { Debug(msg, err); }

 protected:
  std::shared_ptr<CollectorBase> NewSame() const override { return std::make_shared<FakeCollector>(); }
  void ResetController() override { options_ = "{}"; }
  base::Status StartController() override {
    Eventually([] { return !Control().hold_start; });
    if (auto e = Control().Get(&FakeControl::start_error); !e.empty()) return base::Fail(e);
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
    b.Raw("options", &options_);
  }
  void WriteController(platform::json::Writer& w) const override {
    w.BeginObject().Member("status", ctrl_status_).Member("dcName", dc_name_).MemberRaw("options", options_).EndObject();
  }

 private:
  std::string options_ = "{}";
};

// The fake serves these types.
inline constexpr int kFakeTypes[] = {4, 6, 8, 12, 13, 16};

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    ASSERT_TRUE(configs::Initialize(true));
    for (int t : kFakeTypes) SetCollectorMaker(t, [] { return std::make_shared<FakeCollector>(); });
    Control().Reset();
    memlogger::Reset(dir_);
    mgr_ = MakeManager();
  }
  void TearDown() override {
    if (mgr_) mgr_->Stop();
    ReplaceDefault(nullptr);
    for (int t : kFakeTypes) SetCollectorMaker(t, nullptr);
    db::Close();
  }

  std::shared_ptr<DataCollectors> MakeManager(std::string product = "TR-TEST") {
    ManagerOptions o;
    o.app_dir = dir_;
    o.product_code = std::move(product);
    o.running_version = "4.0.1";
    o.recorded_version = [this] { return recorded_; };
    auto m = std::make_shared<DataCollectors>(o);
    EXPECT_TRUE(m->Initialize(false));
    return m;
  }

  platform::kvdb::Node Node() { return *db::Handle()->From(kStoreNode, platform::kvdb::Codec::MsgPack); }
  DataCollectorRec Stored(const std::string& id) {
    auto r = Node().Get<DataCollectorRec>(id);
    EXPECT_TRUE(r) << id;
    return r ? *r : DataCollectorRec{};
  }

  platform::testing::TempDir tmp_{"datacollectors"};
  std::string dir_ = tmp_.Path();
  std::string recorded_ = "4.0.1";
  std::shared_ptr<DataCollectors> mgr_;
};

}  // namespace vaxo::datacollectors::testing
