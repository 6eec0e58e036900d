// Helpers of this package's tests: an in-memory data cache, a scratch database, messages.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "db/db.h"
#include "msg/msg.h"
#include "platform/base/error.h"
#include "platform/testing/tempdir.h"
#include "transforms/transforms.h"
#include "types/testing/fake_metrics.h"

namespace vaxo::transforms::testing {

namespace base = platform::base;

// The shared in-memory data cache.
using FakeCache = types::testing::FakeMetricReadWriter;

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

// The configuration of a Compute transform named after its metric.
inline std::string ComputeConfig(std::string_view node, std::string_view metric, std::string_view expression) {
  return fmt::format(R"({{"name":"{}","expression":"{}","nodeID":"{}","metric":"{}"}})", metric, expression, node,
                     metric);
}

// A database file in a scratch folder, open as the process's database, and an engine over it whose
// output queue the test reads, with the fake cache as its data cache and the fixture's normaliser
// functions (empty unless the test sets them) as its normaliser.
class EngineFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/vaxo.dat"));
    Restart();
  }

  void TearDown() override {
    if (engine) engine->Close();
    engine.reset();
    while (out.TryReceive()) {
    }
    db::Close();
  }

  // What the fixture's engine uses: the fake cache, the output queue `to` (default: `out`) and the
  // fixture's normaliser functions.
  Deps Uses(MsgChan* to = nullptr) {
    return Deps{
        .cache = &cache,
        .out = to != nullptr ? to : &out,
        .process_message = [this](msg::Msg* m) { return process_message ? process_message(m) : base::Ok(); },
        .process_metrics =
            [this](std::string_view node, msg::ValueTable& data) {
              return process_metrics ? process_metrics(node, data) : base::Ok();
            },
    };
  }

  // A new engine over the same database with `deps` (default: Uses()), as a restart makes it.
  // The previous engine is closed first, as the server's stop sequence closes it.
  void Restart(std::optional<Deps> deps = std::nullopt) {
    if (engine) engine->Close();
    auto made = NewTransforms(deps ? std::move(*deps) : Uses(), workers);
    ASSERT_TRUE(made) << made.error().Text();
    engine = *made;
    Started();
  }

  // Called with each new engine, as the server hands it to what it starts after it.
  virtual void Started() {}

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

  // The engine's transform workers. With one, the marker of Pass comes after everything of the pass; with
  // more, a message of another device may overtake it.
  size_t workers = 1;
  FakeCache cache;
  MsgChan out{64};
  devicemgr::ProcessMessageFunc process_message;
  devicemgr::ProcessMetricsFunc process_metrics;
  std::shared_ptr<Transforms> engine;

 private:
  platform::testing::TempDir tmp_{"vaxo-transforms"};
  std::string dir_ = tmp_.Path();
};

}  // namespace vaxo::transforms::testing
