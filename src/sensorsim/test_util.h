// The tests' set-up: a fresh database and device registry, a fake clock for the simulators, a transform
// queue to publish on, and the log lines the package writes.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datacollectors/processor/test_datapath.h"
#include "db/db.h"
#include "flags/flags.h"
#include "platform/chan/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"
#include "rlog/rlog.h"
#include "sensorsim/config.h"
#include "sensorsim/sensorsim.h"

namespace vaxo::sensorsim {

using platform::testing::Eventually;

// The lines written to the logging slots.
class LogCapture {
 public:
  rlog::LineWriter Writer() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
      return base::Ok();
    };
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  std::string All() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SimulatorFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    flags::Get().AppDir = dir_;
    rlog::Initialize({});
    rlog::SetEventStoreWriter(logs_.Writer());
    rlog::SetTraceRecordWriter(logs_.Writer());
    clock_ = std::make_shared<platform::chan::FakeClock>();
    SetClock(clock_);
    queue_ = std::make_shared<MsgChan>(64);
    Open({.publish = path_.PublisherOn(queue_)});
    InitConfig();
  }

  void TearDown() override {
    StopSimulator(false);
    // The publishers drain what is queued; keep the transform queue open for them.
    EXPECT_TRUE(Eventually([&] {
      while (queue_->TryReceive()) {
      }
      return PublishingTasks() == 0;
    }));
    Close();
    SetClock(nullptr);
    rlog::SetDebug(false);
    rlog::SetEventStoreWriter(nullptr);
    rlog::SetTraceRecordWriter(nullptr);
    db::Close();
  }

  platform::testing::TempDir tmp_{"sensorsim_test"};
  // The device registry and the normaliser the published samples go through.
  datacollectors::processor::testing::TestDataPath path_;
  std::string dir_ = tmp_.Path();
  std::shared_ptr<platform::chan::FakeClock> clock_;
  std::shared_ptr<MsgChan> queue_;
  LogCapture logs_;
};

}  // namespace vaxo::sensorsim
