// Test support of the Modbus packages: a fixture with a fresh database, device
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
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::datacollectors::modbusclient::testing {

using platform::testing::Eventually;

class ModbusFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    flags::Get().AppDir = dir_;
    ASSERT_TRUE(devicemgr::Initialize(true));
    datacache::SetDefault(std::make_shared<datacache::DataCache>(nullptr));
    memlogger::Reset(dir_);
    queue_ = std::make_shared<internal::MsgChan>(16);
  }
  void TearDown() override {
    while (queue_->TryReceive()) {
    }
    datacache::SetDefault(nullptr);
    db::Close();
  }

  platform::testing::TempDir tmp_{"modbus"};
  std::string dir_ = tmp_.Path();
  platform::modbus::testing::FakeDevice dev_;
  std::shared_ptr<internal::MsgChan> queue_;
};

}  // namespace vaxo::datacollectors::modbusclient::testing
