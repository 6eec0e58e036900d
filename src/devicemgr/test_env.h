// Test fixture of the devicemgr tests: a fresh database file and application folder per test, and a
// registry on a fake clock.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "db/db.h"
#include "devicemgr/handlers.h"
#include "devicemgr/registry.h"
#include "flags/flags.h"
#include "platform/chan/clock.h"
#include "platform/testing/eventually.h"
#include "platform/testing/tempdir.h"

namespace vaxo::devicemgr {

using platform::testing::Eventually;

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(db::Open(dir_ + "/test.dat"));
    flags::Get().AppDir = dir_;
    clock_ = std::make_shared<platform::chan::FakeClock>();
    ASSERT_TRUE(Initialize(true, Uses()));
  }
  void TearDown() override {
    Stop();  // the registry holds the fixture's functions
    db::Close();
  }

  // Starts the registry again on the same database (an in-process restart).
  void Restart() { ASSERT_TRUE(Initialize(false, Uses())); }

  // What the registry uses: the fake clock, and the fixture's time-out taker and cache reader (empty
  // unless the test sets them).
  Options Uses() {
    return Options{
        .clock = clock_,
        .publish_timeout =
            [this](msg::MsgPtr m, std::stop_token stop) {
              if (publish_timeout) publish_timeout(std::move(m), std::move(stop));
            },
        .read_latest = [this](const std::string& path) -> std::optional<LatestValue> {
          return read_latest ? read_latest(path) : std::nullopt;
        },
    };
  }

  PublishTimeoutFunc publish_timeout;
  ReadLatestFunc read_latest;

  static void Add(const std::string& body) {
    auto r = HandleAddDevice(body);
    ASSERT_EQ(r.status, 201) << r.body;
  }

  // A device as the normaliser discovers it, with the given metrics.
  static std::shared_ptr<DeviceRecord> Discover(const std::string& id, std::initializer_list<const char*> metrics) {
    auto rec = RegisterDevice(id);
    EXPECT_TRUE(rec);
    std::unique_lock lock((*rec)->GetLock());
    for (const char* m : metrics) EXPECT_TRUE(RegisterMetricForRecord(**rec, m, "number"));
    return *rec;
  }

  std::filesystem::path ExportFile() const { return std::filesystem::path(dir_) / "devices" / "devices.json"; }

  std::string ReadExport() const {
    std::ifstream in(ExportFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  platform::testing::TempDir tmp_{"devicemgr"};
  std::string dir_ = tmp_.Path();
  std::shared_ptr<platform::chan::FakeClock> clock_;
};

}  // namespace vaxo::devicemgr
