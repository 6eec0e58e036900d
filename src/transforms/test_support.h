// Helpers of this package's tests: an in-memory data cache, a scratch database, messages.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db/db.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "transforms/transforms.h"
#include "types/metric_read_writer.h"

namespace vaxo::transforms::testing {

namespace base = platform::base;

// A data cache that keeps every value written, per "/node/metric", in order.
class FakeCache : public types::MetricReadWriter {
 public:
  base::Result<std::vector<base::ValueMap>> ListMetrics(std::string_view, std::string_view, int64_t,
                                                        const std::vector<std::string>&) override {
    return std::vector<base::ValueMap>{};
  }
  base::Result<types::NodeList> ListNodes(bool) override { return types::NodeList{}; }
  base::Result<metric::Metric> ReadMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(path(node, name));
    if (it == values_.end()) return base::Fail("metric not found");
    metric::Metric m;
    m.SetVal(it->second.back());
    return m;
  }
  base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistory(
      std::string_view, const std::vector<std::string>&, int64_t, int64_t, bool) override {
    return base::Fail("not kept");
  }
  base::Result<rulesengine::reportgen::pkg::types::TimeSeriesData> ReadMetricsHistoryPaginated(
      std::string_view, const std::vector<std::string>&, int64_t, int64_t, int64_t, std::optional<int64_t>,
      bool) override {
    return base::Fail("not kept");
  }
  base::Result<metric::Any> ReadPreviousMetric(std::string_view node, std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = values_.find(path(node, name));
    if (it == values_.end()) return base::Fail("metric not found");
    if (it->second.size() < 2) return metric::Any{};
    return it->second[it->second.size() - 2];
  }
  void WriteData(const msg::Msg& m) override {
    std::lock_guard lock(mu_);
    const std::string node = m.GetCtxString(msg::kCtxDeviceID, "unknown");
    for (const auto& [name, v] : m.DataMap) values_[path(node, name)].push_back(metric::Normalize(metric::Any(v)));
    ++messages_;
  }
  base::Status WriteMetric(std::string_view node, std::string_view name, metric::Any v) override {
    Put(node, name, std::move(v));
    return base::Ok();
  }
  base::Status WriteMetricWithTimestamp(std::string_view node, std::string_view name, metric::Any v,
                                        base::Time) override {
    return WriteMetric(node, name, std::move(v));
  }

  void Put(std::string_view node, std::string_view name, metric::Any v) {
    std::lock_guard lock(mu_);
    values_[path(node, name)].push_back(std::move(v));
  }
  // Every value written under /node/metric.
  std::vector<metric::Any> Values(std::string_view node, std::string_view name) {
    std::lock_guard lock(mu_);
    auto it = values_.find(path(node, name));
    return it == values_.end() ? std::vector<metric::Any>{} : it->second;
  }
  int Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  static std::string path(std::string_view node, std::string_view name) {
    return "/" + std::string(node) + "/" + std::string(name);
  }
  std::mutex mu_;
  std::map<std::string, std::vector<metric::Any>> values_;
  int messages_ = 0;
};

using OwnedMsg = msg::MsgPtr;

// A data message from `device` (no DeviceID when empty) carrying `data`.
inline msg::MsgPtr Reading(const std::string& device, std::initializer_list<std::pair<const std::string, base::Value>> data) {
  msg::MsgPtr m = msg::GetMsg();
  m->Opcode = msg::kOpData;
  m->SrcID = msg::kSrcHTTP;
  m->DstID = msg::kDstDataPath;
  if (!device.empty()) m->SetCtx(msg::kCtxDeviceID, base::Value(device));
  for (const auto& [k, v] : data) m->DataMap[k] = v;
  return m;
}

// A database file in a scratch folder, open as the process's database, and an engine over it whose
// output queue the test reads, with the fake cache as its data cache.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vaxo-transforms-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(db::Open(dir_ + "/vaxo.dat"));
    SetMetricReadWriter(&cache);
    devicemgr::ProcessMessageFn = nullptr;
    devicemgr::ProcessMetricsFn = nullptr;
    Restart();
  }

  void TearDown() override {
    if (engine) engine->Close();
    engine.reset();
    while (out.TryReceive()) {
    }
    SetMetricReadWriter(nullptr);
    devicemgr::ProcessMessageFn = nullptr;
    devicemgr::ProcessMetricsFn = nullptr;
    db::Close();
    std::filesystem::remove_all(dir_);
  }

  // A new engine over the same database, as a restart makes it.
  void Restart() {
    auto made = NewTransforms();
    ASSERT_TRUE(made) << made.error().Text();
    engine = *made;
    engine->SetOutCh(&out);
  }

  std::string Add(std::string_view type, std::string_view config) {
    auto id = engine->AddTransform("", type, config);
    EXPECT_TRUE(id) << id.error().Text();
    return id.value_or("");
  }

  // Sends `m` through the engine and returns every message its pass sent on, in the order sent. A
  // marker message sent after it shows where the pass ends.
  std::vector<OwnedMsg> Pass(msg::MsgPtr m) {
    std::vector<OwnedMsg> got;
    EXPECT_TRUE(engine->InCh().SendFor(std::move(m), base::Duration::Seconds(10)));
    msg::MsgPtr marker = Reading("pass-end-marker", {{"end", base::Value(true)}});
    EXPECT_TRUE(engine->InCh().SendFor(std::move(marker), base::Duration::Seconds(10)));
    while (true) {
      auto next = out.ReceiveFor(base::Duration::Seconds(10));
      if (!next) {
        ADD_FAILURE() << "the pass did not end";
        return got;
      }
      if ((*next)->GetCtxString(msg::kCtxDeviceID, "") == "pass-end-marker") return got;
      got.push_back(std::move(*next));
    }
  }

  FakeCache cache;
  MsgChan out{64};
  std::shared_ptr<Transforms> engine;

 private:
  std::string dir_;
};

}  // namespace vaxo::transforms::testing
