// Test support of the Modbus packages: a bounded wait and a fixture with a fresh database, device
// registry, data cache (no history), memory logger and output queue, and a fake Modbus TCP device.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "datacache/datacache.h"
#include "datacollectors/modbusclient/internal/engine.h"
#include "db/db.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "memlogger/memlogger.h"
#include "platform/modbus/fake_device.h"

namespace vaxo::datacollectors::modbusclient::testing {

// Polls `cond` until it holds or `ms` pass; its last answer.
inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

class ModbusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/modbus_test.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    flags::Get().AppDir = dir_;
    ASSERT_TRUE(devicemgr::Initialize(true));
    datacache::SetDefault(std::make_shared<datacache::DataCache>(nullptr));
    memlogger::Reset(dir_);
    queue_ = std::make_shared<internal::MsgChan>(16);
    internal::SetOutputQueue(queue_);
  }
  void TearDown() override {
    internal::SetOutputQueue(nullptr);
    while (queue_->TryReceive()) {
    }
    datacache::SetDefault(nullptr);
    db::Close();
    std::filesystem::remove_all(dir_);
  }

  std::string dir_;
  platform::modbus::testing::FakeDevice dev_;
  std::shared_ptr<internal::MsgChan> queue_;
};

}  // namespace vaxo::datacollectors::modbusclient::testing
